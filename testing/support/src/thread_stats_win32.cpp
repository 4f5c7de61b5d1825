#include "tovi_testing/thread_stats.hpp"

namespace tovi_testing {

bool thread_stats_available() { return false; }
long voluntary_switches(const std::string&) { return 0; }
ThreadTotals named_thread_totals(std::string_view) { return {}; }

}  // namespace tovi_testing
