#include <dirent.h>

#include <fstream>

#include "tovi_testing/thread_stats.hpp"

namespace tovi_testing {

bool thread_stats_available() { return true; }

long voluntary_switches(const std::string& task_dir) {
  std::ifstream in(task_dir + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return 0;
}

ThreadTotals named_thread_totals(std::string_view prefix) {
  ThreadTotals t;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return t;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind(prefix, 0) != 0) continue;
    t.sleeps += voluntary_switches(dir);
    std::ifstream sched(dir + "/schedstat");
    long long ns = 0;
    sched >> ns;
    t.cpu_ns += ns;
  }
  ::closedir(d);
  return t;
}

}  // namespace tovi_testing
