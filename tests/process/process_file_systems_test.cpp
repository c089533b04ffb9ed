// The program as a process: its output on each file system where it
// reserves blocks or not, on a loop file system made for the test. Where
// none can be made (not root, no mkfs for it, no loop device) the test is
// skipped, saying why.
#include "process_harness.hpp"

namespace {

// A file system of `type` in an image file, mounted on a folder of its own
// for as long as it lives; `missing` says why there is none.
class LoopFileSystem {
 public:
  explicit LoopFileSystem(const std::string& type) {
    if (geteuid() != 0) {
      missing = "mounting a loop file system needs root";
      return;
    }
    if (std::system(("command -v mkfs." + type + " > /dev/null 2>&1").c_str()) != 0) {
      missing = "no mkfs." + type + " (" + (type == "ext4" ? "e2fsprogs" : type + "progs") + ")";
      return;
    }
    image_ = temp_file();
    if (truncate(image_.c_str(), off_t{1} << 30) != 0) {
      missing = "no room for a sparse image of 1 GiB in " + image_;
      return;
    }
    const std::string force = type == "ext4" ? "-F" : "-f";
    if (std::system(("mkfs." + type + " -q " + force + " " + image_ + " > /dev/null 2>&1").c_str()) != 0) {
      missing = "mkfs." + type + " failed on " + image_;
      return;
    }
    std::string folder = image_ + "-mount-XXXXXX";
    if (!mkdtemp(folder.data())) {
      missing = "no folder to mount on";
      return;
    }
    mount_point = folder;
    if (std::system(("mount -o loop " + image_ + " " + mount_point + " > /dev/null 2>&1").c_str()) != 0) {
      missing = "mount -o loop failed (no loop device here?)";
      return;
    }
    mounted_ = true;
  }
  ~LoopFileSystem() {
    if (mounted_ && std::system(("umount " + mount_point).c_str()) != 0) {
      ADD_FAILURE() << "could not unmount " << mount_point;
      return;
    }
    if (!mount_point.empty()) rmdir(mount_point.c_str());
    if (!image_.empty()) std::remove(image_.c_str());
  }
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;

  std::string missing;
  std::string mount_point;

 private:
  std::string image_;
  bool mounted_ = false;
};

// The bytes a file's blocks hold.
std::size_t space_used(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0;
  return static_cast<std::size_t>(status.st_blocks) * 512;
}

// Within a block or so of rounding: a slot's reservation left past the end
// would be hundreds of KiB.
constexpr std::size_t rounding = 64 << 10;

// Output of a size for workers at the default settings into a file on
// `type`: the same bytes, a correct prefix on a full disk, and the space the
// file uses that of its size, with nothing reserved left past its end.
void check_output_on(const std::string& type) {
  const LoopFileSystem file_system(type);
  if (!file_system.missing.empty()) GTEST_SKIP() << type << ": " << file_system.missing;
  std::string text;
  while (text.size() < (40u << 20)) text += many_lines(1 << 20);
  const std::string input_path = temp_file(text);
  const std::string out = file_system.mount_point + "/out";
  const auto launch_into = [&](int out_fd, Mode mode) {
    const int in = open(input_path.c_str(), O_RDONLY);
    const Finished done = run({.args = args_for(mode), .argv0 = "kf", .stdin_fd = in, .stdout_fd = out_fd});
    close(in);
    return done;
  };

  // The disk full part way, first, on the new file system, whose free space
  // is all there.
  {
    // All that is free taken, then 16 MiB given back.
    const std::string filler = file_system.mount_point + "/filler";
    const int fill = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fill, 0);
    constexpr off_t step = 1 << 20;
    off_t filled = 0;
    while (fallocate(fill, 0, filled, step) == 0) filled += step;
    const bool left = filled > (16 << 20) && ftruncate(fill, filled - (16 << 20)) == 0 && syncfs(fill) == 0;
    close(fill);
    ASSERT_TRUE(left) << type << ": " << filled << " bytes filled";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const Finished done = launch_into(fd, Mode::rotate);
    close(fd);
    EXPECT_EQ(done.status, 1) << type;
    EXPECT_EQ(done.err, "kf: write error: No space left on device\n") << type;
    const std::string got = slurp(out);
    EXPECT_TRUE(got == expected_output(Mode::rotate, text).substr(0, got.size())) << type << ": disk full";
    EXPECT_LE(space_used(out), got.size() + rounding) << type << ": disk full";
    std::remove(out.c_str());
    std::remove(filler.c_str());
  }

  // Plain, then -c appending after it.
  std::string expected;
  for (const Mode mode : both_modes) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | (mode == Mode::rotate ? O_APPEND : O_TRUNC), 0600);
    ASSERT_GE(fd, 0);
    const Finished done = launch_into(fd, mode);
    close(fd);
    EXPECT_EQ(done.status, 0) << type << " " << mode_name(mode) << ": " << done.err;
    expected += expected_output(mode, text);
    EXPECT_TRUE(slurp(out) == expected) << type << " " << mode_name(mode);
    EXPECT_LE(space_used(out), expected.size() + rounding) << type << " " << mode_name(mode);
  }
  std::remove(out.c_str());
  std::remove(input_path.c_str());
}

