// The two transformations on one line: what each may change, and that the
// streaming engine writes the same bytes for that line alone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fields.hpp"
#include "kernels.hpp"
#include "line_engine.hpp"
#include "stream_engine.hpp"
#include "test_streams.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Lowercasing changes only capitals, only before the first-field end.
void check_lowercasing(const std::string& before) {
  std::string after = before;
  keyfold::lowercase_first_field(after);
  check(after.size() == before.size());
  const std::size_t end = keyfold::find_field_bounds(before).first_field_end;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const bool in_field = end != keyfold::FieldBounds::none && i < end;
    check(after[i] == (in_field ? keyfold::to_lower_ascii(before[i]) : before[i]));
  }
}

// Rotation keeps every byte of both fields and the rest, drops only the gap,
// and never lengthens the line.
void check_rotation(const std::string& before) {
  std::string after = before;
  after.resize(keyfold::rotate_first_field(after));
  check(after.size() <= before.size());
  const keyfold::FieldBounds bounds = keyfold::find_field_bounds(before);
  const bool rotates = !before.empty() && before.back() == '\n' &&
                       bounds.first_field_end != keyfold::FieldBounds::none &&
                       bounds.second_field_start < before.size();
  if (!rotates) {
    check(after == before);
    return;
  }
  const std::string field = before.substr(0, bounds.first_field_end);
  const std::string rest =
      before.substr(bounds.second_field_start, before.size() - 1 - bounds.second_field_start);
  const bool leading_run = keyfold::is_field_separator(static_cast<unsigned char>(before[0]));
  check(after == rest + (leading_run ? "" : "\t") + field + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = line.find('\n');
  if (newline != std::string::npos) line.resize(newline + 1);
  check_lowercasing(line);
  check_rotation(line);
  for (const keyfold::Mode mode : {keyfold::Mode::plain, keyfold::Mode::rotate}) {
    std::string expected = line;
    keyfold::transform_line(mode, expected);
    for (const keyfold::Kernel& kernel : keyfold::available_kernels()) {
      keyfold::testing::ScriptedInput input(line);
      keyfold::testing::CollectingOutput got;
      keyfold::StreamEngine(mode, kernel).run(input, got);
      check(got.text == expected);
    }
  }
  return 0;
}
