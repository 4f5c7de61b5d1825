#pragma once
// What the Zenoh backend's parts share inside the library: the interruption of a wait (a
// deadline, a cancel flag), the inbox that collects one query's replies for a blocking caller,
// and the hook by which tests point the shared session at an endpoint.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tovi_client/zenoh/session.hpp"
#include "tovi_client/zenoh_backend/session.hpp"

namespace tovi_client::zenoh_backend::detail {

using Clock = std::chrono::steady_clock;

// A wait ends early when the deadline passes or the flag is set.
struct Interrupt {
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;
  bool hit() const {
    return (cancelled && cancelled->load()) || (deadline && Clock::now() >= *deadline);
  }
};

// The replies of one query, in arrival order, for a blocking reader. Bounded: beyond
// kMaxReplies replies or kMaxBytes payload bytes further replies are dropped. Once the reader
// gives up (abandon), later replies are dropped at once.
class ReplyInbox {
 public:
  static constexpr std::size_t kMaxReplies = 4096;
  static constexpr std::size_t kMaxBytes = 64u << 20;
  enum class Next { Reply, Done, Interrupted };

  void push(const zenoh::Reply& r);
  void finish();
  void abandon();
  // The next reply; Done once the query ended and everything was read; Interrupted when `in`
  // hit, or `give_up` passed (a query whose end never came).
  Next next(zenoh::Reply& out, const Interrupt* in, Clock::time_point give_up);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<zenoh::Reply> q_;
  std::size_t count_ = 0, bytes_ = 0;
  bool done_ = false, abandoned_ = false;
};

// Starts a query whose replies go to a new inbox, unconsolidated (whatever `opts` says).
zenoh::ZResult<std::shared_ptr<ReplyInbox>> start_get(const zenoh::Session& s, std::string_view selector,
                                                      const zenoh::GetOptions& opts);
zenoh::ZResult<std::shared_ptr<ReplyInbox>> start_liveliness_get(const zenoh::Session& s, std::string_view key,
                                                                 std::chrono::milliseconds timeout);

// Tests: a change applied to every base configuration (for example a connect endpoint for the
// shared session where no scouting is available). Empty: none.
void set_base_config_hook(std::function<void(zenoh::Config&)> hook);

// open_zenoh_session with checks of `in` between its steps.
ClientResult<std::pair<SessionPtr, ZenohRole>> open_zenoh_session(const OpenParams& params, const Interrupt* in);

}  // namespace tovi_client::zenoh_backend::detail
