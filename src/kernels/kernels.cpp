// The run-time choice of kernel, built without instruction-set flags so that
// it runs on every processor before any kernel does.
#include "kernels.hpp"

#if KEYFOLD_HAVE_AVX2 && __has_include(<sys/platform/x86.h>)
// The C library's header, written for C: clang++ knows no _Bool.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#endif

namespace keyfold {
namespace {

#if KEYFOLD_HAVE_AVX2
bool runs_avx2_kernel() {
#if __has_include(<sys/platform/x86.h>)
  // What the C library learnt of the processor as the program started.
  // Asking the processor again (__builtin_cpu_supports) links in a
  // constructor whose cpuid instructions, each a trap to the hypervisor on
  // a virtual machine, took as long as a tenth of cat's whole run.
  return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) &&
         CPU_FEATURE_ACTIVE(BMI2);
#else
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
#endif
}
#endif

}  // namespace

// The program builds these statics without a guard for threads
// (CMakeLists.txt): read_settings() reaches them first, before any thread
// starts.
std::span<const Kernel> available_kernels() {
#if KEYFOLD_HAVE_AVX2
  static const Kernel both[] = {avx2_kernel, portable_kernel};
  static const bool has_avx2 = runs_avx2_kernel();
  if (has_avx2) return both;
#endif
#if KEYFOLD_HAVE_NEON
  static const Kernel both[] = {neon_kernel, portable_kernel};  // NEON is always there
  return both;
#else
  return {&portable_kernel, 1};
#endif
}

const Kernel* find_kernel(std::string_view name) {
  for (const Kernel& kernel : available_kernels()) {
    if (name == kernel.name) return &kernel;
  }
  return nullptr;
}

}  // namespace keyfold
