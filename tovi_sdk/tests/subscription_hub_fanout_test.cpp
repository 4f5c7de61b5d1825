// Forwarders at work: the second-generation hand's realtime stream split to its derived topics
// by a bound splitter, and releases racing forwarders that run at 2 kHz.
#include "subscription_hub_fixture.hpp"
#include "tovi_core/link/frame.hpp"

using namespace hub_test;
namespace msg = tovi_core::link::msg;

namespace {

// The test tree's splitter: every root sample goes, as it is, to every registered child.
class CopySplitter final : public sh::StreamSplitter {
 public:
  explicit CopySplitter(std::atomic<int>& dispatched) : dispatched_(dispatched) {}
  void dispatch(std::span<const std::uint8_t> payload, sh::FanoutMap& children) override {
    ++dispatched_;
    auto sample = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
    for (auto& [name, child] : children) (void)child.sender.send(sample);
  }

 private:
  std::atomic<int>& dispatched_;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(HubFanout, BoundSplitterFeedsEveryDerivedTopicOfTheRootStream) {
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Hand2, unique_name("split"));
  dev.register_on(*hub);

  // Nothing bound: the derived topic has neither a splitter nor a start function.
  {
    BindSplitter none(sh::kKindHand2, "realtime_stream", {});
    Bind no_start(sh::kKindHand2, "joint_states", {});
    auto r = hub->subscribe_virtual_untyped(dev.name, "joint_states", *dev.client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Internal error: No handler for virtual resource 'joint_states'");
    EXPECT_TRUE(hub->real_entries().empty());  // the root stream it opened is given back
    EXPECT_TRUE(dev.sim->wait_received(msg::CANCEL_REQ, 1, 2s));
  }

  std::atomic<int> dispatched{0};
  std::atomic<int> constructed{0};
  std::shared_ptr<tovi_sdk::params::SdkParamStore> seen_store;
  BindSplitter bind(sh::kKindHand2, "realtime_stream", [&](std::shared_ptr<tovi_sdk::params::SdkParamStore> s) {
    ++constructed;
    seen_store = std::move(s);
    return std::make_unique<CopySplitter>(dispatched);
  });
  auto states = hub->subscribe_virtual_untyped(dev.name, "joint_states", *dev.client);
  ASSERT_TRUE(states) << states.error().to_string();
  auto diag = hub->subscribe_virtual_untyped(dev.name, "joint_diagnostics", *dev.client).value();
  auto root = hub->subscribe_real(dev.name, "realtime_stream", *dev.client).value();
  EXPECT_EQ(constructed.load(), 1);  // one splitter per root stream
  EXPECT_EQ(seen_store, dev.store);
  auto entry = real_entry(*hub, dev.name, "realtime_stream");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ref_count, 3u);
  EXPECT_EQ(sorted(entry->fanout), (std::vector<std::string>{"joint_diagnostics", "joint_states"}));
  EXPECT_EQ(dev.sim->active_streams().size(), 1u);

  const auto id = dev.only_stream();
  dispatched = 0;
  const auto first = tovi_sim::frame_header_payload(1, 10, "", 5);
  dev.sim->emit_stream(id, first, 0);
  for (auto* rx : {&states->receiver, &diag.receiver, &root.receiver}) {
    auto r = recv_for(*rx);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, first);
  }
  EXPECT_EQ(dispatched.load(), 1);

