// Real subscriptions and rate control against the simulated devices and the scripted driver.
#include "tovi_testing/start_together.hpp"

#include "subscription_hub_fixture.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/scripted_driver.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"

using namespace hub_test;
namespace msg = tovi_core::link::msg;

// Two threads subscribe to one topic at once. However the race falls, both must end up on one
// entry with a count of 2, and only the last release may set the flag and cancel the stream.
TEST(HubReal, RacingFirstSubscribersShareOneStreamAndOneCancel) {
  tovi_sim::LogCapture logs;
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("race"));
  dev.register_on(*hub);
  std::optional<sh::HubSubscription> a, b;
  tovi_testing::StartTogether go(2);
  std::thread t1([&] { go.arrive_and_wait(); a = hub->subscribe_real(dev.name, "imu_raw/palm", *dev.client).value(); });
  std::thread t2([&] { go.arrive_and_wait(); b = hub->subscribe_real(dev.name, "imu_raw/palm", *dev.client).value(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  // Compares the handles, not the values behind them: the same flag means that both subscriptions
  // belong to the same entry.
  EXPECT_EQ(a->closed, b->closed);
  auto e = real_entry(*hub, dev.name, "imu_raw/palm");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ref_count, 2u);
  // Both see the samples of the one stream.
  const auto id = dev.only_stream();
  dev.sim->emit_stream(id, tovi_sim::frame_header_payload(1), 0);
  EXPECT_TRUE(recv_for(a->receiver).ok());
  EXPECT_TRUE(recv_for(b->receiver).ok());
  EXPECT_TRUE(eventually([&] { return dev.sim->active_streams().size() == 1; }));

  // Takes the count from 2 to 1, so the shared flag stays false. The second release takes it to 0,
  // which sets the flag and removes the entry.
  hub->release_subscription(dev.name, "imu_raw/palm", a->closed);
  EXPECT_FALSE(a->closed->load());
  hub->release_subscription(dev.name, "imu_raw/palm", b->closed);
  EXPECT_TRUE(b->closed->load());
  EXPECT_FALSE(real_entry(*hub, dev.name, "imu_raw/palm"));
  EXPECT_TRUE(dev.sim->wait_received(msg::CANCEL_REQ, 1, 2s));
  EXPECT_TRUE(eventually([&] { return dev.sim->active_streams().empty(); }));
  // Counted only after the device has no live stream left, so that no cancel is still on its way
  // when the two numbers are compared.
  const auto subs = dev.sim->count_received(msg::SUB);
  const auto cancels = dev.sim->count_received(msg::CANCEL_REQ);
  EXPECT_EQ(subs, cancels);  // the race loser's stream is cancelled too (if it opened one)
  // One creation; the other joined it, at the first look or, when both missed it, after the race.
  EXPECT_EQ(logs.count_containing("Created subscription for 'imu_raw/palm' on device '" + dev.name + "'"), 1u);
  EXPECT_EQ(logs.count_containing("Reusing subscription for 'imu_raw/palm' on device '" + dev.name + "'"), 1u);
  // Zero when the joiner found the entry at its first look, one when both threads missed it.
  // Thread timing decides, so only the upper bound can be checked here; the next test forces the
  // second path.
  EXPECT_LE(logs.count_containing("(race resolved, stream_id="), 1u);
}

// Makes certain what the racing test leaves to chance, so exact counts can be expected: two
// attempts to create, one SUB, one created entry and one join after the race.
TEST(HubReal, ASubscriberArrivingDuringTheCreationJoinsItAfterTheRace) {
  tovi_sim::LogCapture logs;
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("race-slow"));
  dev.register_on(*hub);
  // The device answers 200 ms late, so the second subscriber looks while the first is still
  // creating: both miss the entry and both go to the client.
  dev.sim->faults([](auto& f) { f.delay = 200ms; });
  const std::string creating = "Creating new subscription for 'imu_raw/palm' on device '" + dev.name + "'";
  std::optional<sh::HubSubscription> a, b;
  std::thread t1([&] { a = hub->subscribe_real(dev.name, "imu_raw/palm", *dev.client).value(); });
  // The second thread starts only when this line shows that the first has missed the entry. The
  // 200 ms delay then leaves it time to look before the first creation is done.
  EXPECT_TRUE(eventually([&] { return logs.count_containing(creating) == 1; }));
  std::thread t2([&] { b = hub->subscribe_real(dev.name, "imu_raw/palm", *dev.client).value(); });
  t1.join();
  t2.join();
  // Cleared after both joins; an earlier reset could let the first creation finish before the
  // second lookup, and the race would not happen.
  dev.sim->faults([](auto& f) { f.delay = 0ms; });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(logs.count_containing(creating), 2u);
  EXPECT_EQ(dev.sim->count_received(msg::SUB), 1u);  // the client joins the stream in flight
  const auto id = dev.only_stream();
  EXPECT_EQ(a->stream_id, id);
  EXPECT_EQ(b->stream_id, id);
  EXPECT_EQ(a->closed, b->closed);
  auto e = real_entry(*hub, dev.name, "imu_raw/palm");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ref_count, 2u);
  // One of the two created the entry, the other joined it under the write lock.
  EXPECT_EQ(logs.count_containing("Created subscription for 'imu_raw/palm' on device '" + dev.name + "'"), 1u);
  EXPECT_EQ(logs.count_containing("Reusing subscription for 'imu_raw/palm' on device '" + dev.name +
                                  "' (race resolved, stream_id=" + std::to_string(id) + ")"),
            1u);
  EXPECT_EQ(logs.count_containing("(race resolved"), 1u);
  // Without the race suffix this text would also match a join at the first look. Still finding one
  // shows that the only join went through the race path.
  EXPECT_EQ(logs.count_containing("Reusing subscription for 'imu_raw/palm'"), 1u);
  dev.sim->emit_stream(id, tovi_sim::frame_header_payload(1), 0);
  EXPECT_TRUE(recv_for(a->receiver).ok());
  EXPECT_TRUE(recv_for(b->receiver).ok());

  hub->release_subscription(dev.name, "imu_raw/palm", a->closed);
  EXPECT_FALSE(b->closed->load());
  // An event that must not happen cannot be polled for, so a wrongly sent cancel gets 50 ms to
  // arrive before the count is read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dev.sim->count_received(msg::CANCEL_REQ), 0u);
  hub->release_subscription(dev.name, "imu_raw/palm", b->closed);
  EXPECT_TRUE(b->closed->load());
  EXPECT_TRUE(dev.sim->wait_received(msg::CANCEL_REQ, 1, 2s));
  EXPECT_TRUE(eventually([&] { return dev.sim->active_streams().empty(); }));
  // Read again once the stream is gone: the wait above is satisfied by the first cancel and would
  // not notice a second.
  EXPECT_EQ(dev.sim->count_received(msg::CANCEL_REQ), 1u);
}

