#include <dirent.h>
#include <sys/resource.h>

#include <fstream>

#include "tovi_testing/thread_stats.hpp"

namespace tovi_testing {

namespace {

// Calls `f(task_dir, name)` for every thread of this process.
template <class F>
void for_each_thread(F&& f) {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!comm) continue;  // the thread left meanwhile
    f(dir, name);
  }
  ::closedir(d);
}

}  // namespace

bool thread_stats_available() { return true; }

std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for_each_thread([&](const std::string&, const std::string& name) { out.push_back(name); });
  return out;
}

int threads_named(std::string_view prefix) {
  int n = 0;
  for_each_thread([&](const std::string&, const std::string& name) {
    if (name.starts_with(prefix)) ++n;
  });
  return n;
}

std::string main_thread_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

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
  for_each_thread([&](const std::string& dir, const std::string& name) {
    if (!name.starts_with(prefix)) return;
    t.sleeps += voluntary_switches(dir);
    std::ifstream sched(dir + "/schedstat");
    long long ns = 0;
    sched >> ns;
    t.cpu_ns += ns;
  });
  return t;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace tovi_testing
