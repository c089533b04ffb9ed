#include "part_setting.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <string_view>

#include "decimal.hpp"

namespace keyfold {

std::optional<Part> parse_part(const char* value) {
  if (!value) return std::nullopt;
  const std::string_view text(value);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<unsigned long> index = parse_count(text.substr(0, slash), most_parts);
  const std::optional<unsigned long> count = parse_count(text.substr(slash + 1), most_parts);
  if (!index || !count || *index > *count) return std::nullopt;
  return Part{*index, *count};
}

ByteRange part_bytes(Part part, off_t start, off_t end) {
  // As split -n l/K/N cuts: ranges of length / N bytes, the last one to the
  // end, so that it also takes the remainder.
  const off_t share = (end - start) / static_cast<off_t>(part.count);
  const off_t begin = start + share * static_cast<off_t>(part.index - 1);
  return {begin, part.index == part.count ? end : begin + share};
}

bool is_regular_file(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

LineRange part_lines(Part part, int fd) {
  struct stat status;
  const off_t start = lseek(fd, 0, SEEK_CUR);
  if (start < 0 || fstat(fd, &status) != 0) return {};  // the engine reports what fails
  const ByteRange range = part_bytes(part, start, std::max(start, status.st_size));
  LineRange lines;
  lines.begin = static_cast<std::size_t>(range.begin - start);
  lines.end = part.index == part.count ? no_end : static_cast<std::size_t>(range.end - start);
  return lines;
}

}  // namespace keyfold
