/*
 * Stops and replaces background tasks, and keeps log and comm diag state per device serial. Each
 * state has a slot for one task behind a mutex; the helpers change the slot under that lock and
 * call stop() after releasing it, because stopping can wait up to kStopWait. The states sit in two
 * process-wide registries, each with its own lock, and are handed out as shared pointers, so a
 * holder keeps its state even after the registry drops it. The _for functions create a missing
 * state, the find_ functions return null.
 */
#include "tovi_sdk/background_task/background_task.hpp"

#include "slots.hpp"

#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/platform/home.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::background_task {

namespace rt = tovi_core::rt;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "tovi_sdk::background_task";

}  // namespace

// ---- BackgroundTask ----------------------------------------------------------------------

BackgroundTask::BackgroundTask(rt::Handle runtime, std::string name, rt::CancellationToken token,
                               rt::JoinHandle<void> join, std::optional<DeviceClient> owner)
    : runtime_(std::move(runtime)),
      name_(std::move(name)),
      token_(std::move(token)),
      join_(std::move(join)),
      owner_(std::move(owner)) {}

// A task without an owner never counts as running for a client, nor does one that has finished.
bool BackgroundTask::is_running_for(const DeviceClient& client) const noexcept {
  return !join_.is_finished() && owner_ && owner_->same_client(client);
}

// Cancels first, then waits only where that cannot block the task itself. True means the task has
// ended, even abnormally; false means the end was not confirmed and the task may still be running.
bool BackgroundTask::stop() {
  token_.cancel();
  try {
    const bool current_thread = rt::in_runtime() && rt::current_kind() == rt::RuntimeKind::CurrentThread;
    // A current-thread runtime is driven by this very thread, so sleeping here would halt
    // everything on it.
    if (current_thread) {
      TOVI_LOG_DEBUG(kTarget, "[{}] current_thread caller: cancel sent without waiting", name_);
      join_.abort();
      return false;
    }
    if (runtime_ && runtime_.is_worker_thread()) {
      // Waiting here could hold the very worker the task needs to finish: leave a watchdog.
      TOVI_LOG_DEBUG(kTarget, "[{}] caller runs on the task's own runtime: cancel sent without waiting", name_);
      if (!join_.is_finished()) {
        // The lambda captures nothing and takes its data as parameters: those are copied into the
        // coroutine's frame, while captures would die with the temporary lambda. The copies also
        // let the watchdog outlive this object.
        runtime_
            .spawn([](rt::JoinHandle<void> j, std::string name) -> rt::Task<void> {
              auto r = co_await rt::timeout(kStopWait, detail::wait_join(j));
              if (!r) {
                TOVI_LOG_WARN(kTarget, "[{}] background task still running after {}, giving up", name,
                              tovi_core::text::debug_duration(kStopWait));
                j.abort();
              }
            }(join_, name_))
            .detach();
      }
      return join_.is_finished();
    }
    // Polls every millisecond, so a quick exit is noticed soon and a stuck task costs the caller
    // at most about kStopWait.
    const auto until = std::chrono::steady_clock::now() + kStopWait;
    while (!join_.is_finished() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!join_.is_finished()) {
      TOVI_LOG_WARN(kTarget, "[{}] background task still running after {}, giving up", name_,
                    tovi_core::text::debug_duration(kStopWait));
      join_.abort();
      return false;
    }
    // The task has finished by now, so this fetches its outcome rather than waiting for it.
    auto r = join_.join_blocking();
    if (r) {
      TOVI_LOG_DEBUG(kTarget, "[{}] background task exited", name_);
    } else if (r.error().is_cancelled()) {
      // Its runtime went down (a disconnect closing the client) before this stop joined it: the
      // task ended as asked, only by another way.
      TOVI_LOG_DEBUG(kTarget, "[{}] background task cancelled", name_);
    } else {
      TOVI_LOG_WARN(kTarget, "[{}] background task ended abnormally: {}", name_, r.error().to_string());
    }
    return true;
  } catch (const std::exception& e) {
    TOVI_LOG_WARN(kTarget, "[{}] panic while waiting for background task", name_);
    return false;
  } catch (...) {
    TOVI_LOG_WARN(kTarget, "[{}] panic while waiting for background task", name_);
    return false;
  }
}

void detail::take_and_stop(std::mutex& mu, std::optional<BackgroundTask>& slot) {
  std::optional<BackgroundTask> t;
  {
    std::lock_guard lk(mu);
    t = std::move(slot);
    // Needed after the move: a moved-from optional still holds a value, and the slot would seem
    // occupied by an empty task.
    slot.reset();
  }
  if (t) t->stop();
}

// Puts `task` into a slot and stops what it replaces after the slot lock is released.
void detail::install_task(std::mutex& mu, std::optional<BackgroundTask>& slot, BackgroundTask task) {
  std::optional<BackgroundTask> old;
  {
    std::lock_guard lk(mu);
    old = std::move(slot);
    // The new task is in the slot before the old one is stopped, so the two can overlap for a
    // short time.
    slot.emplace(std::move(task));
  }
  if (old) old->stop();
}

// True when the slot's task runs for this connection; otherwise a finished task is taken out and
// stopped (after the lock).
bool detail::keep_running_task(std::mutex& mu, std::optional<BackgroundTask>& slot, const DeviceClient& client) {
  std::optional<BackgroundTask> finished;
  {
    std::lock_guard lk(mu);
    if (slot && slot->is_running_for(client)) return true;
    // A task still running for another client stays in the slot, and the result is false.
    if (slot && slot->is_finished()) {
      finished = std::move(slot);
      slot.reset();
    }
  }
  if (finished) finished->stop();
  return false;
}

