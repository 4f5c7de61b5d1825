#pragma once
// Per-device tracker of device-setting writes, keyed by the first segment of a resource path.
//
//   PathActivityTracker tracker;  tracker.entry("control_mode");
//   auto span = tracker.record("control_mode");             // none when the segment is untracked
//   bool ok = write();  if (span) finish_activity(std::move(*span), ok);
//   auto [activity, rx] = tracker.subscribe("control_mode"); // Started/Succeeded/Failed/Abandoned
//
// The events of one entry carry strictly increasing seq values in channel order. A span dropped
// unfinished emits Abandoned.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "tovi_core/rt/broadcast.hpp"

namespace tovi_sdk::subscription_hub {

enum class ActivityKind : std::uint8_t { Started = 0, Succeeded = 1, Failed = 2, Abandoned = 3 };

struct ActivityEvent {
  std::shared_ptr<const std::string> path;
  std::uint64_t seq = 0;
  std::uint64_t time_ns = 0;
  std::uint64_t active = 0;
  ActivityKind kind = ActivityKind::Started;
};

class PathActivity {
 public:
  PathActivity();
  std::uint64_t event_count() const;
  std::uint64_t active() const;
  /// (event_count, active), read in one hold of the lock.
  std::pair<std::uint64_t, std::uint64_t> state() const;
  tovi_core::rt::broadcast::Receiver<ActivityEvent> subscribe() const;
  void emit(const std::shared_ptr<const std::string>& path, ActivityKind kind);

 private:
  mutable std::mutex mu_;
  tovi_core::rt::broadcast::Sender<ActivityEvent> events_;
  std::uint64_t event_count_ = 0;
  std::uint64_t active_ = 0;
};

class ActivitySpan {
 public:
  ActivitySpan(std::shared_ptr<PathActivity> activity, std::shared_ptr<const std::string> path)
      : activity_(std::move(activity)), path_(std::move(path)) {}
  ActivitySpan(ActivitySpan&& o) noexcept
      : activity_(std::move(o.activity_)), path_(std::move(o.path_)), finished_(std::exchange(o.finished_, true)) {}
  ActivitySpan& operator=(ActivitySpan&&) = delete;
  ~ActivitySpan();
  const std::string& path() const noexcept { return *path_; }

 private:
  friend void finish_activity(ActivitySpan span, bool succeeded);
  std::shared_ptr<PathActivity> activity_;
  std::shared_ptr<const std::string> path_;
  bool finished_ = false;
};

class PathActivityTracker {
 public:
  /// The entry of that segment, created when absent.
  std::shared_ptr<PathActivity> entry(const std::string& segment);
  /// A started span when the path's first segment (up to '.' or '/') is tracked.
  std::optional<ActivitySpan> record(const std::string& path);
  /// The segment's entry and a new receiver of its events.
  std::pair<std::shared_ptr<PathActivity>, tovi_core::rt::broadcast::Receiver<ActivityEvent>> subscribe(
      const std::string& segment);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<PathActivity>> map_;
};

/// Emits Succeeded or Failed and ends the span.
void finish_activity(ActivitySpan span, bool succeeded);

}  // namespace tovi_sdk::subscription_hub
