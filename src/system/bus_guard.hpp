// Reading a mapped file that another process may cut short: the vanished
// pages raise SIGBUS. Work run through run_guarded() on a region of a mapping
// returns false instead; the armed region is per thread, so workers can each
// guard their own.
#pragma once

#include <csetjmp>
#include <span>
#include <type_traits>

#include "fd_io.hpp"

namespace keyfold {

// Installs the SIGBUS handler guarded work needs; false if it cannot.
bool install_bus_guard(SystemCalls& calls);

namespace bus_guard_detail {
void arm(sigjmp_buf& fault, std::span<const char> region);
void disarm();
}  // namespace bus_guard_detail

// Runs `work`, which may only read `region` and write memory of its own,
// nothing that needs destroying (a fault jumps out of its frames). Returns
// false when a page of `region` vanished under it.
template <class Work>
  requires std::is_trivially_copyable_v<Work>
bool run_guarded(std::span<const char> region, Work work) {
  sigjmp_buf fault;
  // The handler runs with SIGBUS unblocked, so no mask needs restoring.
  if (sigsetjmp(fault, 0) != 0) {
    bus_guard_detail::disarm();
    return false;
  }
  bus_guard_detail::arm(fault, region);
  work();
  bus_guard_detail::disarm();
  return true;
}

}  // namespace keyfold