// A closed flag stands for one life of an entry. A release that carries the flag of an earlier
// life must not lower the count of the entry now serving the topic, or a late release would cut
// off the next subscriber.
TEST(HubReal, SubscribeReleaseSubscribeGivesANewFlagAndOldReleasesDoNothing) {
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("flags"));
  dev.register_on(*hub);
  auto first = hub->subscribe_real(dev.name, "tactile", *dev.client).value();
  hub->release_subscription(dev.name, "tactile", first.closed);
  EXPECT_TRUE(first.closed->load());
  auto second = hub->subscribe_real(dev.name, "tactile", *dev.client).value();
  // The first subscription still holds its flag here, so the new entry cannot be given the same
  // one by reuse of its memory.
  EXPECT_NE(first.closed, second.closed);
  hub->release_subscription(dev.name, "tactile", first.closed);  // the old flag: nothing
  ASSERT_TRUE(real_entry(*hub, dev.name, "tactile"));
  EXPECT_EQ(real_entry(*hub, dev.name, "tactile")->ref_count, 1u);
  // A path the device does not have is refused, and the attempt must leave no entry behind: the
  // list is empty once the second subscription is released.
  auto bad = hub->subscribe_real(dev.name, "nope", *dev.client);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), tovi_sdk::SdkError::path_not_found("nope"));
  hub->release_subscription(dev.name, "tactile", second.closed);
  EXPECT_TRUE(hub->real_entries().empty());
}

