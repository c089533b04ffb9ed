// How much more memory the process can really be given. On Linux an
// allocation beyond it succeeds anyway (overcommit), and it is the
// out-of-memory killer that ends the process later, not an error.
#pragma once

#include <cstddef>
#include <string>

namespace keyfold {

// The least of what the address-space and data limits leave, what the
// memory cgroups the process is in leave, and the system's MemAvailable.
std::size_t obtainable_memory();

// What the limit of the memory cgroup (version 2) in folder `dir` leaves, or
// SIZE_MAX when it has none.
std::size_t left_in_memory_cgroup(const std::string& dir);

// The MemAvailable of a file laid out as /proc/meminfo, or SIZE_MAX when it
// has none.
std::size_t available_in_meminfo(const std::string& path);

}  // namespace keyfold
