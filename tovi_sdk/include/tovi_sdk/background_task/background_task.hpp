#pragma once
// Long-running side tasks of a connected device: device log capture and the communication-
// diagnostics poll, with their process-wide per-serial registries (records outlive device
// objects; a reconnect of the serial gets the same record).
//
//   auto state = device_log_state_for(serial);                  // get or create
//   start_device_log(client, "left-glove", state);              // capture on the client's runtime
//   start_comm_diag_poll(client, "left-glove", comm_diag_state_for(serial));
//   stop_device_log(serial);  stop_comm_diag_poll(serial);      // the manager's cleanup
//
// BackgroundTask::stop cancels the task and waits for it at most 2 s. It never blocks a worker
// of the task's own runtime (nor a current-thread runtime): there it sends the cancellation,
// leaves a watchdog on the runtime that aborts the task after 2 s, and returns false at once.
// Starting a task when the serial's slot holds one still running for the same connection
// (same DeviceClient record) does nothing; a task of an earlier connection, or a finished one,
// is stopped and replaced. The registry lock and a slot lock are never held together, and a
// task is stopped only after its slot lock is released.
//
// Capture: text frames (device log format 1, "log_format" answering the byte 1) or defmt
// frames (no "log_format"). Every accepted frame goes to the device log writer without waiting
// (a full queue drops it, warned at 1, 2, 4, 8, ... drops). The firmware ELF for defmt
// decoding is fetched beside the capture on the runtime's blocking pool, never inline: frames
// keep flowing to the file while it runs; those that arrive meanwhile (up to 1024) are decoded
// once it is loaded. Device text is logged with its control characters escaped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "tovi_client/backend/device_client.hpp"
#include "tovi_client/periodic_reads/periodic_reads.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/rt/cancel.hpp"
#include "tovi_core/rt/runtime.hpp"

namespace tovi_sdk::background_task {

using tovi_client::backend::DeviceClient;

inline constexpr std::chrono::milliseconds kStopWait{2000};

class BackgroundTask {
 public:
  BackgroundTask(tovi_core::rt::Handle runtime, std::string name, tovi_core::rt::CancellationToken token,
                 tovi_core::rt::JoinHandle<void> join, std::optional<DeviceClient> owner);

  // True when the task finished within the wait (see the header comment).
  bool stop();
  bool is_finished() const noexcept { return join_.is_finished(); }
  // Not finished, and serving that very connection.
  bool is_running_for(const DeviceClient& client) const noexcept;
  const std::string& name() const noexcept { return name_; }
  const tovi_core::rt::CancellationToken& token() const noexcept { return token_; }

 private:
  tovi_core::rt::Handle runtime_;
  std::string name_;
  tovi_core::rt::CancellationToken token_;
  tovi_core::rt::JoinHandle<void> join_;
  std::optional<DeviceClient> owner_;
};

// ---- device log ----------------------------------------------------------------------------

struct DeviceLogSettings {
  std::filesystem::path dir;      // where device log files go
  std::uint8_t write_files = 1;   // files are written only when not 0
};
// The SDK logs directory (<home>/.tovi/logs, ./.tovi/logs without a home), byte 1.
DeviceLogSettings default_device_log_settings();
// <home>/.tovi/logs; none without a home directory.
std::optional<std::filesystem::path> sdk_logs_dir();

struct DeviceLogEntry {
  std::string level;  // "Trace" .. "Error"; empty for a record without level
  std::string line;
  std::uint64_t timestamp = 0;
  friend bool operator==(const DeviceLogEntry&, const DeviceLogEntry&) = default;
};

inline constexpr std::size_t kReplayEntries = 128;
inline constexpr std::size_t kLogChannelCapacity = 256;

class DeviceLogState {
 public:
  DeviceLogState();

