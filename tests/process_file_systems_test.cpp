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
  const auto launch_into = [&](int out_fd, const char* flag) {
    const int in = open(input_path.c_str(), O_RDONLY);
    Launch launch{.argv0 = "kf", .stdin_fd = in, .stdout_fd = out_fd};
    if (*flag) launch.args = {flag};
    const Finished done = run(launch);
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
    const Finished done = launch_into(fd, "-c");
    close(fd);
    EXPECT_EQ(done.status, 1) << type;
    EXPECT_EQ(done.err, "kf: write error: No space left on device\n") << type;
    const std::string got = slurp(out);
    EXPECT_TRUE(got == expected_for_flag("-c", text).substr(0, got.size())) << type << ": disk full";
    EXPECT_LE(space_used(out), got.size() + rounding) << type << ": disk full";
    std::remove(out.c_str());
    std::remove(filler.c_str());
  }

  // Plain, then -c appending after it.
  std::string expected;
  for (const char* flag : {"", "-c"}) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | (*flag ? O_APPEND : O_TRUNC), 0600);
    ASSERT_GE(fd, 0);
    const Finished done = launch_into(fd, flag);
    close(fd);
    EXPECT_EQ(done.status, 0) << type << " " << flag << ": " << done.err;
    expected += expected_for_flag(flag, text);
    EXPECT_TRUE(slurp(out) == expected) << type << " " << flag;
    EXPECT_LE(space_used(out), expected.size() + rounding) << type << " " << flag;
  }
  std::remove(out.c_str());
  std::remove(input_path.c_str());
}

TEST(Process, OutputOnExt4UsesTheSpaceOfItsSize) { check_output_on("ext4"); }
TEST(Process, OutputOnXfsUsesTheSpaceOfItsSize) { check_output_on("xfs"); }
TEST(Process, OutputOnBtrfsUsesTheSpaceOfItsSize) { check_output_on("btrfs"); }

}  // namespace
