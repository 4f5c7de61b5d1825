/*
 * Binds the calibrate, tactile and IMU mount executors once per process; concurrent callers wait
 * for the first to finish, and the bind results are ignored.
 */
#include "tovi_sdk/execute/builtin.hpp"

#include <mutex>

#include "tovi_sdk/execute/calibrate/run.hpp"
#include "tovi_sdk/execute/imu_mount/imu_mount.hpp"
#include "tovi_sdk/execute/tactile/run.hpp"

namespace tovi_sdk::execute {

void bind_builtin_executors() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)calibrate::bind_calibrate_executor();
    (void)tactile::bind_calibrate_tactile_executor();
    (void)imu_mount::bind_calibrate_imu_mount_executor();
  });
}

}  // namespace tovi_sdk::execute
