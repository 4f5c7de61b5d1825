/*
 * Links a device object to its background tasks: the device log starts first, then the diagnostics
 * poll where the device offers it. Stopping and detaching take only a serial, so they need no live
 * device object.
 */
#include "side_work.hpp"

#include "tovi_core/log.hpp"
#include "tovi_sdk/background_task/background_task.hpp"

namespace tovi_sdk::device::detail {

namespace bt = tovi_sdk::background_task;

namespace {
constexpr const char* kCommDiagPath = "comm_diag/hand";
}

void start_side_work(ToviDevice& dev) {
  bt::start_device_log(dev.client(), dev.device_name(), dev.device_log_state());
  auto r = dev.client().resolve_resource(kCommDiagPath);
  // A path that does not resolve and one that cannot be read both skip the poll; the device log is
  // already started either way.
  if (r && r->can_get()) {
    bt::start_comm_diag_poll(dev.client(), dev.device_name(), bt::comm_diag_state_for(dev.serial_number()));
  } else {
    TOVI_LOG_DEBUG(kDeviceTarget, "[{}] Device does not expose {}, skipping comm-diag poll",
                   log_text(dev.device_name()), kCommDiagPath);
  }
}

void stop_side_work(const std::string& serial) { bt::stop_comm_diag_poll(serial); }

void detach_side_work(const std::string& serial) { bt::stop_device_log(serial); }

void reset_log_state(const ToviDevice& dev) {
  if (bt::reset_device_log_state(dev.serial_number()))
    TOVI_LOG_DEBUG(kDeviceTarget, "[{}] Reset log subscription state for reconnection", log_text(dev.device_name()));
}

}  // namespace tovi_sdk::device::detail