TEST(HubReal, ForwarderCountsSequencesAndKeepsGoingWithoutReceivers) {
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("seq"));
  dev.register_on(*hub);
  auto sub = hub->subscribe_real(dev.name, "emf_raw_data", *dev.client).value();
  const auto id = dev.only_stream();
  // Traced: 1 and 2 are in order; 4 skips 3 and counts a gap; the second 4 is a duplicate; 3 comes
  // late, counts as reordered and takes the gap back; 5 follows the highest number seen, 4, so it
  // opens no new gap.
  for (std::uint32_t s : {1u, 2u, 4u, 4u, 3u, 5u}) dev.sim->emit_stream(id, tovi_sim::frame_header_payload(s), 0);
  // All six must come through before the counters are read. It also shows that the duplicate and
  // the late sample are delivered, not dropped.
  for (int i = 0; i < 6; ++i) {
    auto r = recv_for(sub.receiver);
    ASSERT_TRUE(r.ok());
  }
  auto stats = sh::find_stream_stats(dev.name, "emf_raw_data");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->received.load(), 6u);
  EXPECT_EQ(stats->gaps.load(), 0u);  // one gap (2 -> 4), taken back by the reorder (3)
  EXPECT_EQ(stats->duplicates.load(), 1u);
  EXPECT_EQ(stats->reordered.load(), 1u);
  // Without a receiver on the hub channel the forwarder still counts.
  sub.receiver = sh::SampleReceiver();
  dev.sim->emit_stream(id, tovi_sim::frame_header_payload(6), 0);
  // No receiver is left to wait on, so the seventh sample can be seen only in the counter, which
  // is polled.
  EXPECT_TRUE(eventually([&] { return stats->received.load() == 7; }));
  hub->release_subscription(dev.name, "emf_raw_data", sub.closed);
}

// The scripted driver can end one stream from the device side, without a release or an unregister.
// The hub must then close that entry by itself and leave the device's other stream alone.
TEST(HubReal, AStreamThatEndsClosesItsEntryAndTheNextSubscribeOpensANewOne) {
  auto hub = sh::SubscriptionHub::create();
  auto drv = std::make_shared<tovi_sim::ScriptedDriver>(std::vector<std::string>{"test_sub", "other"});
  auto client = tovi_sim::ScriptedDriver::client(drv, "scripted");
  const auto name = unique_name("scripted");
  hub->register_device(name, sh::kKindExample, tovi_sdk::params::SdkParamStore::new_empty(name, 0xFE, std::nullopt));
  hub->set_device(name, client);
  auto sub = hub->subscribe_real(name, "test_sub", client).value();
  auto other = hub->subscribe_real(name, "other", client).value();
  ASSERT_TRUE(drv->emit("test_sub", {1}));
  drv->end_stream("test_sub");
  EXPECT_TRUE(recv_for(sub.receiver).ok());  // drains what was sent
  auto end = recv_for(sub.receiver);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().is_closed());
  // Read without polling: by the time a receiver sees the channel closed, the flag must already be
  // set, so that a subscriber who reacts to the end at once does not join the dead entry.
  EXPECT_TRUE(sub.closed->load());
  EXPECT_FALSE(other.closed->load());  // the other stream goes on
  auto again = hub->subscribe_real(name, "test_sub", client).value();
  EXPECT_NE(again.closed, sub.closed);
  // The ended entry was never released, yet the new subscribe reached the driver a second time
  // instead of reusing it.
  EXPECT_EQ(drv->subscribes("test_sub"), 2u);
  ASSERT_TRUE(drv->emit("test_sub", {2}));
  EXPECT_TRUE(recv_for(again.receiver).ok());
  hub->release_subscription(name, "test_sub", sub.closed);  // the ended entry's flag: nothing
  EXPECT_EQ(real_entry(*hub, name, "test_sub")->ref_count, 1u);
  hub->release_subscription(name, "test_sub", again.closed);
  hub->release_subscription(name, "other", other.closed);
  // One cancel for each of the three streams opened, test_sub twice and other once; the stream
  // that ended by itself is counted too.
  EXPECT_TRUE(eventually([&] { return drv->cancels() == 3; }));
}

