// keyfold: lowercase the first field of every line; with -c, first move it
// to the end of the line.
//
// Exit status: 0 when all input was read and written, 1 after a read or
// write error or when a line does not fit in memory, 255 after a usage error.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "fd_io.hpp"
#include "stream_engine.hpp"

namespace {

constexpr int exit_success = 0;
constexpr int exit_io_error = 1;
constexpr int exit_usage = 255;  // the usage error's status -1, as a parent sees it

std::optional<keyfold::Mode> parse_command_line(int argc, char** argv) {
  if (argc <= 1) return keyfold::Mode::plain;
  if (argc == 2 && std::strcmp(argv[1], "-c") == 0) return keyfold::Mode::rotate;
  return std::nullopt;
}

void report(std::string message) {
  keyfold::FdOutput(STDERR_FILENO).write(message);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = argc > 0 && argv[0] ? argv[0] : "keyfold";
  const std::optional<keyfold::Mode> mode = parse_command_line(argc, argv);
  if (!mode) {
    report(name + ": usage: " + name + " [-c]\n");
    return exit_usage;
  }

  keyfold::FdInput input(STDIN_FILENO);
  input.lend_files();
  keyfold::FdOutput output(STDOUT_FILENO);
  keyfold::RunResult result;
  try {
    keyfold::StreamEngine engine(*mode, keyfold::fastest_kernel());
    result = engine.run(input, output);
  } catch (const std::bad_alloc&) {
    // Only a line longer than memory can hold gets here; all lines before
    // it have been written.
    report(name + ": " + std::strerror(ENOMEM) + "\n");
    return exit_io_error;
  }
  // A file system may report a failed write only when the file is closed.
  if (result.failure != keyfold::RunResult::Failure::write && close(STDOUT_FILENO) != 0 &&
      errno != EBADF && errno != EINTR) {
    result = {keyfold::RunResult::Failure::write, errno};
  }
  switch (result.failure) {
    case keyfold::RunResult::Failure::none:
      return exit_success;
    case keyfold::RunResult::Failure::read:
      report(name + ": read error: " + std::strerror(result.error) + "\n");
      return exit_io_error;
    case keyfold::RunResult::Failure::write:
      report(name + ": write error: " + std::strerror(result.error) + "\n");
      return exit_io_error;
  }
  return exit_io_error;
}
