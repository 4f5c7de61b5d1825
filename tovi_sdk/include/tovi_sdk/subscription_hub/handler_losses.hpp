#pragma once
// What a derived topic's handler tells the hub of its topic's messages that it does not make, so
// that the entry's receivers are told of them as lost before their channel (a C subscription's
// LAGGED, a recording's lost frames).
//
//   // in a start function:
//   auto lost = sh::TopicLosses::of_started_topic();                        // an output per input
//   auto lost = sh::TopicLosses::of_started_topic(sh::HandlerInput::Trigger);
//   // in its task, before the output that follows them:
//   lost.add(n);
//
// A handler whose messages are its input's (one output for each input it takes) counts the
// inputs it passes over (it took a newer one that was queued behind them); the hub adds what the
// input itself lost (its receiver's lags, the input topic's own losses). A handler whose input
// only triggers it to read a store another task fills (HandlerInput::Trigger) counts what its
// output skips as its message numbering shows it (a skipped seq of the store); the hub then
// leaves the input's losses out, which say nothing of the output's.
//
// The hub opens a StartScope on its thread around each start function it calls; outside one (a
// start function called directly) the losses count nothing. A test opens one of its own to read
// what a handler counts.

#include <atomic>
#include <cstdint>
#include <memory>

namespace tovi_sdk::subscription_hub {

enum class HandlerInput : std::uint8_t {
  Messages,  // each output is made of one input message
  Trigger,   // an input only tells the handler to publish what a store holds
};

class StartScope;

/// The counter a handler adds its topic's messages it does not make to. Copies share it.
class TopicLosses {
 public:
  TopicLosses() = default;  // counts nothing
  /// The losses of the topic whose start function runs on this thread under a StartScope, which
  /// learns how the handler uses its input; outside a scope, none.
  static TopicLosses of_started_topic(HandlerInput input = HandlerInput::Messages);
  void add(std::uint64_t n) const noexcept {
    if (counter_ && n != 0) counter_->fetch_add(n, std::memory_order_release);
  }

 private:
  explicit TopicLosses(std::shared_ptr<std::atomic<std::uint64_t>> c) noexcept : counter_(std::move(c)) {}
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

/// While it lives, start functions called on this thread count into its counter (scopes nest:
/// the innermost counts). Not movable: it stays where it was opened.
class StartScope {
 public:
  StartScope();
  ~StartScope();
  StartScope(const StartScope&) = delete;
  StartScope& operator=(const StartScope&) = delete;

  /// What the handlers started under it counted.
  const std::shared_ptr<std::atomic<std::uint64_t>>& counter() const noexcept { return counter_; }
  std::uint64_t lost() const noexcept { return counter_->load(std::memory_order_acquire); }
  /// True once a handler took its losses as a trigger-driven one.
  bool input_is_trigger() const noexcept { return trigger_; }

 private:
  friend class TopicLosses;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  bool trigger_ = false;
  StartScope* outer_;
};

}  // namespace tovi_sdk::subscription_hub