// Programs that append numbered records of ten bytes of their own to the
// file behind `fd` (`A00000000\n` on), as fast as they can, until stopped;
// each has written its first when the constructor returns.
class Appenders {
 public:
  Appenders(int fd, int count) {
    int ready[2];
    if (pipe(stop_) != 0 || pipe(ready) != 0) std::abort();
    for (int i = 0; i < count; ++i) {
      int counted[2];
      if (pipe(counted) != 0) std::abort();
      const pid_t pid = fork();
      if (pid == 0) {
        close(stop_[1]);
        close(counted[0]);
        close(ready[0]);
        append(fd, static_cast<char>('A' + i), counted[1], ready[1]);
      }
      close(counted[1]);
      writers_.push_back({pid, counted[0]});
    }
    close(stop_[0]);
    close(ready[1]);
    for (int i = 0; i < count; ++i) {
      char started;
      if (read(ready[0], &started, 1) != 1) std::abort();
    }
    close(ready[0]);
  }
  // Stops them and gives how many records each wrote.
  std::vector<long> stop() {
    close(stop_[1]);
    std::vector<long> written;
    for (const Writer& writer : writers_) {
      long count = -1;
      if (read(writer.counted, &count, sizeof count) != sizeof count) count = -1;
      close(writer.counted);
      waitpid(writer.pid, nullptr, 0);
      written.push_back(count);
    }
    return written;
  }

 private:
  struct Writer {
    pid_t pid;
    int counted;
  };
  [[noreturn]] void append(int fd, char name, int counted, int ready) {
    long count = 0;
    for (pollfd stopped{stop_[0], POLLIN, 0}; poll(&stopped, 1, 0) == 0;) {
      char record[16];
      std::snprintf(record, sizeof record, "%c%08ld\n", name, count);
      if (write(fd, record, 10) != 10) break;
      if (++count == 1 && (write(ready, "", 1) != 1 || close(ready) != 0)) break;
    }
    if (write(counted, &count, sizeof count) != sizeof count) _exit(1);
    _exit(0);
  }

  int stop_[2];
  std::vector<Writer> writers_;
};

// keyfold beside two programs appending to the same output file, under a
// file size limit that makes one of its writes fail part way: they keep
// every record they wrote, in their order, and no byte of the file is a
// zero, whether they each open the file to append (>>) or all share one
// open file and its offset (>). The lines keyfold writes hold no record's
// shape: no capital is followed by eight digits and a newline.
void check_appenders_keep_their_records(const std::string& type) {
  const LoopFileSystem file_system(type);
  if (!file_system.missing.empty()) GTEST_SKIP() << type << ": " << file_system.missing;
  std::string text;
  for (int i = 0; text.size() < (40u << 20); ++i) {
    text += "Host" + std::to_string(i % 1000000) + " Alias" + std::to_string(i % 999983) + "\n";
  }
  const std::string input_path = temp_file(text);
  const std::string out = file_system.mount_point + "/out";
  for (const bool shared_offset : {false, true}) {
    for (const char* threads : {"", "1"}) {
      for (const Mode mode : both_modes) {
        const std::string what = type + (shared_offset ? ", one shared open file" : ", each appending") +
                                 (*threads ? ", one thread" : "") + " " + mode_name(mode);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (shared_offset ? 0 : O_APPEND), 0600);
        ASSERT_GE(fd, 0);
        const int in = open(input_path.c_str(), O_RDONLY);
        Launch launch{.args = args_for(mode), .argv0 = "kf", .stdin_fd = in, .stdout_fd = fd,
                      .file_size = 2000 << 10};
        if (*threads) launch.env = {{"KEYFOLD_THREADS", threads}};
        Appenders appenders(fd, 2);
        const Finished done = run(launch);
        const std::vector<long> written = appenders.stop();
        close(in);
        close(fd);
        EXPECT_EQ(done.status, 1) << what;
        EXPECT_EQ(done.err, "kf: write error: File too large\n") << what;
        const std::string got = slurp(out);
        EXPECT_EQ(got.find('\0'), std::string::npos) << what << ": a zero byte";
        for (std::size_t i = 0; i < written.size(); ++i) {
          const char name = static_cast<char>('A' + i);
          long next = 0;
          for (std::size_t at = got.find(name); at != std::string::npos; at = got.find(name, at + 1)) {
            char record[16];
            std::snprintf(record, sizeof record, "%c%08ld\n", name, next);
            if (got.compare(at, 10, record) == 0) ++next;
          }
          EXPECT_GT(written[i], 0) << what;
          EXPECT_EQ(next, written[i]) << what << ": records of writer " << name << " lost";
        }
        std::remove(out.c_str());
      }
    }
  }
  std::remove(input_path.c_str());
}

TEST(Process, AppendersBesideAFailingOutputOnExt4KeepTheirRecords) { check_appenders_keep_their_records("ext4"); }
TEST(Process, AppendersBesideAFailingOutputOnXfsKeepTheirRecords) { check_appenders_keep_their_records("xfs"); }

TEST(Process, OutputOnExt4UsesTheSpaceOfItsSize) { check_output_on("ext4"); }
TEST(Process, OutputOnXfsUsesTheSpaceOfItsSize) { check_output_on("xfs"); }
TEST(Process, OutputOnBtrfsUsesTheSpaceOfItsSize) { check_output_on("btrfs"); }

}  // namespace
