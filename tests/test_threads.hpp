// A thread of a test that blocks in a call, and a way to know that it has:
// the kernel tells when the thread sleeps, so that a test hands it on
// (publishes, frees, stops) once it is waiting, with no timing.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace keyfold::testing {

class SleepingThread {
 public:
  // Starts `call` in a thread of its own.
  explicit SleepingThread(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
          call();
          done_.store(true);
        }) {}
  ~SleepingThread() { join(); }
  SleepingThread(const SleepingThread&) = delete;
  SleepingThread& operator=(const SleepingThread&) = delete;

  // Returns once the thread sleeps in the call (a futex, a poll, a read), or
  // has returned from it. A call that wrongly goes on is seen by the test's
  // checks after join(); one that wrongly blocks keeps sleeping.
  void wait_until_asleep() const {
    while (!done_.load()) {
      if (const pid_t tid = tid_.load(); tid != 0 && state(tid) == 'S') return;
      std::this_thread::yield();
    }
  }

  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // The thread's state in /proc: 'R' running, 'S' asleep, '?' gone.
  static char state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name, in parentheses, may hold spaces: the state follows its end.
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
  }

  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace keyfold::testing
