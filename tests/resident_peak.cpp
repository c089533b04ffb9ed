// resident_peak REPORT PATH ARGV0 ARGS...: runs PATH with the given argument
// vector, writes the peak resident size of that process alone into the file
// REPORT (in KiB), and ends as it did.
//
// A process test cannot take that figure from its own wait4(): a child
// forked from it starts as large as the test process is then, and the kernel
// keeps that peak across the exec. Forked from this small program instead,
// the child's peak is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: resident_peak REPORT PATH ARGV0 [ARGS...]\n");
    return 127;
  }
  const pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execv(argv[2], argv + 3);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 127;
  std::FILE* report = std::fopen(argv[1], "w");
  if (!report || std::fprintf(report, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(report) != 0) {
    return 127;
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    std::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}
