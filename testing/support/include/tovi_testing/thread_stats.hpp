#pragma once
// This process's own threads: their names as the OS holds them (every system), and what they
// have done so far (Linux: from /proc): voluntary context switches (each sleep is a wake-up
// later) and CPU time from the scheduler's account. Windows keeps no such account of sleeps per
// thread that a test could read: thread_stats_available() is false there and those figures
// are 0.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi_testing {

// The OS names of this process's threads, one per thread (Linux: /proc/self/task/*/comm;
// Windows: a thread snapshot and each thread's description). A name is what the OS keeps: the
// first 15 bytes of a name the library set. A thread without a name of its own is listed as the
// program's name on Linux (it inherits its creator's) and as "" on Windows. A thread that ends
// while the list is read may be left out.
std::vector<std::string> thread_names();

// How many of this process's threads have a name that starts with `prefix` ("": all of them).
int threads_named(std::string_view prefix);

// The OS name of the thread that runs main (Linux: the program's name; Windows: "" unless one
// was set).
std::string main_thread_name();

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

// How long the calling thread has waited for a processor so far: runnable, not running (Linux:
// the scheduler's account, /proc/thread-self/schedstat; 0 on Windows, which keeps none).
std::chrono::nanoseconds thread_processor_wait();

// How long a busy machine has kept this process's threads from a processor since this was made:
// the waits of the threads alive when it is read, each since this was made or since the thread
// began. A thread that ended meanwhile is left out (one that measures something and ends first
// adds its own thread_processor_wait()). Each wake-up on the way to something a test waits for
// comes as much later as it waited for a processor: a bound on how late that thing may come that
// allows for this is as strict as before on an idle machine, and a busy one can no longer break
// it by being busy. Always 0 on Windows.
class ProcessorWait {
 public:
  ProcessorWait();
  std::chrono::nanoseconds so_far() const;

 private:
  std::vector<std::pair<long, long long>> start_;  // (thread id, its wait in ns), by thread id
};

}  // namespace tovi_testing
