#include "internal.hpp"

namespace tovi_client::zenoh_backend::detail {

namespace {
std::size_t payload_size(const zenoh::Reply& r) {
  return r.ok() ? r.sample().payload.size() : r.error().payload.size();
}
}  // namespace

void ReplyInbox::push(const zenoh::Reply& r) {
  std::lock_guard lk(mu_);
  if (abandoned_ || done_) return;
  const std::size_t n = payload_size(r);
  if (count_ >= kMaxReplies || bytes_ + n > kMaxBytes) return;
  ++count_;
  bytes_ += n;
  q_.push_back(r);
  cv_.notify_all();
}

void ReplyInbox::finish() {
  std::lock_guard lk(mu_);
  done_ = true;
  cv_.notify_all();
}

void ReplyInbox::abandon() {
  std::lock_guard lk(mu_);
  abandoned_ = true;
  q_.clear();
}

ReplyInbox::Next ReplyInbox::next(zenoh::Reply& out, const Interrupt* in, Clock::time_point give_up) {
  std::unique_lock lk(mu_);
  while (true) {
    if (!q_.empty()) {
      out = std::move(q_.front());
      q_.pop_front();
      return Next::Reply;
    }
    if (done_) return Next::Done;
    if ((in && in->hit()) || Clock::now() >= give_up) return Next::Interrupted;
    // Short slices only when something else can end the wait.
    auto until = give_up;
    if (in && (in->cancelled || in->deadline)) until = std::min(until, Clock::now() + std::chrono::milliseconds(20));
    if (in && in->deadline) until = std::min(until, *in->deadline);
    cv_.wait_until(lk, until);
  }
}

zenoh::ZResult<std::shared_ptr<ReplyInbox>> start_get(const zenoh::Session& s, std::string_view selector,
                                                      const zenoh::GetOptions& opts) {
  auto inbox = std::make_shared<ReplyInbox>();
  // Every reply as it comes, in arrival order: summary pages share one key, and a first answer
  // is wanted as soon as it is there.
  zenoh::GetOptions o = opts;
  o.consolidation = zenoh::Consolidation::None;
  auto r = s.get(
      selector, o, [inbox](const zenoh::Reply& rep) { inbox->push(rep); }, [inbox] { inbox->finish(); });
  if (!r) return tovi_core::make_err(std::move(r).error());
  return inbox;
}

zenoh::ZResult<std::shared_ptr<ReplyInbox>> start_liveliness_get(const zenoh::Session& s, std::string_view key,
                                                                 std::chrono::milliseconds timeout) {
  auto inbox = std::make_shared<ReplyInbox>();
  auto r = s.liveliness_get(
      key, timeout, [inbox](const zenoh::Reply& rep) { inbox->push(rep); }, [inbox] { inbox->finish(); });
  if (!r) return tovi_core::make_err(std::move(r).error());
  return inbox;
}

}  // namespace tovi_client::zenoh_backend::detail
