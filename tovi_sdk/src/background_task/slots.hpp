#pragma once
// Task-slot handling shared by the capture and the poll.
#include <mutex>
#include <optional>

#include "tovi_core/rt/runtime.hpp"
#include "tovi_sdk/background_task/background_task.hpp"

namespace tovi_sdk::background_task::detail {

// A join handle as a task, for select.
template <class T>
tovi_core::rt::Task<tovi_core::Result<T, tovi_core::rt::JoinError>> wait_join(tovi_core::rt::JoinHandle<T> h) {
  co_return co_await h;
}

// Puts `task` into the slot and stops what it replaces after the slot lock is released.
void install_task(std::mutex& mu, std::optional<BackgroundTask>& slot, BackgroundTask task);
// True when the slot's task runs for this connection; otherwise a finished task is taken out
// and stopped after the lock is released (a running task of another connection stays).
bool keep_running_task(std::mutex& mu, std::optional<BackgroundTask>& slot, const DeviceClient& client);
// Takes the task out of the slot and stops it after the lock is released.
void take_and_stop(std::mutex& mu, std::optional<BackgroundTask>& slot);

}  // namespace tovi_sdk::background_task::detail
