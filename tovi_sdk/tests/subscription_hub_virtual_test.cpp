// Virtual and global subscriptions on handlers of the test tree, the unregister race and the
// hand-model refresh.
#include "tovi_testing/start_together.hpp"

#include "subscription_hub_fixture.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_sdk/subscription_hub/global_typed.hpp"
#include "tovi_sdk/subscription_hub/handler_losses.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace hub_test;
namespace msg = tovi_core::link::msg;
namespace rt = tovi_core::rt;

TEST(HubVirtual, ConcurrentFirstSubscribersStartTheHandlerOnce) {
  Echo echo;
  Bind bind(sh::kKindExample, "example", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Example, unique_name("ex"));
  dev.register_on(*hub);
  std::optional<sh::HubSubscription> a, b;
  tovi_testing::StartTogether go(2);
  std::thread t1([&] { go.arrive_and_wait(); a = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client).value(); });
  std::thread t2([&] { go.arrive_and_wait(); b = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client).value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(echo.starts.load(), 1);
  EXPECT_EQ(virtual_entry(*hub, dev.name, "example")->ref_count, 2u);
  EXPECT_EQ(real_entry(*hub, dev.name, "test_sub")->ref_count, 1u);
  dev.sim->emit_stream(dev.only_stream(), std::vector<std::uint8_t>{0x05}, 0);
  EXPECT_EQ((**recv_for(a->receiver))[0], 0x05);
  EXPECT_EQ((**recv_for(b->receiver))[0], 0x05);
  for (auto* s : {&*a, &*b}) hub->release_subscription(dev.name, "example", s->closed);
  EXPECT_TRUE(a->closed->load());
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
  EXPECT_TRUE(dev.sim->wait_received(msg::CANCEL_REQ, 1, 2s));
}

// Nothing arrives on `rx` for a while, and it is not closed either.
::testing::AssertionResult silent(sh::SampleReceiver& rx) {
  auto r = recv_for(rx, 300ms);
  if (r.ok()) return ::testing::AssertionFailure() << "a sample arrived";
  if (!r.error().is_stopped()) return ::testing::AssertionFailure() << r.error().to_string();
  return ::testing::AssertionSuccess();
}

// The forwarder ends once nobody receives, and the handler after it; the entry itself lives on
// with its count and dependencies until released, and a reuse gets its silent channel.
TEST(HubVirtual, TheForwarderStopsOnceItsChannelHasNoReceiverAndTheEntryStays) {
  tovi_sim::LogCapture logs;
  Echo echo;
  Bind bind(sh::kKindExample, "example", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Example, unique_name("ex-idle"));
  dev.register_on(*hub);
  auto a = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client).value();
  dev.sim->emit_stream(dev.only_stream(), std::vector<std::uint8_t>{0x05}, 0);
  ASSERT_EQ((**recv_for(a.receiver))[0], 0x05);
  a.receiver = sh::SampleReceiver();
  const std::uint16_t stream = dev.only_stream();
  EXPECT_TRUE(eventually([&] {
    dev.sim->emit_stream(stream, std::vector<std::uint8_t>{0x06}, 0);
    return *echo.ends == 1;
  })) << "the handler still runs";
  EXPECT_EQ(logs.count_containing("Virtual subscription 'example': no receivers, stopping forwarder"), 1u);
  EXPECT_FALSE(logs.contains("Virtual subscription 'example': handler closed"));
  const auto entry = virtual_entry(*hub, dev.name, "example");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ref_count, 1u);
  EXPECT_FALSE(a.closed->load());
  EXPECT_EQ(real_entry(*hub, dev.name, "test_sub")->ref_count, 1u);

  auto c = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client).value();
  EXPECT_EQ(echo.starts.load(), 1);
  EXPECT_EQ(c.closed, a.closed);
  dev.sim->emit_stream(stream, std::vector<std::uint8_t>{0x07}, 0);
  EXPECT_TRUE(silent(c.receiver));
  hub->release_subscription(dev.name, "example", a.closed);
  hub->release_subscription(dev.name, "example", c.closed);
  EXPECT_TRUE(c.closed->load());
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
  EXPECT_TRUE(dev.sim->wait_received(msg::CANCEL_REQ, 1, 2s));
}

