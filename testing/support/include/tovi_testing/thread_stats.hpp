#pragma once
// What a process's own threads have done so far (Linux: from /proc): voluntary context switches
// (each sleep is a wake-up later) and CPU time from the scheduler's account. Windows keeps no
// such account per thread that a test could read: thread_stats_available() is false there and
// the figures are 0.

#include <string>
#include <string_view>

namespace tovi_testing {

bool thread_stats_available();

// `voluntary_ctxt_switches` of one task directory (/proc/self/task/<tid>, /proc/thread-self).
long voluntary_switches(const std::string& task_dir);

struct ThreadTotals {
  long sleeps = 0;
  long long cpu_ns = 0;
};

// Summed over this process's threads whose name starts with `prefix`.
ThreadTotals named_thread_totals(std::string_view prefix);

// The CPU time this process has used so far, user and system, in seconds (every system).
double process_cpu_seconds();

}  // namespace tovi_testing
