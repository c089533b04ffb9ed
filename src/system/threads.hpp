// Threads, a lock and a condition straight over POSIX threads. The program
// then needs only the C library at run time: std::thread and
// std::condition_variable live in the C++ runtime library, whose loading
// took most of the start-up of a run over a short input.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace keyfold {

class Mutex {
 public:
  Mutex() = default;
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  // Takes the mutex only where no other thread holds it.
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  friend class Condition;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a mutex from its making to its end, or to unlock().
class Locked {
 public:
  struct IfFree {};
  static constexpr IfFree if_free{};

  explicit Locked(Mutex& mutex) : mutex_(mutex), held_(true) { mutex_.lock(); }
  // Holds it only where no other thread does: see held().
  Locked(Mutex& mutex, IfFree) : mutex_(mutex), held_(mutex.try_lock()) {}
  ~Locked() {
    if (held_) mutex_.unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  explicit operator bool() const { return held_; }
  void unlock() {
    mutex_.unlock();
    held_ = false;
  }

 private:
  friend class Condition;
  Mutex& mutex_;
  bool held_;
};

class Condition {
 public:
  Condition() = default;
  ~Condition() { pthread_cond_destroy(&condition_); }
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Waits until `done()`, which is read under the lock `locked` holds; the
  // lock is let go while it waits.
  template <class Done>
  void wait(Locked& locked, Done done) {
    while (!done()) pthread_cond_wait(&condition_, &locked.mutex_.mutex_);
  }
  void notify_all() { pthread_cond_broadcast(&condition_); }

 private:
  pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
};

// A thread of the process, which its owner joins.
class Thread {
 public:
  static constexpr std::size_t stack_size = 1 << 20;

  // Starts a thread that calls (object.*run)(); `object` outlives it.
  // False where the system gives no more threads.
  template <auto run, class Object>
  bool start(Object& object) {
    const auto body = [](void* called) -> void* {
      (static_cast<Object*>(called)->*run)();
      return nullptr;
    };
    // A worker's frames are small; the default stack of 8 MiB each would
    // count against a data limit (ulimit -d) that the memory budget gives
    // to the lines held.
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, stack_size);
    const bool started = pthread_create(&id_, &attributes, body, &object) == 0;
    pthread_attr_destroy(&attributes);
    return started;
  }
  void join() { pthread_join(id_, nullptr); }

 private:
  pthread_t id_{};
};

}  // namespace keyfold
