// The writer of the tasks' output in order: its writes, the blocks it
// reserves for them and the signals it holds meanwhile, on each kind of
// output.
#include "in_order.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator.hpp"
#include "test_streams.hpp"

namespace keyfold {
namespace {

using testing::file_contents;

// Whether every signal that can be blocked is blocked in this thread (but
// the C library's own, between the standard and the real-time ones).
bool all_signals_held() {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  for (int signal = 1; signal < 32; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP && sigismember(&now, signal) != 1) return false;
  }
  // qemu-user keeps real-time signals of its own, which a program it runs
  // cannot block.
  if (keyfold_emulator[0]) return true;
  return sigismember(&now, SIGRTMIN) == 1 && sigismember(&now, SIGRTMAX) == 1;
}

// What the writer asks of the system: its writes and reservations, and
// the signals held at each. A file system type other than 0 is reported
// for every file; a pipe's writes are only counted.
class WriterCalls final : public SystemCalls {
 public:
  struct Call {
    enum { write, reserve } what;
    off_t at = 0;
    std::size_t size = 0;
    int mode = 0;
    bool signals_held = false;
  };

  int fstatfs(int fd, struct statfs* status) override {
    const int got = SystemCalls::fstatfs(fd, status);
    if (file_system != 0) status->f_type = file_system;
    status->f_bsize = 4096;
    status->f_bavail = free_space / 4096;
    return got;
  }
  int fallocate(int fd, int mode, off_t offset, off_t size) override {
    made.push_back({Call::reserve, offset, static_cast<std::size_t>(size), mode, all_signals_held()});
    if (refuse_reservation != 0) {
      errno = refuse_reservation;
      return -1;
    }
    return SystemCalls::fallocate(fd, mode, offset, size);
  }
  ssize_t write(int fd, const void* buffer, std::size_t size) override {
    made.push_back({Call::write, 0, size, 0, all_signals_held()});
    return pipe ? static_cast<ssize_t>(size) : SystemCalls::write(fd, buffer, size);
  }
  int getrlimit(int resource, struct rlimit* limit) override {
    const int got = SystemCalls::getrlimit(resource, limit);
    if (resource == RLIMIT_FSIZE) limit->rlim_cur = largest_file;
    return got;
  }

  unsigned long file_system = 0;
  bool pipe = false;
  rlim_t largest_file = RLIM_INFINITY;
  std::uint64_t free_space = std::uint64_t{1} << 40;
  int refuse_reservation = 0;  // the errno of every reservation, if set
  std::vector<Call> made;
};

TEST(InOrderWriter, WritesEachKindOfOutputItsWay) {
  const std::vector<std::size_t> slots = {200'000, 1, 70'000, 65'536, 300'000};
  const struct Case {
    const char* name;
    bool pipe;
    unsigned long file_system;  // 0: the memory file's own, tmpfs
    bool appending;
    rlim_t largest_file;
    bool reserves;
    std::uint64_t free_space = std::uint64_t{1} << 40;
    int refused = 0;  // the errno of a reservation refused
  } cases[] = {
      {"pipe", true, 0, false, RLIM_INFINITY, false},
      {"tmpfs", false, 0, false, RLIM_INFINITY, false},
      {"btrfs", false, BTRFS_SUPER_MAGIC, false, RLIM_INFINITY, false},
      {"ext4", false, EXT4_SUPER_MAGIC, false, RLIM_INFINITY, true},
      {"xfs", false, XFS_SUPER_MAGIC, false, RLIM_INFINITY, true},
      {"ext4, O_APPEND with the offset moved back", false, EXT4_SUPER_MAGIC, true, RLIM_INFINITY, true},
      {"ext4 under a file size limit", false, EXT4_SUPER_MAGIC, false, 300'000, true},
      // A reservation the disk could not hold whole would be left part
      // made past the end.
      {"ext4 nearly full", false, EXT4_SUPER_MAGIC, false, RLIM_INFINITY, false, 32 << 20},
      // A reservation refused for whatever reason is the last one tried:
      // the disk filling up may have left part of it made.
      {"ext4, the disk filling up", false, EXT4_SUPER_MAGIC, false, RLIM_INFINITY, true, std::uint64_t{1} << 40,
       ENOSPC},
      {"ext4, reserving refused", false, EXT4_SUPER_MAGIC, false, RLIM_INFINITY, true, std::uint64_t{1} << 40,
       EOPNOTSUPP},
  };
  const std::string head = "Head\n";
  std::mt19937_64 rng(26);
  for (const Case& c : cases) {
    testing::MemoryFile file(head);
    int ends[2] = {-1, -1};
    if (c.pipe) {
      ASSERT_EQ(::pipe(ends), 0);
    }
    const int fd = c.pipe ? ends[1] : file.fd();
    if (c.appending) {
      ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    }
    WriterCalls calls;
    calls.pipe = c.pipe;
    calls.file_system = c.file_system;
    calls.largest_file = c.largest_file;
    calls.free_space = c.free_space;
    calls.refuse_reservation = c.refused;
    FdOutput output(fd, calls);
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    InOrderWriter writer(output, fd, calls);
    std::string expected = head;
    for (const std::size_t size : slots) {
      const std::string slot = testing::random_text(rng, size);
      calls.made.clear();
      ASSERT_EQ(writer.write(slot), 0) << c.name;
      pthread_sigmask(SIG_BLOCK, nullptr, &after);
      for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << c.name << ": signal " << signal;
      }
      std::vector<WriterCalls::Call> want;
      if (c.pipe) {
        for (std::size_t at = 0; at < size; at += 64 << 10) {
          want.push_back({WriterCalls::Call::write, 0, std::min<std::size_t>(size - at, 64 << 10), 0, false});
        }
      } else {
        const auto at = static_cast<off_t>(expected.size());
        // After a refusal, no more reservations and no signals held.
        const bool reserving = c.reserves && !(c.refused != 0 && expected.size() > head.size());
        if (reserving && static_cast<rlim_t>(at) < c.largest_file) {
          const std::size_t reserved = std::min<rlim_t>(size, c.largest_file - at);
          want.push_back({WriterCalls::Call::reserve, at, reserved, FALLOC_FL_KEEP_SIZE, true});
        }
        want.push_back({WriterCalls::Call::write, 0, size, 0, reserving});
      }
      ASSERT_EQ(calls.made.size(), want.size()) << c.name << ", slot of " << size;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const WriterCalls::Call& got = calls.made[i];
        const std::string what = std::string(c.name) + ", slot of " + std::to_string(size) + ", call " +
                                 std::to_string(i);
        EXPECT_EQ(got.what, want[i].what) << what;
        EXPECT_EQ(got.at, want[i].at) << what;
        EXPECT_EQ(got.size, want[i].size) << what;
        EXPECT_EQ(got.mode, want[i].mode) << what;
        EXPECT_EQ(got.signals_held, want[i].signals_held) << what;
      }
      expected += slot;
    }
    if (c.pipe) {
      close(ends[0]);
      close(ends[1]);
    } else {
      EXPECT_TRUE(file_contents(fd) == expected) << c.name;
    }
  }
}

}  // namespace
}  // namespace keyfold
