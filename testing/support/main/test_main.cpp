// The main of every test program. Before any test runs it keeps Zenoh multicast scouting on the
// loopback interface and gives this process a scouting group of its own, so that no test reaches
// the machine's real interfaces and test processes running side by side do not find each
// other's sessions. A value already in the environment is kept: child processes a test starts
// inherit their parent's group, and a test may set its own.
//
// It also makes a crash, an abort or a failed run visible to a runner that cannot rely on the exit
// status (wine): a line that starts with "tovi-test: " (cmake/ToviBuild.cmake, the Windows test
// registration).
#include <cstdio>

#include <gtest/gtest.h>

#include "tovi_core/platform/system.hpp"
#include "tovi_testing/crash_report.hpp"

namespace {
void set_unless_set(const char* name, const std::string& value) {
  if (!tovi_core::platform::env_var(name)) tovi_core::platform::set_env_var(name, value);
}

void keep_scouting_to_this_process() {
  set_unless_set("TOVI_ZENOH_SCOUTING_INTERFACE", "lo");
  // One group per pid (pids stay below 2^22): the low 16 bits in the address, the rest in the
  // port with the low 9 bits again. A Windows scouting socket listens on every address of the
  // group's port (it cannot bind the group's address), and under wine the host delivers it the
  // datagrams of every group joined on the machine at that port: there only the port keeps
  // processes apart, and wine's process ids are small.
  const auto pid = static_cast<unsigned long>(tovi_core::platform::process_id());
  char group[40];
  std::snprintf(group, sizeof group, "239.255.%lu.%lu:%lu", (pid >> 8) & 0xff, pid & 0xff,
                17000 + ((((pid >> 16) & 0x3f) << 9) | (pid & 0x1ff)));
  set_unless_set("TOVI_ZENOH_SCOUTING_ADDRESS", group);
}

// The tests' status; one that is not 0 is also told in the output.
int exit_status(int tests_status) {
  if (tests_status != 0) std::fprintf(stderr, "tovi-test: the tests ended with status %d\n", tests_status);
  return tests_status;
}
}  // namespace

int main(int argc, char** argv) {
  tovi_testing::report_crashes();
  keep_scouting_to_this_process();
  ::testing::InitGoogleTest(&argc, argv);
  return exit_status(RUN_ALL_TESTS());
}