// A handler that ends does not end its entry: subscribers keep a silent, open channel and the
// entry its dependencies, until the last release.
TEST(HubVirtual, AHandlerThatEndsLeavesItsEntryUntilTheLastRelease) {
  tovi_sim::LogCapture logs;
  Echo echo;
  Bind bind(sh::kKindExample, "example", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Example, unique_name("ex-end"));
  dev.register_on(*hub);
  auto sub = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client).value();
  dev.sim->emit_stream(dev.only_stream(), std::vector<std::uint8_t>{0xEE}, 0);
  ASSERT_TRUE(eventually([&] { return logs.contains("Virtual subscription 'example': handler closed"); }));
  EXPECT_EQ(*echo.ends, 1);
  EXPECT_TRUE(silent(sub.receiver));
  EXPECT_FALSE(sub.closed->load());
  ASSERT_TRUE(virtual_entry(*hub, dev.name, "example"));
  EXPECT_EQ(virtual_entry(*hub, dev.name, "example")->ref_count, 1u);
  EXPECT_EQ(real_entry(*hub, dev.name, "test_sub")->ref_count, 1u);
  EXPECT_EQ(dev.sim->count_received(msg::CANCEL_REQ), 0u);
  // The entry counts as live: a second subscribe shares it and starts nothing.
  auto again = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client).value();
  EXPECT_EQ(echo.starts.load(), 1);
  EXPECT_EQ(virtual_entry(*hub, dev.name, "example")->ref_count, 2u);
  hub->release_subscription(dev.name, "example", sub.closed);
  EXPECT_TRUE(virtual_entry(*hub, dev.name, "example"));
  hub->release_subscription(dev.name, "example", again.closed);
  EXPECT_TRUE(sub.closed->load());
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
  EXPECT_TRUE(dev.sim->wait_received(msg::CANCEL_REQ, 1, 2s));
  // Released, the topic starts afresh.
  auto fresh = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client).value();
  EXPECT_EQ(echo.starts.load(), 2);
  hub->release_subscription(dev.name, "example", fresh.closed);
}

TEST(HubVirtual, StartFailureAfterTwoDependenciesRestoresCountsAndCancelsItsStream) {
  Echo echo;
  Echo hja;
  Echo dep;
  Bind bind(sh::kKindGlove, "tactile_residual", echo.fn());
  Bind bind_hja(sh::kKindGlove, "hand_joint_angles", hja.fn());
  Bind bind_emf(sh::kKindGlove, "emf_poses", dep.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("fail"));
  dev.register_on(*hub);
  dev.store->set("calibration.hand_model_path", tovi_sdk::params::ParamValue::text("/m.urdf")).value();
  // One holder of the real stream before: its count must come back.
  auto tactile = hub->subscribe_real(dev.name, "tactile", *dev.client).value();
  echo.fail = true;
  auto r = hub->subscribe_virtual_untyped(dev.name, "tactile_residual", *dev.client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tovi_sdk::SdkError::algorithm_error("echo refused"));
  EXPECT_EQ(real_entry(*hub, dev.name, "tactile")->ref_count, 1u);
  EXPECT_FALSE(virtual_entry(*hub, dev.name, "hand_joint_angles"));
  EXPECT_FALSE(virtual_entry(*hub, dev.name, "emf_poses"));
  EXPECT_FALSE(real_entry(*hub, dev.name, "emf_raw_data"));
  EXPECT_TRUE(dev.sim->wait_received(msg::CANCEL_REQ, 1, 2s));  // the emf_raw_data stream it opened
  // dep_params of emf_poses: resources read as bytes, the unset optional one absent.
  {
    std::lock_guard lk(dep.mu);
    EXPECT_EQ(dep.last_params.count("emf_calib_data"), 1u);
    EXPECT_EQ(dep.last_params.count("emf_spatial_calib_data"), 0u);
  }
  hub->release_subscription(dev.name, "tactile", tactile.closed);
}

