// The input a stop breaks off, on its own, over pipes: until prepared it
// reads as it is, with no poll and no event descriptor; prepare_stop() makes
// the descriptor, or says it cannot; a stop breaks off a read blocked in
// another thread on a quiet pipe, and every read after it; a poll
// interrupted goes on; the descriptor never takes a closed standard one's
// place.
#include "stoppable_input.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "test_threads.hpp"

namespace keyfold {
namespace {

using testing::SleepingThread;

// The system calls, counted; eventfd and poll fail as told.
struct CountingCalls final : SystemCalls {
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    ++reads;
    return SystemCalls::read(fd, buffer, size);
  }
  int poll(pollfd* fds, nfds_t count, int timeout) override {
    ++polls;
    if (interruptions > 0) {
      --interruptions;
      errno = EINTR;
      return -1;
    }
    if (poll_error) {
      errno = poll_error;
      return -1;
    }
    return SystemCalls::poll(fds, count, timeout);
  }
  int eventfd(unsigned initial, int flags) override {
    ++eventfds;
    if (eventfd_error) {
      errno = eventfd_error;
      return -1;
    }
    return first_eventfd = SystemCalls::eventfd(initial, flags);
  }

  std::atomic<int> reads{0}, polls{0}, eventfds{0};
  int interruptions = 0;  // polls that fail with EINTR first
  int poll_error = 0;
  int eventfd_error = 0;
  int first_eventfd = -1;  // as made, before it is moved
};

// A pipe, its ends apart from the standard descriptors.
struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    read_end = fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
    write_end = fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[0]);
    ::close(ends[1]);
    if (read_end < 0 || write_end < 0) std::abort();
  }
  ~Pipe() {
    ::close(read_end);
    close_write_end();
  }
  void close_write_end() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void put(std::string_view bytes) const {
    if (::write(write_end, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  }
  int read_end, write_end;
};

std::string read_once(StoppableInput& input, int* error) {
  char buffer[64];
  const ReadResult got = input.read(buffer);
  *error = got.error;
  return {buffer, got.bytes};
}

TEST(StoppableInput, ReadsBeforePrepareStopGoStraightThrough) {
  const Pipe pipe;
  CountingCalls calls;
  StoppableInput input(pipe.read_end, calls);
  int error = -1;
  pipe.put("before");
  EXPECT_EQ(read_once(input, &error), "before");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(calls.reads, 1);
  EXPECT_EQ(calls.polls, 0) << "a poll before any stop is readied";
  EXPECT_EQ(calls.eventfds, 0) << "an event descriptor made before it is asked for";

  EXPECT_TRUE(input.prepare_stop());
  EXPECT_TRUE(input.prepare_stop());
  EXPECT_EQ(calls.eventfds, 1) << "one event descriptor for the input";
  pipe.put("after");
  EXPECT_EQ(read_once(input, &error), "after");
  EXPECT_EQ(error, 0);
  EXPECT_EQ(calls.polls, 1) << "once prepared, a read waits for the pipe or a stop";
}

TEST(StoppableInput, PrepareStopIsFalseWhereNoEventDescriptorCanBeMade) {
  for (const int refusal : {EMFILE, ENOSYS, EPERM}) {
    const Pipe pipe;
    CountingCalls calls;
    calls.eventfd_error = refusal;
    StoppableInput input(pipe.read_end, calls);
    EXPECT_FALSE(input.prepare_stop()) << refusal;
    // Read as it is; a stop does nothing.
    input.stop();
    pipe.put("bytes");
    int error = -1;
    EXPECT_EQ(read_once(input, &error), "bytes") << refusal;
    EXPECT_EQ(error, 0) << refusal;
    EXPECT_EQ(calls.polls, 0) << refusal;
  }
}

TEST(StoppableInput, StopBreaksOffAReadBlockedInAnotherThreadAndEveryReadAfter) {
  Pipe pipe;  // quiet: nothing in it, its write end open
  CountingCalls calls;
  StoppableInput input(pipe.read_end, calls);
  ASSERT_TRUE(input.prepare_stop());
  int error = 0;
  std::string got = "unread";
  SleepingThread reader([&] { got = read_once(input, &error); });
  reader.wait_until_asleep();
  input.stop();
  // A read the stop does not break off takes this instead of waiting for good.
  pipe.put("late");
  reader.join();
  EXPECT_EQ(error, ECANCELED);
  EXPECT_EQ(got, "");
  // The bytes in the pipe are not read once stopped; with the write end
  // closed, a read the stop does not break off ends instead of waiting.
  pipe.close_write_end();
  EXPECT_EQ(read_once(input, &error), "");
  EXPECT_EQ(error, ECANCELED);
  EXPECT_EQ(calls.reads, 0);
}

TEST(StoppableInput, PollInterruptedIsNoErrorAndAnyOtherFailureIs) {
  const struct Case {
    int interruptions, poll_error;
    std::string got;
    int error;
  } cases[] = {
      {1, 0, "bytes", 0},
      {3, 0, "bytes", 0},
      {0, ENOMEM, "", ENOMEM},
      {2, ENOMEM, "", ENOMEM},
  };
  for (const Case& c : cases) {
    const Pipe pipe;
    CountingCalls calls;
    calls.interruptions = c.interruptions;
    calls.poll_error = c.poll_error;
    StoppableInput input(pipe.read_end, calls);
    ASSERT_TRUE(input.prepare_stop());
    pipe.put("bytes");
    int error = -1;
    const std::string what = std::to_string(c.interruptions) + " interruptions, poll error " + std::to_string(c.poll_error);
    EXPECT_EQ(read_once(input, &error), c.got) << what;
    EXPECT_EQ(error, c.error) << what;
    EXPECT_EQ(calls.polls, c.interruptions + 1) << what;
  }
}

// In a child whose standard descriptors `closed` are closed: why the event
// descriptor failed, or nullptr.
const char* event_descriptor_problem(const std::vector<int>& closed) {
  enum : int { fine, not_made, not_standard, standard_taken, stop_not_heard };
  const pid_t pid = fork();
  if (pid == 0) {
    Pipe pipe;
    CountingCalls calls;
    StoppableInput input(pipe.read_end, calls);
    for (const int fd : closed) ::close(fd);
    if (!input.prepare_stop()) _exit(not_made);
    // The lowest free descriptor: a closed standard one.
    if (calls.first_eventfd < 0 || calls.first_eventfd > STDERR_FILENO) _exit(not_standard);
    for (const int fd : closed) {
      if (fcntl(fd, F_GETFD) != -1) _exit(standard_taken);
    }
    input.stop();
    pipe.close_write_end();  // a read the stop does not break off ends
    char buffer[8];
    if (input.read(buffer).error != ECANCELED) _exit(stop_not_heard);
    _exit(fine);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return "no child, or it did not exit";
  switch (WEXITSTATUS(status)) {
    case fine: return nullptr;
    case not_made: return "no event descriptor made";
    case not_standard: return "the event descriptor was not made in a standard one's place";
    case standard_taken: return "a closed standard descriptor left open";
    case stop_not_heard: return "the stop was not heard";
  }
  return "the child failed";
}

TEST(StoppableInput, EventDescriptorIsNeverAStandardOne) {
  const std::vector<int> cases[] = {{STDIN_FILENO}, {STDERR_FILENO}, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}};
  for (const std::vector<int>& closed : cases) {
    const char* const problem = event_descriptor_problem(closed);
    EXPECT_EQ(problem, nullptr) << (problem ? problem : "") << ", closing " << closed.size()
                                << " standard descriptors from " << closed.front();
  }
}

}  // namespace
}  // namespace keyfold