// Unregistering closes the channel behind the samples already queued: the subscriber still reads
// both, and only then sees the end.
TEST(HubReal, UnregisterDrainsRealSubscribersThenClosesAndRetiresTheGeneration) {
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("unreg"));
  dev.register_on(*hub);
  const auto gen = hub->registration_generation(dev.name);
  auto sub = hub->subscribe_real(dev.name, "imu_raw/thumb", *dev.client).value();
  // The entry carries the number of the registration it was made under, which tells it apart from
  // entries made after the same name is registered again.
  EXPECT_EQ(real_entry(*hub, dev.name, "imu_raw/thumb")->generation, gen);
  const auto id = dev.only_stream();
  dev.sim->emit_stream(id, tovi_sim::frame_header_payload(1), 0);
  dev.sim->emit_stream(id, tovi_sim::frame_header_payload(2), 0);
  // Both samples must be in the hub channel before the device is unregistered. One still on its
  // way could miss the channel, and the two receives below would not both succeed.
  ASSERT_TRUE(eventually([&] { return sub.receiver.len() == 2; }));
  hub->unregister_device(dev.name);
  EXPECT_TRUE(recv_for(sub.receiver).ok());
  EXPECT_TRUE(recv_for(sub.receiver).ok());
  auto end = recv_for(sub.receiver);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().is_closed());
  EXPECT_TRUE(hub->real_entries().empty());
  // The subscription is never released here; unregistering alone has to cancel the device's
  // stream.
  EXPECT_TRUE(dev.sim->wait_received(msg::CANCEL_REQ, 1, 2s));
  // No device, no creation; a new registration starts afresh.
  auto gone = hub->subscribe_real(dev.name, "imu_raw/thumb", *dev.client);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "Internal error: Device '" + dev.name + "' not registered");
  dev.register_on(*hub);
  // The number must grow, not start over, so that nothing left from the old registration matches
  // the new one. The exact step is not fixed.
  EXPECT_GT(hub->registration_generation(dev.name), gen);
}

// Many receivers of one topic: beyond the first 32 they read relay channels, and every receiver
// still sees every sample in order, and the channel's end once the device is unregistered.
TEST(HubReal, ManyReceiversOfOneTopicEachSeeEverySampleAndTheEnd) {
  auto hub = sh::SubscriptionHub::create();
  SimDevice dev(tovi_sim::HubProfile::Glove, unique_name("many"));
  dev.register_on(*hub);
  // With 32 receivers reading directly, the other 68 of the 100 go through relays, so both paths
  // are covered.
  constexpr std::size_t kReceivers = 100;
  std::vector<sh::HubSubscription> subs;
  for (std::size_t i = 0; i < kReceivers; ++i) subs.push_back(hub->subscribe_real(dev.name, "imu_raw/palm", *dev.client).value());
  auto e = real_entry(*hub, dev.name, "imu_raw/palm");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ref_count, kReceivers);
  EXPECT_EQ(e->receivers, kReceivers);  // relays not counted
  const auto id = dev.only_stream();
  // All three are sent before anyone reads, so they have to wait in the channels until the last
  // receiver gets its turn.
  for (std::uint8_t n = 1; n <= 3; ++n) dev.sim->emit_stream(id, tovi_sim::frame_header_payload(n), 0);
  std::vector<std::vector<std::uint8_t>> first;
  for (std::size_t i = 0; i < kReceivers; ++i) {
    for (std::size_t n = 0; n < 3; ++n) {
      auto r = recv_for(subs[i].receiver);
      ASSERT_TRUE(r.ok()) << "receiver " << i << ", sample " << n;
      // Receiver 0 runs first and its bytes become the reference. The other 99 are compared by
      // position, so a lost, repeated or swapped sample shows up.
      if (i == 0) first.push_back(**r);
      else EXPECT_EQ(**r, first[n]) << "receiver " << i << ", sample " << n;
    }
    EXPECT_EQ(subs[i].upstream.total(), 0u);
  }
  hub->unregister_device(dev.name);
  for (std::size_t i = 0; i < kReceivers; ++i) {
    auto end = recv_for(subs[i].receiver);
    ASSERT_FALSE(end.ok()) << "receiver " << i;
    EXPECT_TRUE(end.error().is_closed()) << "receiver " << i;
  }
  EXPECT_TRUE(hub->real_entries().empty());
}