TEST(HubVirtual, ParameterDependenciesDiamondsCyclesAndMissingHandlers) {
  Echo echo;
  Bind b1(sh::kKindGlove, "tf_static", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("params"));
  dev.register_on(*hub);
  auto tf_static = hub->subscribe_virtual_untyped(dev.name, "tf_static", *dev.client).value();
  {
    std::lock_guard lk(echo.mu);
    EXPECT_EQ(echo.last_params.at("hand_side"), (std::vector<std::uint8_t>{0}));  // a resource read
  }
  auto no_handler = hub->subscribe_virtual_untyped(dev.name, "tip_poses", *dev.client);
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error().to_string(), "Internal error: No handler for virtual resource 'emf_poses'");
  EXPECT_TRUE(hub->real_entries().empty() || real_entry(*hub, dev.name, "emf_raw_data") == std::nullopt);
  EXPECT_EQ(hub->subscribe_virtual_untyped(dev.name, "nope", *dev.client).error(),
            tovi_sdk::SdkError::path_not_found("nope"));
  // synthesized topics reach hand_joint_angles through several paths: a diamond, not a cycle.
  Bind all_kf[] = {{1, "kf_imu/thumb", echo.fn()}, {1, "kf_imu/index", echo.fn()}, {1, "kf_imu/middle", echo.fn()},
                   {1, "kf_imu/ring", echo.fn()},  {1, "kf_imu/pinky", echo.fn()}, {1, "kf_imu/palm", echo.fn()},
                   {1, "hand_joint_angles", echo.fn()}, {1, "emf_poses", echo.fn()},
                   {1, "synthesized/tip_poses", echo.fn()}, {1, "tip_poses", echo.fn()}};
  auto tip = hub->subscribe_virtual_untyped(dev.name, "synthesized/tip_poses", *dev.client);
  ASSERT_TRUE(tip) << tip.error().to_string();
  EXPECT_EQ(virtual_entry(*hub, dev.name, "hand_joint_angles")->ref_count, 1u);
  auto tp = hub->subscribe_virtual_untyped(dev.name, "tip_poses", *dev.client).value();
  EXPECT_EQ(virtual_entry(*hub, dev.name, "hand_joint_angles")->ref_count, 2u);
  hub->release_subscription(dev.name, "tip_poses", tp.closed);
  hub->release_subscription(dev.name, "synthesized/tip_poses", tip->closed);
  hub->release_subscription(dev.name, "tf_static", tf_static.closed);
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
  // Listings: internal topics only when asked for.
  auto topics = hub->available_virtual_topics(dev.name, false);
  auto has = [&](const std::vector<sh::TopicEntry>& v, const std::string& n) {
    return std::any_of(v.begin(), v.end(), [&](auto& e) { return e.path == n; });
  };
  EXPECT_TRUE(has(topics, "tf"));
  EXPECT_FALSE(has(topics, "kf_imu/palm"));
  EXPECT_TRUE(has(hub->available_virtual_topics(dev.name, true), "kf_imu/palm"));
}

TEST(HubVirtual, UnsetParameterIsEmptyAndTextIsQuotedToml) {
  using tovi_sdk::params::ParamValue;
  auto text = [](std::optional<ParamValue> v) {
    auto b = sh::param_dep_bytes(v);
    return std::string(b.begin(), b.end());
  };
  EXPECT_EQ(text(std::nullopt), "");
  EXPECT_EQ(text(ParamValue::text("a b")), "\"a b\"");
  EXPECT_EQ(text(ParamValue::text("it's")), "\"it's\"");
  EXPECT_EQ(text(ParamValue::f64(0.5)), "0.5");
  EXPECT_EQ(text(ParamValue::boolean(true)), "true");
}

TEST(HubVirtual, UnregisterSetsVirtualFlagsAtOnce) {
  Echo echo;
  Bind bind(sh::kKindExample, "example", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Example, unique_name("ex-unreg"));
  dev.register_on(*hub);
  auto sub = hub->subscribe_virtual_untyped(dev.name, "example", *dev.client).value();
  hub->unregister_device(dev.name);
  EXPECT_TRUE(sub.closed->load());
  EXPECT_TRUE(hub->virtual_entries().empty());
  hub->release_subscription(dev.name, "example", sub.closed);
}