// ---- device log state and registry -------------------------------------------------------

std::optional<fs::path> sdk_logs_dir() {
  auto home = tovi_core::platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".tovi" / "logs";
}

DeviceLogSettings default_device_log_settings() {
  auto dir = sdk_logs_dir();
  // Without a home directory the logs go below the current working directory.
  return DeviceLogSettings{dir ? *dir : fs::path(".") / ".tovi" / "logs", 1};
}

DeviceLogState::DeviceLogState()
    : settings_(default_device_log_settings()), tx_(rt::broadcast::channel<DeviceLogEntry>(kLogChannelCapacity).first) {}

DeviceLogSettings DeviceLogState::settings() const {
  std::lock_guard lk(settings_mu_);
  return settings_;
}

void DeviceLogState::set_settings(DeviceLogSettings s) {
  std::lock_guard lk(settings_mu_);
  settings_ = std::move(s);
}

std::vector<DeviceLogEntry> DeviceLogState::replay() const {
  std::lock_guard lk(replay_mu_);
  return {replay_.begin(), replay_.end()};
}

// Clears only the ready flag and the stored entries; settings and a running task are untouched.
void DeviceLogState::reset() {
  ready_.store(false);
  std::lock_guard lk(replay_mu_);
  replay_.clear();
}

std::size_t DeviceLogState::publish(DeviceLogEntry e) {
  // Held across both the store and the send, so the replay has the entries in the order they were
  // broadcast.
  std::lock_guard lk(replay_mu_);
  // Drops the oldest entry at the limit, so the replay never grows past kReplayEntries.
  if (replay_.size() >= kReplayEntries) replay_.pop_front();
  replay_.push_back(e);
  auto r = tx_.send(std::move(e));
  // A failed send counts as 0 receivers; the entry is still kept for replay.
  return r ? *r : 0;
}

namespace {

template <class T>
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<T>> map;
};

Registry<DeviceLogState>& log_registry() {
  // Never destroyed, so threads still running at process exit can use it.
  static auto* r = new Registry<DeviceLogState>();
  return *r;
}

Registry<CommDiagState>& diag_registry() {
  static auto* r = new Registry<CommDiagState>();
  return *r;
}

template <class T>
std::shared_ptr<T> get_or_create(Registry<T>& r, const std::string& serial) {
  std::lock_guard lk(r.mu);
  // operator[] inserts a null pointer for a new serial. It is filled under the same lock, so
  // concurrent callers get the same object.
  auto& slot = r.map[serial];
  if (!slot) slot = std::make_shared<T>();
  return slot;
}

template <class T>
std::shared_ptr<T> find_in(Registry<T>& r, const std::string& serial) {
  std::lock_guard lk(r.mu);
  auto it = r.map.find(serial);
  return it == r.map.end() ? nullptr : it->second;
}

}  // namespace

std::shared_ptr<DeviceLogState> device_log_state_for(const std::string& serial) {
  return get_or_create(log_registry(), serial);
}

std::shared_ptr<DeviceLogState> find_device_log_state(const std::string& serial) {
  return find_in(log_registry(), serial);
}

bool reset_device_log_state(const std::string& serial) {
  auto s = find_device_log_state(serial);
  if (!s) return false;
  s->reset();
  return true;
}

void stop_device_log(const std::string& serial) {
  if (auto s = find_device_log_state(serial)) detail::take_and_stop(s->task_mu, s->task);
}

// ---- comm diag state and registry --------------------------------------------------------

CommDiagSnapshot CommDiagState::snapshot() const {
  // Readers share this lock while set_snapshot takes it alone, so a copy never mixes two
  // snapshots.
  std::shared_lock lk(mu_);
  return snap_;
}

void CommDiagState::set_snapshot(CommDiagSnapshot s) {
  std::unique_lock lk(mu_);
  snap_ = std::move(s);
}

std::shared_ptr<CommDiagState> comm_diag_state_for(const std::string& serial) {
  return get_or_create(diag_registry(), serial);
}

std::shared_ptr<CommDiagState> find_comm_diag_state(const std::string& serial) {
  return find_in(diag_registry(), serial);
}

// Unlike stop_device_log, this also removes the state: a later comm_diag_state_for starts with a
// fresh one. The registry lock is released before the stop, so other serials need not wait for it.
void stop_comm_diag_poll(const std::string& serial) {
  std::shared_ptr<CommDiagState> s;
  {
    auto& r = diag_registry();
    std::lock_guard lk(r.mu);
    auto it = r.map.find(serial);
    if (it == r.map.end()) return;
    s = std::move(it->second);
    r.map.erase(it);
  }
  detail::take_and_stop(s->task_mu, s->task);
}

// Share of lost items since prev, in ten-thousandths. If lost goes from 10 to 15 and received from
// 990 to 1985, that is 5 of 1000, so 50. A counter that went backwards adds 0, and no traffic
// gives 0.
std::uint16_t comm_diag_drop_ratio(StreamSums prev, StreamSums cur) noexcept {
  const std::uint64_t db = cur.lost >= prev.lost ? cur.lost - prev.lost : 0;
  const std::uint64_t da = cur.received >= prev.received ? cur.received - prev.received : 0;
  const std::uint64_t total = db + da;
  if (total == 0) return 0;
  // 128 bits, because db * 10000 can overflow 64.
  const unsigned __int128 r = static_cast<unsigned __int128>(db) * 10000 / total;
  return r > 65535 ? std::uint16_t{65535} : static_cast<std::uint16_t>(r);
}

// ---- texts -------------------------------------------------------------------------------

std::string escape_control(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == 0) out += "\\0";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
             static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace tovi_sdk::background_task
