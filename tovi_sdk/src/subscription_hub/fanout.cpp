// The fan-out of a busy entry: relay channels beside the entry's own, so that the wake-ups of
// many receivers are spread over the hub runtime's workers instead of one sender's thread.
#include "hub_impl.hpp"

namespace tovi_sdk::subscription_hub {

namespace {

rt::Task<void> relay_samples(SampleReceiver rx, SampleSender tx, std::shared_ptr<std::atomic<std::uint64_t>> lost,
                             std::string device, std::string topic) {
  for (;;) {
    auto next = rx.recv();
    auto r = co_await next;
    if (r) {
      (void)tx.send(std::move(r).value());  // no receivers now: the message is theirs to miss
      continue;
    }
    if (r.error().is_lagged()) {
      lost->fetch_add(r.error().lagged, std::memory_order_release);
      record_stream_lag(device, topic, r.error().lagged);
      continue;
    }
    co_return;  // the entry's channel closed; dropping tx closes this relay's channel once drained
  }
}

}  // namespace

std::pair<SampleReceiver, std::shared_ptr<const std::atomic<std::uint64_t>>> SampleFanout::join() {
  std::lock_guard lk(mu_);
  std::erase_if(relays_, [](const Relay& r) { return !r.tx.upgrade(); });
  const std::size_t on_main = main_.receiver_count();
  if (on_main < kDirectReceivers + relays_.size()) return {main_.subscribe(), nullptr};
  for (const auto& r : relays_) {
    auto tx = r.tx.upgrade();
    if (tx && tx->receiver_count() < kRelayReceivers) return {tx->subscribe(), r.lost};
  }
  auto [tx, rx] = rt::broadcast::channel<RawSample>(kHubChannelCapacity);
  Relay relay{tx.downgrade(), std::make_shared<std::atomic<std::uint64_t>>(0)};
  hub_runtime().spawn(relay_samples(main_.subscribe(), std::move(tx), relay.lost, device_, topic_)).detach();
  relays_.push_back(relay);
  return {std::move(rx), std::move(relay.lost)};
}

std::size_t SampleFanout::receiver_count() const {
  std::lock_guard lk(mu_);
  std::size_t n = main_.receiver_count();
  for (const auto& r : relays_) {
    if (auto tx = r.tx.upgrade()) {
      n += tx->receiver_count();
      --n;  // the relay's own receiver of the entry's channel
    }
  }
  return n;
}

}  // namespace tovi_sdk::subscription_hub