  DeviceLogSettings settings() const;
  void set_settings(DeviceLogSettings s);
  tovi_core::rt::broadcast::Receiver<DeviceLogEntry> subscribe() const { return tx_.subscribe(); }
  std::vector<DeviceLogEntry> replay() const;
  bool ready() const noexcept { return ready_.load(); }
  void set_ready(bool v) noexcept { ready_.store(v); }
  // Clears the ready flag, then empties the replay buffer.
  void reset();
  // Appends to the replay buffer (dropping the oldest beyond 128) and sends to live receivers;
  // returns the number of receivers.
  std::size_t publish(DeviceLogEntry e);

  // The capture task slot.
  std::mutex task_mu;
  std::optional<BackgroundTask> task;

 private:
  mutable std::mutex settings_mu_;
  DeviceLogSettings settings_;
  tovi_core::rt::broadcast::Sender<DeviceLogEntry> tx_;
  mutable std::mutex replay_mu_;
  std::deque<DeviceLogEntry> replay_;
  std::atomic<bool> ready_{false};
};

// The serial's record, created when absent.
std::shared_ptr<DeviceLogState> device_log_state_for(const std::string& serial);
std::shared_ptr<DeviceLogState> find_device_log_state(const std::string& serial);
// Resets the serial's record when there is one (a user's disconnect); false when there is none.
bool reset_device_log_state(const std::string& serial);
// Takes the capture task out of the serial's record and stops it.
void stop_device_log(const std::string& serial);

// "[{name}] [{level}] [{a}] {b}" parts of a version-1 text frame.
struct TextLogFrame {
  std::string level;
  std::string line;  // "[{}] {}" of the entry's two texts
  std::uint64_t timestamp = 0;
};
// [1][u64 ts][u16 n < 247][n bytes: one LogEntry, nothing after it], exactly n + 11 bytes.
std::optional<TextLogFrame> parse_text_log_frame(std::span<const std::uint8_t> bytes);

// Control characters (C0, DEL, C1) as \n, \r, \t, \0 or \u{..} and a backslash doubled, so an
// escaped text reads back unambiguously; the rest unchanged.
std::string escape_control(std::string_view s);

// Starts capture for a device (the device object calls it at construction).
void start_device_log(const DeviceClient& client, const std::string& device_name,
                      const std::shared_ptr<DeviceLogState>& state);

// ---- communication diagnostics --------------------------------------------------------------

using HandCommunicationDiagnostics = tovi_client::periodic_reads::HandCommunicationDiagnostics;

struct CommDiagSnapshot {
  std::optional<HandCommunicationDiagnostics> last;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  std::optional<tovi_client::backend::RequestStats> request_stats;
  std::uint16_t failures = 0;     // failed reads since the task started, saturating
  std::uint16_t drop_ratio = 0;   // 1/10000, capped at 65535
};

class CommDiagState {
 public:
  CommDiagSnapshot snapshot() const;
  void set_snapshot(CommDiagSnapshot s);

  std::mutex task_mu;
  std::optional<BackgroundTask> task;

 private:
  mutable tovi_core::platform::SharedMutex mu_;
  CommDiagSnapshot snap_;
};

std::shared_ptr<CommDiagState> comm_diag_state_for(const std::string& serial);
std::shared_ptr<CommDiagState> find_comm_diag_state(const std::string& serial);
// Removes the serial's record and stops its poll task (the manager's cleanup).
void stop_comm_diag_poll(const std::string& serial);

struct StreamSums {
  std::uint64_t received = 0;  // A
  std::uint64_t lost = 0;      // B
};
// dB * 10000 / (dA + dB), each difference 0 when its sum went down; 0 without traffic.
std::uint16_t comm_diag_drop_ratio(StreamSums previous, StreamSums current) noexcept;

// Starts the 1 s poll of "comm_diag/hand" unless the serial's task is still running for this
// connection. `interval` is for tests.
void start_comm_diag_poll(const DeviceClient& client, const std::string& device_name,
                          const std::shared_ptr<CommDiagState>& state,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(1000));

}  // namespace tovi_sdk::background_task
