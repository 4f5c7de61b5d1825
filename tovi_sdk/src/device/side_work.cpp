#include "side_work.hpp"

#include "tovi_core/log.hpp"

namespace tovi_sdk::device::detail {

namespace {
constexpr const char* kCommDiagPath = "comm_diag/hand";
}

void start_side_work(ToviDevice& dev) {
  // The device log capture and the diagnostics poll run as background tasks of the serial; until
  // they are part of this build only the decision about the poll is made here.
  auto r = dev.client().resolve_resource(kCommDiagPath);
  if (!r || !r->can_get()) {
    TOVI_LOG_DEBUG(kDeviceTarget, "[{}] Device does not expose {}, skipping comm-diag poll",
                   log_text(dev.device_name()), kCommDiagPath);
  }
}

void stop_side_work(const std::string&) {}

void detach_side_work(const std::string&) {}

void reset_log_state(const ToviDevice&) {}

}  // namespace tovi_sdk::device::detail