TEST(HubGlobal, TwoGlovesGiveTfOnOneChannelReuseAndReleaseEachPartOnce) {
  tovi_sim::LogCapture logs;
  Echo echo;
  Bind b_tf(sh::kKindGlove, "tf", echo.fn());
  Bind b_imu(sh::kKindGlove, "imu_data", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice g1(tovi_sim::HubProfile::Glove, unique_name("left"));
  SimDevice g2(tovi_sim::HubProfile::Glove, unique_name("right"));
  g1.register_on(*hub);
  g2.register_on(*hub);
  auto a = hub->subscribe_virtual_global("tf").value();
  EXPECT_EQ(virtual_entry(*hub, g1.name, "tf")->ref_count, 1u);
  g1.sim->emit_stream(g1.only_stream(), std::vector<std::uint8_t>{0x01}, 0);
  g2.sim->emit_stream(g2.only_stream(), std::vector<std::uint8_t>{0x02}, 0);
  std::set<std::uint8_t> got;
  for (int i = 0; i < 2; ++i) {
    auto r = recv_for(a.receiver);
    ASSERT_TRUE(r.ok());
    got.insert((**r)[0]);
  }
  EXPECT_EQ(got, (std::set<std::uint8_t>{1, 2}));
  auto b = hub->subscribe_virtual_global("tf").value();
  EXPECT_TRUE(logs.contains("Reusing global virtual subscription for 'tf' (ref_count=2)"));
  hub->release_subscription("__global__", "tf", a.closed);
  EXPECT_TRUE(virtual_entry(*hub, "__global__", "tf"));
  hub->release_subscription("__global__", "tf", b.closed);
  EXPECT_TRUE(b.closed->load());
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
  EXPECT_EQ(logs.count_containing("Cleaning up virtual subscription for 'tf' on device '" + g1.name + "'"), 1u);
  EXPECT_EQ(logs.count_containing("Cleaning up virtual subscription for 'tf' on device '" + g2.name + "'"), 1u);
}

// The devices are those of the entry's creation: one registered later is not merged while the
// entry lives, however long, and the entry made after the full release takes it in.
TEST(HubGlobal, ADeviceRegisteredLaterWaitsForTheNextEntry) {
  tovi_sim::LogCapture logs;
  Echo echo;
  Bind b_tf(sh::kKindGlove, "tf", echo.fn());
  Bind b_imu(sh::kKindGlove, "imu_data", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice g1(tovi_sim::HubProfile::Glove, unique_name("early"));
  g1.register_on(*hub);
  auto a = hub->subscribe_virtual_global("tf").value();
  SimDevice g2(tovi_sim::HubProfile::Glove, unique_name("late"));
  g2.register_on(*hub);
  // Longer than the monitor's period, twice over.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(virtual_entry(*hub, g2.name, "tf"));
  EXPECT_TRUE(g2.sim->active_streams().empty());
  g1.sim->emit_stream(g1.only_stream(), std::vector<std::uint8_t>{0x01}, 0);
  auto first = recv_for(a.receiver);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((**first)[0], 0x01);
  // A real "tf"-named release with the global flag goes to the global entry it owns.
  hub->release_subscription(g1.name, "tf", a.closed);
  EXPECT_TRUE(hub->virtual_entries().empty());

  auto b = hub->subscribe_virtual_global("tf").value();
  EXPECT_TRUE(logs.contains("Created global virtual subscription for 'tf' (merged 2 device(s))"));
  ASSERT_TRUE(virtual_entry(*hub, g2.name, "tf"));
  g2.sim->emit_stream(g2.only_stream(), std::vector<std::uint8_t>{0x09}, 0);
  auto r = recv_for(b.receiver);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((**r)[0], 0x09);
  hub->release_subscription("__global__", "tf", b.closed);
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
}

// Every receiver of the global channel gone while the entry is held: each merge forwarder stops
// at its next sample, the monitor within about a second, and the entry and the per-device
// subscriptions (held open by the entry) stay until the release.
TEST(HubGlobal, TheMergeForwardersAndTheMonitorStopWithoutReceivers) {
  tovi_sim::LogCapture logs;
  Echo echo;
  Bind b_tf(sh::kKindGlove, "tf", echo.fn());
  Bind b_imu(sh::kKindGlove, "imu_data", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice g1(tovi_sim::HubProfile::Glove, unique_name("left"));
  SimDevice g2(tovi_sim::HubProfile::Glove, unique_name("right"));
  g1.register_on(*hub);
  g2.register_on(*hub);
  auto a = hub->subscribe_virtual_global("tf").value();
  const std::uint16_t s1 = g1.only_stream();
  const std::uint16_t s2 = g2.only_stream();
  g1.sim->emit_stream(s1, std::vector<std::uint8_t>{0x01}, 0);
  ASSERT_TRUE(recv_for(a.receiver).ok());
  a.receiver = sh::SampleReceiver();
  auto stopped = [&](const SimDevice& d) {
    return logs.count_containing("Global merge forwarder for 'tf' from device '" + d.name + "': no receivers, stopping");
  };
  EXPECT_TRUE(eventually([&] {
    g1.sim->emit_stream(s1, std::vector<std::uint8_t>{0x02}, 0);
    g2.sim->emit_stream(s2, std::vector<std::uint8_t>{0x03}, 0);
    return stopped(g1) == 1 && stopped(g2) == 1;
  }));
  EXPECT_TRUE(eventually([&] { return logs.contains("Global virtual subscription 'tf': no receivers, stopping monitor"); }));
  EXPECT_FALSE(logs.contains("source closed"));
  EXPECT_FALSE(logs.contains("Virtual subscription 'tf': no receivers, stopping forwarder"));
  EXPECT_EQ(virtual_entry(*hub, "__global__", "tf")->ref_count, 1u);
  EXPECT_EQ(virtual_entry(*hub, g1.name, "tf")->ref_count, 1u);
  EXPECT_EQ(virtual_entry(*hub, g2.name, "tf")->ref_count, 1u);
  EXPECT_EQ(echo.ends->load(), 0);
  EXPECT_FALSE(a.closed->load());
  // A reuse now gets a channel that nothing feeds any more.
  auto b = hub->subscribe_virtual_global("tf").value();
  g1.sim->emit_stream(s1, std::vector<std::uint8_t>{0x04}, 0);
  EXPECT_TRUE(silent(b.receiver));
  hub->release_subscription("__global__", "tf", a.closed);
  hub->release_subscription("__global__", "tf", b.closed);
  EXPECT_TRUE(a.closed->load());
  EXPECT_TRUE(hub->virtual_entries().empty());
  EXPECT_TRUE(hub->real_entries().empty());
  auto end = recv_for(b.receiver);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().is_closed());
}

TEST(HubGlobal, TypedEntryChecksTheSchema) {
  auto hub = sh::SubscriptionHub::create();
  auto missing = sh::subscribe_virtual_global_typed<tovi_core::schemas::generated::frame_transforms::FrameTransforms>(*hub, "tf");
  EXPECT_EQ(missing.error(), tovi_sdk::SdkError::path_not_found("tf"));
  hub->register_device("typed", 1, tovi_sdk::params::SdkParamStore::new_empty("t", 1, std::nullopt));
  auto bad = sh::subscribe_virtual_global_typed<tovi_core::schemas::generated::imu_data::ImuData>(*hub, "tf");
  EXPECT_EQ(bad.error().to_string(),
            "Internal error: Type mismatch for global 'tf': expected FrameTransforms, got "
            "tovi_core::schemas::generated::imu_data::ImuData");
  auto vec = sh::subscribe_virtual_global_typed<std::vector<std::uint8_t>>(*hub, "tf");
  EXPECT_EQ(vec.error().to_string(), "Internal error: Type mismatch for global 'tf': expected FrameTransforms, got Vec<u8>");
  // The right type passes the check; no device has a client handle, so nothing is found.
  auto ok = sh::subscribe_virtual_global_typed<tovi_core::schemas::generated::frame_transforms::FrameTransforms>(*hub, "tf");
  EXPECT_EQ(ok.error(), tovi_sdk::SdkError::path_not_found("tf"));
  EXPECT_TRUE(hub->virtual_entries().empty());
}

TEST(HubHandModel, UpdateOfAUserWithTwoGlovesInvalidatesBothAndNoOther) {
  tovi_sim::LogCapture logs;
  auto hub = sh::SubscriptionHub::create();
  auto s1 = tovi_sdk::params::SdkParamStore::new_empty("A1", 1, "alice");
  auto s2 = tovi_sdk::params::SdkParamStore::new_empty("A2", 1, "alice");
  auto s3 = tovi_sdk::params::SdkParamStore::new_empty("B1", 1, "bob");
  hub->register_device("g1", 1, s1);
  hub->register_device("g2", 1, s2);
  hub->register_device("g3", 1, s3);
  hub->mark_user_hand_urdf_updated("alice", 1);
  EXPECT_EQ(s1->hand_urdf_generation(), 1u);
  EXPECT_EQ(s2->hand_urdf_generation(), 1u);
  EXPECT_EQ(s3->hand_urdf_generation(), 0u);
  EXPECT_EQ(logs.count_containing("mark_user_hand_urdf_updated: invalidated hand URDF cache (user='alice'"), 2u);
  EXPECT_TRUE(logs.contains("sn='g1', slot=Right)"));
  hub->mark_user_hand_urdf_updated("nobody", 0);
  EXPECT_EQ(logs.count_containing("mark_user_hand_urdf_updated"), 2u);
}

TEST(HubRaces, UnregisterAndReregisterWhileEightThreadsCreateAndRelease) {
  Echo echo;
  Bind bind(sh::kKindExample, "example", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Example, unique_name("race8"));
  dev.register_on(*hub);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25 && !stop; ++i) {
        const bool virt = (t + i) % 2 == 0;
        auto s = subscribe_either(*hub, dev.name, virt ? "example" : "test_sub", virt, *dev.client);
        if (s) hub->release_subscription(dev.name, virt ? "example" : "test_sub", s->closed);
      }
    });
  }
  for (int k = 0; k < 5; ++k) {
    std::this_thread::sleep_for(5ms);
    hub->unregister_device(dev.name);
    const auto gen_now = hub->registration_generation(dev.name);
    EXPECT_EQ(gen_now, 0u);
    dev.register_on(*hub);
  }
  for (auto& t : threads) t.join();
  const auto gen = hub->registration_generation(dev.name);
  for (const auto& e : hub->real_entries()) EXPECT_EQ(e.generation, gen);
  for (const auto& e : hub->virtual_entries()) EXPECT_EQ(e.generation, gen);
  hub->unregister_device(dev.name);
  EXPECT_TRUE(hub->real_entries().empty());
  EXPECT_TRUE(eventually([&] { return dev.sim->active_streams().empty(); }));
  EXPECT_TRUE(eventually(
      [&] { return dev.sim->count_received(msg::SUB) == dev.sim->count_received(msg::CANCEL_REQ); }));
}

