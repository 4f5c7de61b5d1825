#pragma once
// CPU time of a process, in nanoseconds: its CPU-time clock, which keeps the time of threads that
// have ended, or else the scheduler's account of the threads still there in
// /proc/<pid>/task/*/schedstat. Both are exact over short runs, where the clock-tick figures of
// /proc/<pid>/stat are too coarse.
#include <dirent.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace tovi_bench {

// CPU time and the number of times the threads were put on a CPU (wake-ups and preemptions).
struct SchedTotals {
  std::uint64_t cpu_ns = 0;
  std::uint64_t runs = 0;
};

inline SchedTotals process_sched(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  SchedTotals total;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      std::uint64_t ns = 0, wait_ns = 0, runs = 0;
      if (f >> ns) total.cpu_ns += ns;
      if (f >> wait_ns >> runs) total.runs += runs;
    }
    closedir(d);
  }
  return total;
}

inline std::uint64_t process_cpu_ns(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
  }
  return process_sched(pid).cpu_ns;
}

}  // namespace tovi_bench
