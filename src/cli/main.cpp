// keyfold: lowercase the first field of every line; with -c, first move it
// to the end of the line.
//
// Exit status: 0 when all input was read and written, 1 after a read or
// write error, when a line does not fit in memory, for a setting it cannot
// take or when the output would be read back as input, 255 after a usage
// error.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "fd_io.hpp"
#include "out_of_memory.hpp"
#include "pipe_size.hpp"
#include "settings.hpp"
#include "task_engine.hpp"

namespace {

constexpr int exit_success = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 255;  // the usage error's status -1, as a parent sees it

// What the messages start with: the name the program was started by.
std::string_view program_name = "keyfold";

std::optional<keyfold::Mode> parse_command_line(int argc, char** argv) {
  if (argc <= 1) return keyfold::Mode::plain;
  if (argc == 2 && std::strcmp(argv[1], "-c") == 0) return keyfold::Mode::rotate;
  return std::nullopt;
}

// Writes the pieces as one message on standard error. Allocates nothing, so
// that it also serves when memory has run out.
void report(std::initializer_list<std::string_view> pieces) {
  char message[1024];
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    const std::size_t n = std::min(piece.size(), sizeof message - size);
    std::memcpy(message + size, piece.data(), n);
    size += n;
  }
  keyfold::FdOutput(STDERR_FILENO).write({message, size});
}

void report_failure(std::string_view name, const keyfold::RunResult& result) {
  const char* what = result.failure == keyfold::RunResult::Failure::read ? "read error" : "write error";
  report({name, ": ", what, ": ", std::strerror(result.error), "\n"});
}

}  // namespace

void keyfold::report_out_of_memory() { report({program_name, ": ", std::strerror(ENOMEM), "\n"}); }

int main(int argc, char** argv) {
  const std::string_view name = argc > 0 && argv[0] ? argv[0] : program_name;
  program_name = name;
  const std::optional<keyfold::Mode> mode = parse_command_line(argc, argv);
  if (!mode) {
    report({name, ": usage: ", name, " [-c]\n"});
    return exit_usage;
  }
  keyfold::SettingError wrong;
  const std::optional<keyfold::Settings> settings = keyfold::read_settings(STDIN_FILENO, wrong);
  if (!settings) {
    report({name, ": ", wrong.variable, ": ", wrong.problem, wrong.value, "\n"});
    return exit_failure;
  }
  // It would read back what it writes, until the disk is full.
  if (keyfold::output_feeds_input(STDIN_FILENO, STDOUT_FILENO)) {
    report({name, ": input file is output file\n"});
    return exit_failure;
  }

  // Each read then takes what the writer has put in since the last, in
  // fewer wakeups of both.
  keyfold::enlarge_pipe(STDIN_FILENO);

  int status = exit_success;
  keyfold::FdOutput output(STDOUT_FILENO);
  const keyfold::LineRange lines = settings->part ? keyfold::part_lines(*settings->part, STDIN_FILENO)
                                                  : keyfold::LineRange{};
  keyfold::TaskEngine engine(*mode, *settings->kernel, settings->engine, lines, STDOUT_FILENO);
  const keyfold::RunResult result = engine.run(STDIN_FILENO, output);
  if (result.failure == keyfold::RunResult::Failure::memory) {
    // A line longer than memory can hold; all lines before it have been
    // written.
    keyfold::report_out_of_memory();
    status = exit_failure;
  } else if (result.failure != keyfold::RunResult::Failure::none) {
    report_failure(name, result);
    status = exit_failure;
  }
  // A file system may report a failed write only when the file is closed;
  // after a failed write there is nothing more to learn from it.
  if (result.failure != keyfold::RunResult::Failure::write && close(STDOUT_FILENO) != 0 &&
      errno != EBADF && errno != EINTR) {
    report_failure(name, {keyfold::RunResult::Failure::write, errno});
    status = exit_failure;
  }
  return status;
}
