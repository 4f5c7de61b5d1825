#include "tovi_sdk/execute/builtin.hpp"

#include <mutex>

#include "tovi_sdk/execute/calibrate/run.hpp"

namespace tovi_sdk::execute {

void bind_builtin_executors() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)calibrate::bind_calibrate_executor();
    // calibrate_imu_mount and calibrate_tactile are bound here as well.
  });
}

}  // namespace tovi_sdk::execute