TEST(HubRaces, GlobalSubscribesWhileDevicesRegisterAndUnregister) {
  tovi_sim::LogCapture logs;
  Echo echo;
  Bind b_tf(sh::kKindGlove, "tf", echo.fn());
  Bind b_imu(sh::kKindGlove, "imu_data", echo.fn());
  auto hub = sh::SubscriptionHub::create();
  SimDevice stable(tovi_sim::HubProfile::Glove, unique_name("steady"));
  std::vector<std::unique_ptr<SimDevice>> churn;
  for (int i = 0; i < 2; ++i) {
    churn.push_back(std::make_unique<SimDevice>(tovi_sim::HubProfile::Glove, unique_name("churn")));
  }
  stable.register_on(*hub);
  std::atomic<bool> stop{false};
  std::atomic<int> subscribed{0};
  std::vector<std::thread> threads;
  // Two subscribers with pauses between their holds: the global entry is created afresh often
  // (each time over the devices registered then), and reused by the other one in between.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        auto s = hub->subscribe_virtual_global("tf");
        if (s) {
          ++subscribed;
          std::this_thread::sleep_for(std::chrono::milliseconds(1 + (t + i) % 3));
          hub->release_subscription("__global__", "tf", s->closed);
        }
        std::this_thread::sleep_for(4ms);
      }
    });
  }
  // The churning devices took part in global entries.
  auto churn_parts = [&] {
    std::size_t n = 0;
    for (auto& d : churn) n += logs.count_containing("Created virtual subscription for 'tf' on device '" + d->name + "'");
    return n;
  };
  // A second of churn at least, and on until a global entry was made while a churning device was
  // registered (on a busy machine the subscribers may take few turns in a second), 60 s at most.
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0;; ++k) {
    const auto now = std::chrono::steady_clock::now();
    if (now - start >= 60s || (now - start >= 1s && k % 8 == 0 && subscribed.load() > 0 && churn_parts() > 0)) break;
    auto& dev = *churn[k % churn.size()];
    dev.register_on(*hub);
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + k % 10));
    hub->unregister_device(dev.name);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(subscribed.load(), 0);
  EXPECT_GT(churn_parts(), 0u) << logs.count_containing("Created global virtual subscription") << " global entries";

  // Nothing is left once every holder has released, and every part was freed once.
  EXPECT_TRUE(eventually([&] { return hub->virtual_entries().empty(); }));
  EXPECT_TRUE(hub->real_entries().empty());
  hub->unregister_device(stable.name);
  EXPECT_TRUE(eventually([&] { return *echo.ends == echo.starts.load(); }))
      << echo.starts.load() << " handler starts, " << echo.ends->load() << " ends";
  EXPECT_GT(echo.starts.load(), 0);
  for (auto* dev : {&stable, churn[0].get(), churn[1].get()}) {
    SCOPED_TRACE(dev->name);
    EXPECT_TRUE(eventually([&] { return dev->sim->active_streams().empty(); }));
    EXPECT_TRUE(eventually(
        [&] { return dev->sim->count_received(msg::SUB) == dev->sim->count_received(msg::CANCEL_REQ); }));
  }
}

