#include "memory_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "fd_io.hpp"

namespace keyfold {
namespace {

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
// The files count in 64 bits, past what a 32-bit size_t holds: figures are
// worked out in these and only the result is cut to a size.
using Bytes = unsigned long long;
constexpr Bytes no_limit = std::numeric_limits<Bytes>::max();

std::size_t as_size(Bytes bytes) { return static_cast<std::size_t>(std::min<Bytes>(bytes, unlimited)); }

// The first number in the file, or `no_limit` when there is none ("max").
Bytes read_number(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return no_limit;
  Bytes value = 0;
  const bool got = std::fscanf(file, "%llu", &value) == 1;
  std::fclose(file);
  return got ? value : no_limit;
}

Bytes left_under(Bytes limit, Bytes used) { return limit == no_limit ? no_limit : limit - std::min(limit, used); }

std::size_t left_under_rlimits() {
  // statm: total program size, resident, shared, text, library, data (pages).
  unsigned long long size = 0, resident, shared, text, library, data = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "re")) {
    if (std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text,
                    &library, &data) != 6) {
      size = data = 0;
    }
    std::fclose(statm);
  }
  const std::size_t page = page_size();
  std::size_t left = unlimited;
  for (const auto& [resource, used] : {std::pair{RLIMIT_AS, size}, std::pair{RLIMIT_DATA, data}}) {
    rlimit limit{};
    if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      left = std::min(left, as_size(left_under(static_cast<Bytes>(limit.rlim_cur), used * page)));
    }
  }
  return left;
}

// The values of `first` and `second` in a file of "key value" lines,
// added up (0 for one not there): one read of the file for both.
Bytes read_stats(const std::string& path, const char* first, const char* second) {
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return 0;
  Bytes sum = 0;
  int found = 0;
  char name[64];
  Bytes number = 0;
  while (found < 2 && std::fscanf(file, "%63s %llu", name, &number) == 2) {
    if (std::strcmp(name, first) == 0 || std::strcmp(name, second) == 0) {
      sum += number;
      ++found;
    }
  }
  std::fclose(file);
  return sum;
}

// What a cgroup's limit leaves. File pages count as free, active or not:
// the kernel takes them back before it runs out.
std::size_t left_in_cgroup(const std::string& limit_path, const std::string& usage_path,
                           const std::string& stat_path, const char* active_file,
                           const char* inactive_file) {
  const Bytes limit = read_number(limit_path);
  if (limit == no_limit) return unlimited;
  const Bytes usage = read_number(usage_path);
  if (usage == no_limit) return unlimited;
  const Bytes file_pages = read_stats(stat_path, active_file, inactive_file);
  return as_size(left_under(limit, usage - std::min(usage, file_pages)));
}

// Each memory cgroup from the process's own up to the root limits it.
std::size_t left_in_cgroups() {
  std::FILE* membership = std::fopen("/proc/self/cgroup", "re");
  if (!membership) return unlimited;
  std::size_t left = unlimited;
  char line[4096];
  while (std::fgets(line, sizeof line, membership)) {
    // "0::/path" (version 2) or "N:memory:/path" (version 1, among others)
    std::string entry(line, strcspn(line, "\n"));
    const std::size_t first = entry.find(':'), second = entry.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = entry.substr(first + 1, second - first - 1);
    std::string path = entry.substr(second + 1);
    const bool version2 = controllers.empty();
    if (!version2 && controllers != "memory" && controllers.find("memory,") == std::string::npos &&
        controllers.find(",memory") == std::string::npos) {
      continue;
    }
    for (;;) {
      if (version2) {
        for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
          const std::string dir = root + path;
          left = std::min(left, left_in_memory_cgroup(dir));
        }
      } else {
        const std::string dir = "/sys/fs/cgroup/memory" + path;
        left = std::min(left, left_in_cgroup(dir + "/memory.limit_in_bytes",
                                             dir + "/memory.usage_in_bytes", dir + "/memory.stat",
                                             "total_active_file", "total_inactive_file"));
      }
      if (path.empty() || path == "/") break;
      path.erase(path.rfind('/'));
    }
  }
  std::fclose(membership);
  return left;
}

}  // namespace

std::size_t left_in_memory_cgroup(const std::string& dir) {
  return left_in_cgroup(dir + "/memory.max", dir + "/memory.current", dir + "/memory.stat",
                        "active_file", "inactive_file");
}

std::size_t available_in_meminfo(const std::string& path) {
  std::FILE* meminfo = std::fopen(path.c_str(), "re");
  if (!meminfo) return unlimited;
  std::size_t left = unlimited;
  char line[256];
  Bytes kib = 0;
  while (std::fgets(line, sizeof line, meminfo)) {
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      left = as_size(kib * 1024);
      break;
    }
  }
  std::fclose(meminfo);
  return left;
}

std::size_t obtainable_memory() {
  return std::min({left_under_rlimits(), left_in_cgroups(), available_in_meminfo("/proc/meminfo")});
}

}  // namespace keyfold
