// A crash ends a POSIX process by a signal, which the runner sees: nothing to add.
#include "tovi_testing/crash_report.hpp"

namespace tovi_testing {

void report_crashes() {}

}  // namespace tovi_testing
