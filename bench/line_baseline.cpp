// The line-at-a-time engine as a plain stdio program, the benchmark's
// baseline: getline(3) in, the line transformations, fwrite(3) out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "line_engine.hpp"

int main(int argc, char** argv) {
  const keyfold::Mode mode =
      argc > 1 && std::strcmp(argv[1], "-c") == 0 ? keyfold::Mode::rotate : keyfold::Mode::plain;
  char* raw = nullptr;
  std::size_t capacity = 0;
  std::string line;
  for (ssize_t got; (got = getline(&raw, &capacity, stdin)) > 0;) {
    line.assign(raw, static_cast<std::size_t>(got));
    keyfold::transform_line(mode, line);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  std::free(raw);
  return std::fflush(stdout) == 0 && !std::ferror(stdin) ? 0 : 1;
}
