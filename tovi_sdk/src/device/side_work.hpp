#pragma once
// The per-serial side work of a device object: its device-log record, the device log capture
// and the communication-diagnostics poll. One seam, so the background tasks plug in here alone.

#include <string>

#include "tovi_sdk/device/device.hpp"

namespace tovi_sdk::device::detail {

/// At construction, after the hub registration: the device-log record, the capture, the poll.
void start_side_work(ToviDevice& dev);
/// At the manager's cleanup of a serial: stops the serial's background work.
void stop_side_work(const std::string& serial);
/// After the serial's hub entry is gone: detaches the device's background tasks.
void detach_side_work(const std::string& serial);
/// At a user disconnect: readies the serial's log record for a later reconnection.
void reset_log_state(const ToviDevice& dev);

}  // namespace tovi_sdk::device::detail
