// The default thread count: the CPUs this process may run on, one at the
// least, thread_cap at the most.
#include "settings.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace keyfold {
namespace {

TEST(ThreadsSetting, DefaultIsTheCpusAllowedUpToTheCap) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3}, cpus.size()}) {
    if (count > cpus.size()) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &some);
    // This thread's mask, which is what a process started with it has.
    if (sched_setaffinity(0, sizeof some, &some) != 0) GTEST_SKIP() << "the CPUs cannot be set here";
    EXPECT_EQ(default_threads(), std::min<std::size_t>(count, thread_cap)) << count << " CPUs";
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
}

}  // namespace
}  // namespace keyfold