// For a device that is not registered, the setters only warn and return, the routing lookup gives
// an error and logs it, and unregistering logs no removal.
TEST(HubReal, RegistrationSettersAndLookups) {
  tovi_sim::LogCapture logs;
  auto hub = sh::SubscriptionHub::create();
  hub->set_real_topics("ghost", {"a"});
  hub->set_real_resources("ghost", {"a"});
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::subscription_hub: set_real_topics: device 'ghost' not registered"));
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::subscription_hub: set_real_resources: device 'ghost' not registered"));
  auto r = hub->lookup_device_routing("ghost");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: Device 'ghost' not registered");
  EXPECT_EQ(logs.count_containing("device routing lookup: device 'ghost' not registered"), 1u);
  auto store = tovi_sdk::params::SdkParamStore::new_empty("g", 1, std::nullopt);
  // The byte 0xFF is not valid UTF-8. The name is a key byte for byte, while the log shows U+FFFD
  // in its place, written EF BF BD in UTF-8.
  const std::string odd("bad\xff name", 9);
  hub->register_device(odd, 1, store);
  EXPECT_EQ(hub->device_handle(odd), store);
  EXPECT_EQ(hub->lookup_device_routing(odd).value(), 1);
  // The same name without the bad byte is a different key, so the hub must not drop the byte when
  // it stores or compares names.
  EXPECT_FALSE(hub->device_handle("bad name"));
  hub->unregister_device(odd);
  EXPECT_TRUE(logs.contains("unregister_device: device 'bad\xEF\xBF\xBD name' removed from hub"));
  hub->unregister_device("never");
  EXPECT_FALSE(logs.contains("device 'never' removed"));
}