  // One child released: it leaves the fan-out, its subscriber sees the end, the other goes on.
  hub->release_subscription(dev.name, "joint_states", states->closed);
  EXPECT_TRUE(states->closed->load());
  auto end = recv_for(states->receiver);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().is_closed());
  EXPECT_EQ(real_entry(*hub, dev.name, "realtime_stream")->fanout, (std::vector<std::string>{"joint_diagnostics"}));
  EXPECT_EQ(real_entry(*hub, dev.name, "realtime_stream")->ref_count, 2u);
  const auto second = tovi_sim::frame_header_payload(2, 20, "", 5);
  dev.sim->emit_stream(id, second, 0);
  auto d2 = recv_for(diag.receiver);
  ASSERT_TRUE(d2.ok());
  EXPECT_EQ(**d2, second);

  // A child subscribed again joins the same root stream and splitter.
  auto again = hub->subscribe_virtual_untyped(dev.name, "joint_states", *dev.client).value();
  EXPECT_EQ(constructed.load(), 1);
  EXPECT_EQ(sorted(real_entry(*hub, dev.name, "realtime_stream")->fanout),
            (std::vector<std::string>{"joint_diagnostics", "joint_states"}));

  // The root's subscribers all gone: the children close with it and the stream is cancelled.
  hub->release_subscription(dev.name, "realtime_stream", root.closed);
  hub->release_subscription(dev.name, "joint_diagnostics", diag.closed);
  hub->release_subscription(dev.name, "joint_states", again.closed);
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
  EXPECT_TRUE(eventually([&] { return dev.sim->active_streams().empty(); }));
  EXPECT_TRUE(
      eventually([&] { return dev.sim->count_received(msg::SUB) == dev.sim->count_received(msg::CANCEL_REQ); }));
}

TEST(HubFanout, UnregisterClosesTheChildrenOfASplitRootStream) {
  std::atomic<int> dispatched{0};
  BindSplitter bind(sh::kKindHand2, "realtime_stream",
                    [&](std::shared_ptr<tovi_sdk::params::SdkParamStore>) { return std::make_unique<CopySplitter>(dispatched); });
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Hand2, unique_name("split-unreg"));
  dev.register_on(*hub);
  auto states = hub->subscribe_virtual_untyped(dev.name, "joint_states", *dev.client).value();
  hub->unregister_device(dev.name);
  EXPECT_TRUE(states.closed->load());
  auto end = recv_for(states.receiver);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().is_closed());
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
  EXPECT_TRUE(dev.sim->wait_received(msg::CANCEL_REQ, 1, 2s));
  hub->release_subscription(dev.name, "joint_states", states.closed);  // nothing left to release
}

TEST(HubRaces, ReleasesWhileForwardersRunAtTwoKilohertz) {
  Echo echo;
  Bind bind(sh::kKindExample, "example", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Example, unique_name("race2k"), {}, 0, [](tovi_sim::SimConfig& cfg) {
    cfg.stream_rate_hz = 2000;
    cfg.stream_payload = [](std::uint16_t, std::uint16_t, std::uint64_t n, std::uint64_t) {
      return tovi_sim::frame_header_payload(static_cast<std::uint32_t>(n), 0, "", 16);
    };
  });
  dev.register_on(*hub);
  std::atomic<int> failures{0};
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
        const bool virt = (t + i) % 2 == 0;
        const std::string topic = virt ? "example" : "test_sub";
        auto s = subscribe_either(*hub, dev.name, topic, virt, *dev.client);
        if (!s) {
          ++failures;
          continue;
        }
        // Take a few samples (or give up soon: the stream may be new), then release mid-stream.
        for (int k = 0; k < (i % 4); ++k) {
          if (!s->receiver.try_recv().ok()) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        hub->release_subscription(dev.name, topic, s->closed);
      }
    });
  }
  // For the first half one long holder of each keeps the forwarders running through the churn;
  // after that every release may be the last one.
  auto held_real = hub->subscribe_real(dev.name, "test_sub", *dev.client).value();
  auto held_virtual = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client).value();
  std::uint64_t held_seen = 0;
  while (std::chrono::steady_clock::now() < deadline - 750ms) {
    if (recv_for(held_virtual.receiver, 100ms).ok()) ++held_seen;
  }
  EXPECT_GT(held_seen, 0u);
  EXPECT_FALSE(held_real.closed->load());
  EXPECT_FALSE(held_virtual.closed->load());
  hub->release_subscription(dev.name, "example", held_virtual.closed);
  hub->release_subscription(dev.name, "test_sub", held_real.closed);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(held_virtual.closed->load());
  EXPECT_TRUE(held_real.closed->load());
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
  EXPECT_TRUE(eventually([&] { return dev.sim->active_streams().empty(); }));
  EXPECT_TRUE(
      eventually([&] { return dev.sim->count_received(msg::SUB) == dev.sim->count_received(msg::CANCEL_REQ); }));
  EXPECT_GE(dev.sim->count_received(msg::SUB), 1u);
}
