#include "bus_guard.hpp"

#include <atomic>
#include <csignal>

namespace keyfold {
namespace {

// The region a thread is working on, and where a fault on it returns to.
struct Armed {
  sigjmp_buf* fault = nullptr;
  const char* begin = nullptr;
  const char* end = nullptr;
};
thread_local constinit Armed armed;

void on_bus_error(int signal, siginfo_t* info, void*) {
  const auto* at = static_cast<const char*>(info->si_addr);
  // A fault the kernel raised on the armed region's pages (si_code > 0; one
  // sent by kill or sigqueue has si_code <= 0).
  if (info->si_code > 0 && armed.fault && at >= armed.begin && at < armed.end) {
    siglongjmp(*armed.fault, 1);
  }
  // Anything else ends the process by the signal, as it would uncaught.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

bool install_bus_guard(SystemCalls& calls) {
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return calls.sigaction(SIGBUS, &action, nullptr) == 0;
}

namespace bus_guard_detail {

// The fences keep the compiler from moving the work's loads across the
// stores the handler reads.
void arm(sigjmp_buf& fault, std::span<const char> region) {
  armed = {&fault, region.data(), region.data() + region.size()};
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void disarm() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed = {};
}

}  // namespace bus_guard_detail
}  // namespace keyfold
