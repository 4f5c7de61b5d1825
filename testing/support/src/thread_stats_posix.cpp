#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tovi_testing/thread_stats.hpp"

namespace tovi_testing {

namespace {

// This process's threads: (task directory, name).
std::vector<std::pair<std::string, std::string>> read_threads() {
  std::vector<std::pair<std::string, std::string>> out;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!comm) continue;  // the thread left meanwhile
    out.emplace_back(std::move(dir), std::move(name));
  }
  ::closedir(d);
  return out;
}

// Calls `f(task_dir, name)` for every thread of this process. A listing read while a thread
// ends can pass over another one that still runs (the entries after the one that went move
// up), so the listing is read until two reads in a row agree.
template <class F>
void for_each_thread(F&& f) {
  auto seen = read_threads();
  for (int tries = 0; tries < 20; ++tries) {
    auto again = read_threads();
    if (again == seen) break;
    seen = std::move(again);
  }
  for (const auto& [dir, name] : seen) f(dir, name);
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

namespace {
// The second figure of a task's schedstat: the nanoseconds it has waited on a run queue.
long long wait_of(const std::string& task_dir) {
  std::ifstream in(task_dir + "/schedstat");
  long long run = 0, wait = 0;
  in >> run >> wait;
  return in ? wait : 0;
}

std::vector<std::pair<long, long long>> waits_now() {
  std::vector<std::pair<long, long long>> out;
  for_each_thread([&](const std::string& dir, const std::string&) {
    out.emplace_back(std::stol(dir.substr(dir.rfind('/') + 1)), wait_of(dir));
  });
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

std::chrono::nanoseconds thread_processor_wait() { return std::chrono::nanoseconds(wait_of("/proc/thread-self")); }

ProcessorWait::ProcessorWait() : start_(waits_now()) {}

std::chrono::nanoseconds ProcessorWait::so_far() const {
  long long total = 0;
  for (const auto& [tid, wait] : waits_now()) {
    const auto was = std::lower_bound(start_.begin(), start_.end(), std::pair<long, long long>(tid, 0));
    // A thread that began since (or took the id of one that ended) counts all of its wait.
    const bool same = was != start_.end() && was->first == tid && was->second <= wait;
    total += same ? wait - was->second : wait;
  }
  return std::chrono::nanoseconds(total);
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace tovi_testing
