// What a memory cgroup's limit leaves, from its files: the page cache
// charged to it counts as free, since the kernel takes it back first. What
// the limits on the data and the address space leave, each by its own
// figure.
#include "memory_limits.hpp"

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>

#include "emulator.hpp"

namespace keyfold {
namespace {

constexpr std::size_t MiB = 1 << 20;

// A folder laid out as a cgroup (version 2) holds its memory files.
class CgroupFolder {
 public:
  CgroupFolder(const std::string& max, unsigned long long current, unsigned long long active_file,
               unsigned long long inactive_file) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/keyfold-cgroup-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    write("memory.max", max + "\n");
    write("memory.current", std::to_string(current) + "\n");
    // As the kernel lays it out: other figures about file pages around the
    // two that count.
    write("memory.stat", "anon 4096000\nfile " + std::to_string(active_file + inactive_file) +
                             "\nfile_mapped 1234\nfile_dirty 0\nactive_anon 0\ninactive_anon 4096000\n"
                             "active_file " + std::to_string(active_file) + "\ninactive_file " +
                             std::to_string(inactive_file) + "\nunevictable 0\n");
  }
  ~CgroupFolder() {
    for (const char* name : {"memory.max", "memory.current", "memory.stat"}) {
      std::remove((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

 private:
  void write(const char* name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  std::string dir_;
};

TEST(MemoryLimits, PageCacheInACgroupCountsAsFree) {
  const struct {
    const char* what;
    std::string max;
    std::size_t current, active_file, inactive_file, left;
  } cases[] = {
      {"no limit", "max", 48 * MiB, 0, 0, std::numeric_limits<std::size_t>::max()},
      {"nothing cached", std::to_string(64 * MiB), 48 * MiB, 0, 0, 16 * MiB},
      {"cache of both lists", std::to_string(64 * MiB), 48 * MiB, 10 * MiB, 30 * MiB, 56 * MiB},
      {"inactive cache alone", std::to_string(64 * MiB), 60 * MiB, 0, 52 * MiB, 56 * MiB},
      {"active cache alone", std::to_string(64 * MiB), 60 * MiB, 52 * MiB, 0, 56 * MiB},
      {"used past the limit", std::to_string(64 * MiB), 70 * MiB, 0, 2 * MiB, 0},
      {"more cache than counted in use", std::to_string(64 * MiB), 8 * MiB, 6 * MiB, 6 * MiB, 64 * MiB},
  };
  for (const auto& c : cases) {
    const CgroupFolder cgroup(c.max, c.current, c.active_file, c.inactive_file);
    EXPECT_EQ(left_in_memory_cgroup(cgroup.dir()), c.left) << c.what;
  }
}

TEST(MemoryLimits, FiguresPast4GiBAreNotCutShort) {
  // The kernel's figures count in 64 bits on every machine; a 32-bit build
  // that cut them to its size_t first saw 20 GiB available as 0, and a
  // cgroup of 10 GiB as none at all.
  constexpr unsigned long long GiB = 1ull << 30;
  const auto as_size = [](unsigned long long bytes) {
    return static_cast<std::size_t>(std::min<unsigned long long>(bytes, std::numeric_limits<std::size_t>::max()));
  };
  const char* tmp = std::getenv("TMPDIR");
  const std::string meminfo = std::string(tmp && *tmp ? tmp : "/tmp") + "/keyfold-meminfo-" + std::to_string(getpid());
  for (const unsigned long long available : {20 * GiB, 4 * GiB, 4 * GiB + 300 * MiB, 3 * GiB}) {
    std::ofstream(meminfo) << "MemTotal:       25165824 kB\nMemFree:        1048576 kB\nMemAvailable:   "
                           << available / 1024 << " kB\nBuffers:           1024 kB\n";
    EXPECT_EQ(available_in_meminfo(meminfo), as_size(available)) << available << " bytes available";
  }
  std::remove(meminfo.c_str());
  const struct {
    const char* what;
    unsigned long long max, current, file, left;
  } cases[] = {
      {"a limit past 4 GiB nearly used", 10 * GiB, 10 * GiB - 100 * MiB, 0, 100 * MiB},
      {"page cache past 4 GiB", 16 * GiB, 12 * GiB, 5 * GiB, 9 * GiB},
  };
  for (const auto& c : cases) {
    const CgroupFolder cgroup(std::to_string(c.max), c.current, c.file, 0);
    EXPECT_EQ(left_in_memory_cgroup(cgroup.dir()), as_size(c.left)) << c.what;
  }
}

// The process's size and data in bytes, as /proc/self/statm counts them.
struct StatmFigures {
  std::size_t size = 0, data = 0;
};
StatmFigures statm_figures() {
  unsigned long long pages[6] = {};
  std::ifstream statm("/proc/self/statm");
  for (unsigned long long& figure : pages) statm >> figure;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return {static_cast<std::size_t>(pages[0]) * page, static_cast<std::size_t>(pages[5]) * page};
}

TEST(MemoryLimits, DataAndAddressSpaceLimitsLeaveWhatTheirOwnFiguresDoNotCount) {
  // A read-only mapping counts in the address space and not in the data
  // limit's figure; writable memory counts in both. Under either limit,
  // what is left is the limit less its own figure: here 64 MiB, less what
  // reading the figures allocates meanwhile.
  if (keyfold_emulator[0]) GTEST_SKIP() << "an emulator keeps the limits and the figures to itself";
  constexpr std::size_t left = 64 * MiB, slack = 4 * MiB;
  if (obtainable_memory() < 4 * left) GTEST_SKIP() << "too little memory here to leave 64 MiB under a limit";
  void* const read_only = mmap(nullptr, 512 * MiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  void* const writable = mmap(nullptr, 96 * MiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(read_only, MAP_FAILED);
  ASSERT_NE(writable, MAP_FAILED);
  const struct {
    const char* what;
    int resource;
    std::size_t StatmFigures::*used;
  } limits[] = {{"RLIMIT_DATA", RLIMIT_DATA, &StatmFigures::data}, {"RLIMIT_AS", RLIMIT_AS, &StatmFigures::size}};
  for (const auto& limit : limits) {
#if KEYFOLD_SANITIZED
    if (limit.resource == RLIMIT_AS) continue;  // the sanitizers' shadow memory would not fit
#endif
    rlimit before{};
    ASSERT_EQ(getrlimit(limit.resource, &before), 0);
    const rlim_t lowered = statm_figures().*limit.used + left;
    if (before.rlim_cur != RLIM_INFINITY && before.rlim_cur < lowered) continue;  // already lower
    const rlimit set{lowered, before.rlim_max};
    ASSERT_EQ(setrlimit(limit.resource, &set), 0) << limit.what;
    const std::size_t obtainable = obtainable_memory();
    ASSERT_EQ(setrlimit(limit.resource, &before), 0) << limit.what;
    EXPECT_LE(obtainable, left) << limit.what;
    EXPECT_GE(obtainable, left - slack) << limit.what;
  }
  munmap(read_only, 512 * MiB);
  munmap(writable, 96 * MiB);
}

}  // namespace
}  // namespace keyfold
