#include "tovi_sdk/subscription_hub/path_activity.hpp"

#include <chrono>
#include <limits>

namespace tovi_sdk::subscription_hub {

namespace {
constexpr std::size_t kActivityCapacity = 128;

std::uint64_t wall_time_ns() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = static_cast<std::uint64_t>(duration_cast<seconds>(since).count());
  const auto nanos = static_cast<std::uint64_t>(duration_cast<nanoseconds>(since - duration_cast<seconds>(since)).count());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > (kMax - nanos) / 1000000000ULL) return kMax;
  return secs * 1000000000ULL + nanos;
}
}  // namespace

PathActivity::PathActivity() : events_(tovi_core::rt::broadcast::channel<ActivityEvent>(kActivityCapacity).first) {}

std::uint64_t PathActivity::event_count() const {
  std::lock_guard lk(mu_);
  return event_count_;
}

std::uint64_t PathActivity::active() const {
  std::lock_guard lk(mu_);
  return active_;
}

std::pair<std::uint64_t, std::uint64_t> PathActivity::state() const {
  std::lock_guard lk(mu_);
  return {event_count_, active_};
}

tovi_core::rt::broadcast::Receiver<ActivityEvent> PathActivity::subscribe() const {
  std::lock_guard lk(mu_);
  return events_.subscribe();
}

void PathActivity::emit(const std::shared_ptr<const std::string>& path, ActivityKind kind) {
  std::lock_guard lk(mu_);
  ++event_count_;
  if (kind == ActivityKind::Started) {
    ++active_;
  } else if (active_ > 0) {
    --active_;
  }
  (void)events_.send(ActivityEvent{path, event_count_, wall_time_ns(), active_, kind});
}

ActivitySpan::~ActivitySpan() {
  if (!finished_ && activity_) activity_->emit(path_, ActivityKind::Abandoned);
}

void finish_activity(ActivitySpan span, bool succeeded) {
  span.activity_->emit(span.path_, succeeded ? ActivityKind::Succeeded : ActivityKind::Failed);
  span.finished_ = true;
}

std::shared_ptr<PathActivity> PathActivityTracker::entry(const std::string& segment) {
  std::lock_guard lk(mu_);
  auto& slot = map_[segment];
  if (!slot) slot = std::make_shared<PathActivity>();
  return slot;
}

std::optional<ActivitySpan> PathActivityTracker::record(const std::string& path) {
  const std::string segment = path.substr(0, path.find_first_of("./"));
  std::shared_ptr<PathActivity> activity;
  {
    std::lock_guard lk(mu_);
    auto it = map_.find(segment);
    if (it == map_.end()) return std::nullopt;
    activity = it->second;
  }
  auto shared_path = std::make_shared<const std::string>(path);
  activity->emit(shared_path, ActivityKind::Started);
  return std::optional<ActivitySpan>(std::in_place, std::move(activity), std::move(shared_path));
}

std::pair<std::shared_ptr<PathActivity>, tovi_core::rt::broadcast::Receiver<ActivityEvent>>
PathActivityTracker::subscribe(const std::string& segment) {
  auto e = entry(segment);
  auto rx = e->subscribe();
  return {std::move(e), std::move(rx)};
}

}  // namespace tovi_sdk::subscription_hub