// Each case uses one string both as device name and as topic, so both halves of the key meet the
// same odd bytes. Lookups must take the raw bytes; the replaced form belongs in text only.
TEST(HubReal, OddDeviceAndTopicNamesAreKeysAsGivenAndLoggedLossy) {
  // The two strings are equal when the name is valid UTF-8; the checks that the shown form finds
  // nothing run only when they differ.
  struct Case {
    const char* label;
    std::string raw;    // the name as given
    std::string shown;  // how log lines show it
  };
  // At 300 bytes, a log line that cut long names short would no longer match the expected text.
  const std::string long_name(300, 'n');
  const std::string long_bad = std::string(299, 'b') + "\xff";
  // In the truncated case, E2 82 begins a three-byte sequence that lacks its last byte. The two
  // bytes are replaced together, so one U+FFFD is expected, not two.
  const std::vector<Case> cases{
      {"empty", "", ""},
      {"long", long_name, long_name},
      {"invalid byte", std::string("bad\xff name", 9), "bad\xEF\xBF\xBD name"},
      {"truncated sequence", "tip\xe2\x82", "tip\xEF\xBF\xBD"},
      {"long and invalid", long_bad, std::string(299, 'b') + "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new capture and a new hub for each case keep the expected log counts at one and stop
    // entries from carrying over.
    tovi_sim::LogCapture logs;
    auto hub = sh::SubscriptionHub::create();
    // The driver offers the raw string as a topic of its own, so even the empty name is a path
    // that can be subscribed to.
    auto drv = std::make_shared<tovi_sim::ScriptedDriver>(std::vector<std::string>{c.raw, "plain"});
    auto client = tovi_sim::ScriptedDriver::client(drv, "odd");
    auto store = tovi_sdk::params::SdkParamStore::new_empty("odd", 0xFE, std::nullopt);
    hub->register_device(c.raw, sh::kKindExample, store);
    hub->set_device(c.raw, client);
    EXPECT_EQ(hub->device_handle(c.raw), store);
    EXPECT_EQ(hub->lookup_device_routing(c.raw).value(), sh::kKindExample);

    // An odd device with a plain topic, and an odd topic on it, twice.
    auto plain = hub->subscribe_real(c.raw, "plain", client);
    ASSERT_TRUE(plain) << plain.error().to_string();
    auto first = hub->subscribe_real(c.raw, c.raw, client);
    ASSERT_TRUE(first) << first.error().to_string();
    auto second = hub->subscribe_real(c.raw, c.raw, client);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(first->closed, second->closed);
    auto e = real_entry(*hub, c.raw, c.raw);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ref_count, 2u);
    EXPECT_EQ(drv->subscribes(c.raw), 1u);
    EXPECT_TRUE(sh::find_stream_stats(c.raw, c.raw));
    ASSERT_TRUE(drv->emit(c.raw, {7}));
    auto got = recv_for(second->receiver);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((**got)[0], 7);

    // The shown form is another name: it finds nothing.
    if (c.shown != c.raw) {
      EXPECT_FALSE(hub->device_handle(c.shown));
      EXPECT_FALSE(real_entry(*hub, c.shown, c.shown));
      // One half of the key is wrong at a time: first the device, though the topic plain exists,
      // then the topic on the registered device. The two errors differ, and each quotes the name
      // it was given.
      auto other = hub->subscribe_real(c.shown, "plain", client);
      ASSERT_FALSE(other);
      EXPECT_EQ(other.error().to_string(), "Internal error: Device '" + c.shown + "' not registered");
      auto unknown = hub->subscribe_real(c.raw, c.shown, client);
      ASSERT_FALSE(unknown);
      EXPECT_EQ(unknown.error(), tovi_sdk::SdkError::path_not_found(c.shown));
    }

    EXPECT_EQ(logs.count_containing("Created subscription for 'plain' on device '" + c.shown + "' (stream_id="), 1u);
    EXPECT_EQ(logs.count_containing("Created subscription for '" + c.shown + "' on device '" + c.shown +
                                    "' (stream_id="),
              1u);
    EXPECT_EQ(logs.count_containing("Reusing subscription for '" + c.shown + "' on device '" + c.shown +
                                    "' (stream_id=" + std::to_string(first->stream_id) + ", ref_count=2)"),
              1u);
    hub->release_subscription(c.raw, "plain", plain->closed);
    // Both handles carry the same flag, so this lowers the count from 2 to 1 and the flag stays
    // false until the second release.
    hub->release_subscription(c.raw, c.raw, first->closed);
    EXPECT_FALSE(first->closed->load());
    hub->release_subscription(c.raw, c.raw, second->closed);
    EXPECT_TRUE(second->closed->load());
    EXPECT_TRUE(hub->real_entries().empty());
    // Three subscriptions but two cancels, because the two on the odd topic shared one stream.
    EXPECT_TRUE(eventually([&] { return drv->cancels() == 2; }));
    hub->unregister_device(c.raw);
    EXPECT_FALSE(hub->device_handle(c.raw));
    EXPECT_TRUE(logs.contains("unregister_device: device '" + c.shown + "' removed from hub"));
    // Valid UTF-8 passes through the lossy conversion unchanged, so equality shows that no raw bad
    // byte reached a log line.
    for (const auto& line : logs.lines()) EXPECT_EQ(tovi_core::text::from_utf8_lossy(line), line);
  }
}

