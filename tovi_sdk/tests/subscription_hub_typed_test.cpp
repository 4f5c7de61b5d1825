// The typed virtual subscribe: its checks in order, reuse texts, and typed and untyped
// subscriptions of one virtual topic opened and dropped while the device re-registers.
#include "subscription_hub_fixture.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"
#include "tovi_sdk/subscription_hub/virtual_typed.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace hub_test;
namespace msg = tovi_core::link::msg;
namespace gen = tovi_core::schemas::generated;
using gen::imu_data::ImuData;

TEST(HubTypedVirtual, ChecksComeInOrderAndTakeNothing) {
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("typed-checks"));
  const auto& c = *dev.client;
  auto text = [](auto r) { return r.error().to_string(); };
  // The client is valid here; the missing registration alone makes the call fail, before the path
  // is looked at.
  EXPECT_EQ(text(sh::subscribe_virtual<ImuData>(*hub, "nope", "imu_data/palm", c)),
            "Internal error: Device 'nope' not registered");
  dev.register_on(*hub);
  // Paths must match exactly: no case folding, no dropping of a leading slash and no trimming of
  // blanks. The error repeats the path as it was given.
  for (const std::string p : {"IMU_DATA/palm", "/imu_data/palm", "imu_data/palm ", ""}) {
    EXPECT_EQ(sh::subscribe_virtual<ImuData>(*hub, dev.name, p, c).error(), tovi_sdk::SdkError::path_not_found(p));
  }
  // The type check comes before the SUB check; 0 is no wildcard.
  EXPECT_EQ(text(sh::subscribe_virtual<std::uint8_t>(*hub, dev.name, "calibration.hand_model_path", c)),
            "Internal error: Type mismatch for 'calibration.hand_model_path': expected String, got u8");
  EXPECT_EQ(text(sh::subscribe_virtual<std::string>(*hub, dev.name, "calibration.hand_model_path", c)),
            "Internal error: Virtual resource 'calibration.hand_model_path' is not subscribable");
  // Asking for raw bytes does not get round the schema check either, even on a topic that can be
  // subscribed.
  EXPECT_EQ(text(sh::subscribe_virtual<std::vector<std::uint8_t>>(*hub, dev.name, "imu_data/palm", c)),
            "Internal error: Type mismatch for 'imu_data/palm': expected ImuData, got Vec<u8>");
  // Refused calls must leave no entry behind and must not have sent the device a SUB, or a stream
  // would stay open with no holder to release it.
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
  EXPECT_EQ(dev.sim->count_received(msg::SUB), 0u);
}

TEST(HubTypedVirtual, CreationThenReuseWithTheTypedTexts) {
  tovi_sim::LogCapture logs;
  Echo echo;
  Bind bind(sh::kKindGlove, "imu_data", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("typed-reuse"));
  dev.register_on(*hub);
  auto a = sh::subscribe_virtual<ImuData>(*hub, dev.name, "imu_data/palm", *dev.client);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  auto b = sh::subscribe_virtual<ImuData>(*hub, dev.name, "imu_data/palm", *dev.client).value();
  EXPECT_EQ(a->stream_id, 0);
  // The count stays at 1 after two subscribes, because the second one joins the existing entry.
  // The "(recursive)" text contains this one, so the next check is needed to tell a direct
  // creation from one made for a dependency.
  EXPECT_EQ(logs.count_containing("Created virtual subscription for 'imu_data/palm' on device '" + dev.name + "'"), 1u);
  EXPECT_FALSE(logs.contains("Created virtual subscription for 'imu_data/palm' on device '" + dev.name + "' (recursive)"));
  EXPECT_TRUE(logs.contains("Reusing virtual subscription for 'imu_data/palm' on device '" + dev.name +
                            "' (ref_count=2)"));
  EXPECT_EQ(echo.starts.load(), 1);
  EXPECT_EQ(virtual_entry(*hub, dev.name, "imu_data/palm")->ref_count, 2u);
  // The virtual entry holds its source stream once, however many subscribers share the entry: 2
  // holders above, 1 here.
  EXPECT_EQ(real_entry(*hub, dev.name, "imu_raw/palm")->ref_count, 1u);
  // Each holder releases once with its own closed flag. The second release brings the count to 0
  // and frees the virtual entry together with its hold on "imu_raw/palm".
  hub->release_subscription(dev.name, "imu_data/palm", a->closed);
  hub->release_subscription(dev.name, "imu_data/palm", b.closed);
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
}

// Eight threads open and drop typed records and untyped subscriptions of one virtual topic while
// the device is unregistered and registered again; afterwards nothing is left.
TEST(HubTypedVirtual, TypedAndUntypedSubscribersRaceReRegistration) {
  Echo echo;
  Bind bind(sh::kKindGlove, "imu_data", echo.fn());
  // device_subscribe_typed takes no hub, so the test registers on the global one. That hub
  // outlives the test, which is why the device has to be unregistered at the end.
  auto& hub = *sh::SubscriptionHub::global();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("typed-race"));
  dev.register_on(hub);
  const std::string topic = "imu_data/palm";
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread alternates between the two kinds, and neighbouring threads start on opposite
        // ones, so typed and untyped holders meet on the same entry.
        if ((t + i) % 2 == 0) {
          // The typed record gives up its hold when it goes out of scope, so there is no release
          // call in this branch. An open that fails while the device is unregistered is accepted.
          auto s = tovi_sdk::subscription::device_subscribe_typed<ImuData>(dev.name, *dev.client, topic);
          if (s) {
            ++opened;
            (void)s->try_recv();
          }
        } else {
          auto s = hub.subscribe_virtual_untyped(dev.name, topic, *dev.client);
          if (s) {
            ++opened;
            // An untyped subscription is not released by its destructor here; without this call
            // its count would stay up and the entry checks below would fail.
            hub.release_subscription(dev.name, topic, s->closed);
          }
        }
      }
    });
  }
  // Every round ends with the device registered, so the topic can be opened again once the loop is
  // over.
  for (int k = 0; k < 5; ++k) {
    std::this_thread::sleep_for(5ms);
    hub.unregister_device(dev.name);
    dev.register_on(hub);
  }
  for (auto& t : threads) t.join();
  // Racing opens may all fall into the unregistered spells on a loaded machine; once the churn
  // is over the topic must open again.
  if (opened.load() == 0) {
    EXPECT_TRUE(eventually([&] {
      // This record is dropped when the lambda returns, so the checks below still expect no entry.
      auto s = tovi_sdk::subscription::device_subscribe_typed<ImuData>(dev.name, *dev.client, topic);
      return static_cast<bool>(s);
    }));
  }
  EXPECT_FALSE(virtual_entry(hub, dev.name, topic));
  EXPECT_FALSE(real_entry(hub, dev.name, "imu_raw/palm"));
  hub.unregister_device(dev.name);
  EXPECT_TRUE(eventually([&] { return dev.sim->active_streams().empty(); }));
  // Equal counts mean that each stream opened was cancelled once: more SUBs would be a stream left
  // open, more CANCEL_REQs one cancelled twice. Both checks poll, since the device hears of the
  // cancels with a delay.
  EXPECT_TRUE(eventually(
      [&] { return dev.sim->count_received(msg::SUB) == dev.sim->count_received(msg::CANCEL_REQ); }));
}
