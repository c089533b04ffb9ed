#include "crew.hpp"

#include <pthread.h>

#include <algorithm>
#include <csignal>

#include "memory_limits.hpp"

namespace keyfold {
namespace {

// What the whole process may hold with workers, whatever their number: the
// ring of slots, the mapped pages in flight and the program itself stay
// within 64 MiB.
constexpr std::size_t process_memory_bound = 56 << 20;
// Held whatever the worker count: the pages waiting to be given back, a
// batch of the writer's at the most, a large folio either side, the
// program and its stacks.
constexpr std::size_t fixed_memory = writer_drop_batch + 2 * FileSource::map_block + (4 << 20);

}  // namespace

unsigned workers_within_memory(unsigned wanted, std::size_t task_size, std::size_t obtainable) {
  const std::size_t bound = std::min(obtainable, process_memory_bound);
  if (bound <= fixed_memory) return 0;
  // Two slots of the ring each, and the input pages of the tasks in flight
  // (from a stream, the worker's own buffer of a slot's size, no more).
  const std::size_t per_worker = 2 * slot_limit(task_size) + 2 * task_size;
  return static_cast<unsigned>(std::min<std::size_t>(wanted, (bound - fixed_memory) / per_worker));
}

CrewPlan plan_crew(unsigned most, bool into_file) {
  if (most == 0) return {0, 1};
  const unsigned first = into_file ? std::min(most, file_first_workers) : most;
  return {first, 2 * std::size_t{first} + 2};
}

Crew::Crew(Work& work, unsigned most, unsigned first) : work_(work), most_(most) {
  // Room for every thread it may have: a thread started is always kept.
  threads_.reserve(most_);
  while (threads_.size() < std::min(most_, first) && start_one()) {
  }
  grows_from_ = static_cast<std::int64_t>(threads_.size());
}

Crew::~Crew() {
  work_.stop();
  for (Thread& thread : threads_) thread.join();
}

void Crew::keep_up(std::int64_t task, std::int64_t cut_before) {
  const auto workers = static_cast<std::int64_t>(threads_.size());
  if (cut_before - task < workers || task < grows_from_ || threads_.empty() || threads_.size() >= most_) return;
  // The tasks cut while it starts come from the crew before it.
  if (start_one()) grows_from_ = task + static_cast<std::int64_t>(threads_.size());
}

bool Crew::start_one() {
  // A signal sent to the process goes to the calling thread, which holds
  // them while it writes (in_order.hpp): one that ends keyfold never ends it
  // part way through a write. The faults a worker's own work raises stay
  // open, as the bus guard must catch SIGBUS.
  sigset_t sent, before;
  sigfillset(&sent);
  for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&sent, fault);
  pthread_sigmask(SIG_BLOCK, &sent, &before);
  // Where it fails, fewer workers do the same work; with none the calling
  // thread does.
  Thread thread;
  const bool started = thread.start<&Work::work>(work_);
  if (started) threads_.push_back(thread);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

}  // namespace keyfold
