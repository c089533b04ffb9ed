// What the program's C++ needs at run time beyond the C library, in place
// of the C++ runtime library, which it then does not load: the core is built
// without exceptions and RTTI (CMakeLists.txt), and this is the rest. Built
// into the program only; the tests link the C++ runtime library as usual.
// A reference this file does not meet shows as a libstdc++ the program needs
// (`readelf -d`), which the checks before a release look for.
#include <unistd.h>

#include <bits/functexcept.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "invariant.hpp"
#include "out_of_memory.hpp"

namespace {

// Whether a thread has run out of memory and is ending the program.
std::atomic_flag ending;

// A `new` the system cannot serve ends the program as a line too long to
// hold does, with status 1; with no exceptions there is no one to tell.
// Said once: a worker that runs out while another says it waits for the
// end.
[[noreturn]] void out_of_memory() {
  if (!ending.test_and_set()) {
    keyfold::report_out_of_memory();
    _exit(1);
  }
  for (;;) pause();
}

void* allocate(std::size_t size) {
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  out_of_memory();
}

}  // namespace

namespace std {
// The tag of a `new` that answers null.
const nothrow_t nothrow{};
}  // namespace std

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

#if defined(__ARM_EABI__)
// How ARM's ABI registers the destructor of a static: over the C library's
// own registration.
extern "C" int __cxa_atexit(void (*destroy)(void*), void* object, void* library);
extern "C" int __aeabi_atexit(void* object, void (*destroy)(void*), void* library) {
  return __cxa_atexit(destroy, object, library);
}
#endif

// What the standard containers and locks call where they would throw: past
// bad_alloc, each is a fault of the program's own, which stops it as a
// broken invariant does.
namespace std {

void __throw_bad_alloc() { out_of_memory(); }
void __throw_length_error(const char* what) { keyfold::invariant_failed(what, __FILE_NAME__, __LINE__); }
void __throw_out_of_range_fmt(const char* what, ...) { keyfold::invariant_failed(what, __FILE_NAME__, __LINE__); }
void __throw_system_error(int) { keyfold::invariant_failed("a lock failed", __FILE_NAME__, __LINE__); }

}  // namespace std
