#pragma once
// Task-slot handling shared by the capture and the poll.
#include <mutex>
#include <optional>

#include "tovi_sdk/background_task/background_task.hpp"

namespace tovi_sdk::background_task::detail {

// Puts `task` into the slot and stops what it replaces after the slot lock is released.
void install_task(std::mutex& mu, std::optional<BackgroundTask>& slot, BackgroundTask task);
// True when the slot's task runs for this connection; otherwise a finished task is taken out
// and stopped after the lock is released (a running task of another connection stays).
bool keep_running_task(std::mutex& mu, std::optional<BackgroundTask>& slot, const DeviceClient& client);

}  // namespace tovi_sdk::background_task::detail
