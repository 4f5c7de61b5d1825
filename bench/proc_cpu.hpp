#pragma once
// CPU time of every thread of a process, in nanoseconds, from the scheduler's
// own account in /proc/<pid>/task/*/schedstat: exact over short runs, where the
// clock-tick figures of /proc/<pid>/stat are too coarse.
#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace tovi_bench {

inline std::uint64_t process_cpu_ns(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::uint64_t total = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      std::uint64_t ns = 0;
      if (f >> ns) total += ns;
    }
    closedir(d);
  }
  return total;
}

}  // namespace tovi_bench
