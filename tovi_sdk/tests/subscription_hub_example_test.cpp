// The example device's derived topic on the real hub, fed by a simulated example device.
#include "subscription_hub_fixture.hpp"
#include "tovi_sdk/devices/example/example.hpp"

using namespace hub_test;

namespace {

std::string text_of(const sh::RawSample& s) {
  // An independent read of the postcard text: one-byte length, then the bytes.
  if (!s || s->empty() || (*s)[0] + 1u != s->size()) return "<malformed>";
  return std::string(s->begin() + 1, s->end());
}

TEST(ExampleTopic, EachSampleReportsItsSizeAndTheOutputClosesWithItsInput) {
  Bind restore(sh::kKindExample, "example", {});
  tovi_sdk::devices::example::bind_example_topic();
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Example, unique_name("ex-topic"));
  dev.register_on(*hub);
  auto sub = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client);
  ASSERT_TRUE(sub) << sub.error().to_string();
  for (std::size_t n : {0u, 3u, 200u}) {
    dev.sim->emit_stream(dev.only_stream(), std::vector<std::uint8_t>(n, 0xAB), 0);
    auto got = recv_for(sub->receiver);
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_EQ(text_of(*got), "EXAMPLE: received " + std::to_string(n) + " bytes");
  }
  hub->release_subscription(dev.name, "example", sub->closed);
}

}  // namespace