// A rate asked for on joint_states acts on its root, realtime_stream: the override and the
// decimation are both read back there.
TEST(HubRate, JointStatesGrantedBelowTheRequestSetsOverrideAndDecimationOfTheRoot) {
  auto hub = sh::SubscriptionHub::create();
  // The stream has a native rate of 1000 and the simulator grants 250, so the request for 300
  // below comes back lower than asked.
  SimDevice dev(tovi_sim::HubProfile::Hand2, unique_name("rate"), {{"realtime_stream", 1000}}, 250);
  dev.register_on(*hub);
  // Without a subscription there is no open stream to change, so the same call that succeeds later
  // fails here.
  auto closed = hub->set_stream_rate(dev.name, "joint_states", 300);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), tovi_sdk::SdkError::stream_closed());
  auto sub = hub->subscribe_real(dev.name, "realtime_stream", *dev.client).value();
  auto applied = hub->set_stream_rate(dev.name, "joint_states", 300);
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(*applied, 250);
  EXPECT_EQ(hub->current_stream_rate(dev.name, "realtime_stream").value(), 250);
  // Three fits the requested 300, as 1000 / 300 is 3.33; the granted 250 would give 4.
  EXPECT_EQ(sh::find_stream_stats(dev.name, "realtime_stream")->decimation(), 3);
  // A rate of 0 lifts the override: the current rate becomes empty and the decimation goes back to
  // 1.
  ASSERT_TRUE(hub->set_stream_rate(dev.name, "joint_states", 0));
  EXPECT_EQ(hub->current_stream_rate(dev.name, "realtime_stream").value(), std::nullopt);
  EXPECT_EQ(sh::find_stream_stats(dev.name, "realtime_stream")->decimation(), 1);
  hub->release_subscription(dev.name, "realtime_stream", sub.closed);
}

// The hub is set up step by step, so that each set_stream_rate call gets past the checks before it
// and stops at the next one. The order of the calls and registrations is therefore part of the
// test.
TEST(HubRate, ErrorsInTableOrder) {
  auto hub = sh::SubscriptionHub::create();
  SimDevice glove(tovi_sim::HubProfile::Glove, unique_name("rate-err"), {{"imu_raw/palm", 100}});
  auto text = [&](const std::string& d, const std::string& t) { return hub->set_stream_rate(d, t, 50).error().to_string(); };
  // No device of this name is registered, yet the error speaks of the topic: global topics are
  // refused before the device is looked up.
  EXPECT_EQ(text("__global__", "tf"), "Unsupported operation: global topic 'tf' does not support rate control");
  EXPECT_EQ(text(glove.name, "tactile"), "Internal error: Device '" + glove.name + "' not registered");
  // Registers the name without set_device, so the hub knows the device but has no client for it.
  hub->register_device(glove.name, 1, tovi_sdk::params::SdkParamStore::new_empty("x", 1, std::nullopt));
  // The client is still absent here, so this refusal must come before the check that reports
  // device_not_found on the next call.
  EXPECT_EQ(text(glove.name, "realtime_stream"), "Unsupported operation: 'realtime_stream' is not a rate-control entry point");
  EXPECT_EQ(hub->set_stream_rate(glove.name, "tactile", 50).error(), tovi_sdk::SdkError::device_not_found());
  glove.register_on(*hub);
  // Only imu_raw/palm was given a native rate above, so tactile is refused here, while
  // imu_raw/palm gets as far as the check for an open stream.
  EXPECT_EQ(text(glove.name, "tactile"),
            "Unsupported operation: device '" + glove.name + "' cannot change the rate of 'tactile'");
  EXPECT_EQ(hub->set_stream_rate(glove.name, "imu_raw/palm", 50).error(), tovi_sdk::SdkError::stream_closed());
  EXPECT_EQ(hub->current_stream_rate(glove.name, "emf_poses").error().to_string(),
            "Unsupported operation: 'emf_poses' is a virtual topic; current rate is stored on its real device stream");
  EXPECT_EQ(hub->current_stream_rate(glove.name, "hand_side").error().to_string(),
            "Unsupported operation: 'hand_side' is not a subscribable real device stream");
  EXPECT_EQ(hub->current_stream_rate(glove.name, "zzz").error(), tovi_sdk::SdkError::path_not_found("zzz"));
  // A real stream without an override reads as empty, not as an error, even though nobody has
  // subscribed to it.
  EXPECT_EQ(hub->current_stream_rate(glove.name, "emf_raw_data").value(), std::nullopt);
  // Neither the device nor the topic exists; the device error wins.
  EXPECT_EQ(hub->current_stream_rate("nobody", "x").error(), tovi_sdk::SdkError::device_not_found());
}