namespace {

// What one receiver of an entry got, read on a thread of its own until stopped: messages, its own
// lags, and the growth of what the hub says it lost before the receiver's channel.
struct Tally {
  explicit Tally(sh::HubSubscription s) : sub(std::move(s)) {
    thread = std::thread([this] {
      while (!stop.load()) {
        auto r = recv_for(sub.receiver, 200ms);
        if (r) {
          ++got;
        } else if (r.error().is_lagged()) {
          own += r.error().lagged;
        }
      }
    });
  }
  ~Tally() {
    stop.store(true);
    thread.join();
  }
  // Every message of the topic this receiver knows of: got, skipped itself, or lost before it.
  std::uint64_t accounted() const { return got.load() + own.load() + (sub.upstream.total() - sub.upstream_seen); }
  sh::HubSubscription sub;
  std::atomic<std::uint64_t> got{0}, own{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

// How a test handler reads its input and what it tells the hub of its topic's losses.
struct Handling {
  int copies = 1;  // messages sent for each input taken, at once
  std::size_t out_capacity = 4096;  // small: the forwarder of the handler's output falls behind it
  bool newest = false;   // takes the newest of what is queued, counting the others as lost
  bool trigger = false;  // takes its input as a trigger only, and counts nothing
};

// A handler that waits for `open` before it reads its input; `sent` counts its messages.
sh::VirtualTopicSpawnFn test_handler(std::shared_ptr<std::atomic<bool>> open, Handling h,
                                     std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  return [=](sh::SampleReceiver in, std::shared_ptr<tovi_sdk::params::SdkParamStore>, sh::DepParams,
             const tovi_core::rt::Handle& runtime) -> tovi_sdk::SdkResult<sh::SampleReceiver> {
    auto lost = sh::TopicLosses::of_started_topic(h.trigger ? sh::HandlerInput::Trigger : sh::HandlerInput::Messages);
    auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(h.out_capacity);
    runtime
        .spawn([](sh::SampleReceiver in, sh::SampleSender out, std::shared_ptr<std::atomic<bool>> open, Handling h,
                  sh::TopicLosses lost, std::shared_ptr<std::atomic<std::uint64_t>> sent) -> tovi_core::rt::Task<void> {
          while (!open->load()) co_await tovi_core::rt::sleep(1ms);
          for (;;) {
            auto r = co_await in.recv();
            if (!r) {
              if (r.error().is_lagged()) continue;
              co_return;
            }
            sh::RawSample sample = *r;
            std::uint64_t passed = 0;
            while (h.newest) {
              auto more = in.try_recv();
              if (more) {
                sample = *more;
                ++passed;
              } else if (!more.error().is_lagged()) {
                break;
              }
            }
            lost.add(passed);
            for (int i = 0; i < h.copies; ++i) {
              if (!out.send(sample)) co_return;
              sent->fetch_add(1);
            }
          }
        }(std::move(in), std::move(tx), open, h, std::move(lost), sent))
        .detach();
    return std::move(rx);
  };
}

}  // namespace

// A derived topic's receiver is told of every message of the topic it did not get: what it got,
// what it skipped itself and what the hub lost before its channel add up to what its handler made
// of the root stream's messages (a message the handler did not get, or passed over for a newer
// one, counts as one of its output). A handler that takes its input as a trigger only is told
// of none of its input's losses: its receivers account for what it sent. The root stream's own
// receiver, which joined first, tells what reached the root entry.
TEST(HubVirtual, WhatADerivedTopicLosesBeforeItsChannelIsCountedForItsReceivers) {
  struct Case {
    const char* what;
    bool gated;  // the handler waits until the whole burst was sent: it falls behind its input
    int inputs;
    Handling handling;
  };
  const Case cases[] = {
      {"the handler falls behind its input", true, 3000, {}},
      {"the forwarder falls behind the handler", false, 40, {.copies = 256, .out_capacity = 8}},
      {"the handler takes the newest of its queued input", true, 3000, {.newest = true}},
      {"a trigger-driven handler falls behind its input", true, 3000, {.trigger = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto open = std::make_shared<std::atomic<bool>>(!c.gated);
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    Bind bind(sh::kKindExample, "example", test_handler(open, c.handling, sent));
    auto hub = sh::SubscriptionHub::create();
    SimDevice dev(tovi_sim::HubProfile::Example, unique_name("ex-loss"));
    dev.register_on(*hub);
    auto root = std::make_unique<Tally>(hub->subscribe_real(dev.name, "test_sub", *dev.client).value());
    auto derived = std::make_unique<Tally>(hub->subscribe_virtual_untyped(dev.name, "example", *dev.client).value());
    const std::uint16_t stream = dev.only_stream();
    for (int i = 0; i < c.inputs; ++i) dev.sim->emit_stream(stream, std::vector<std::uint8_t>{0x01}, 0);
    // The root's receiver has what reached the root entry once its count stays for 300 ms.
    std::uint64_t last = 0;
    for (int i = 0; i < 60 && (last == 0 || root->accounted() != last); ++i) {
      last = root->accounted();
      std::this_thread::sleep_for(300ms);
    }
    ASSERT_GT(last, 0u);
    open->store(true);
    const auto expected = [&] {
      return c.handling.trigger ? sent->load() : root->accounted() * static_cast<std::uint64_t>(c.handling.copies);
    };
    // The handler has made all it will once what it sent stays for 300 ms.
    std::uint64_t made = 0;
    for (int i = 0; i < 60 && (made == 0 || sent->load() != made); ++i) {
      made = sent->load();
      std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(eventually([&] { return derived->accounted() >= expected(); }, 20s))
        << derived->accounted() << " of " << expected();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(derived->accounted(), expected()) << "got " << derived->got << ", skipped " << derived->own;
    EXPECT_LT(derived->got.load(), root->accounted() * static_cast<std::uint64_t>(c.handling.copies));
    if (c.handling.trigger) {
      EXPECT_EQ(derived->sub.upstream.total(), derived->sub.upstream_seen) << "an input loss was told";
    } else {
      EXPECT_GT(derived->sub.upstream.total() - derived->sub.upstream_seen, 0u) << "nothing was lost before the channel";
    }
    const auto derived_closed = derived->sub.closed, root_closed = root->sub.closed;
    derived.reset();
    root.reset();
    hub->release_subscription(dev.name, "example", derived_closed);
    hub->release_subscription(dev.name, "test_sub", root_closed);
  }
}
