// The first-generation hand through the SDK manager: connected by its USB address or serial
// number over the simulated hand and glove drivers, listed by the aggregate scan, and refused
// with the driver's texts.
#include "devices_hand_fixture.hpp"
#include "manager_fixture.hpp"
#include "tovi_sdk/devices/tovi_hand/composite.hpp"
#include "tovi_sim/glove_cdc_driver.hpp"
#include "tovi_sim/hand_driver.hpp"

namespace mgr_test {
namespace {

using tovi_sdk::manager::ByAddress;
using tovi_sdk::manager::BySerial;
using tovi_sdk::manager::CppNativeTarget;
using tovi_sdk::manager::kAllDeviceTypes;

// The scans see the native road alone: no link discovery, and no Zenoh scan, which would also
// list the Zenoh devices of other programs on this machine (tests running beside this one).
void native_discovery_only() {
  // These settings are given to the process-wide manager and are not put back afterwards. A test
  // whose result depends on what a scan finds should set its own before scanning.
  tovi_client::discovery::DiscoverySettings off;
  off.usb = false;
  off.udp = false;
  off.zenoh = false;
  SdkManager::global().set_discovery_settings(off);
}

// The fixture keeps the simulated devices, so a test can change them or read their counters while
// the manager talks to them through the installed drivers. Drivers are shared by the whole
// process, as the manager is, so one test's drivers must be gone before the next begins.
struct NativeHandTest : ::testing::Test {
  tovi_testing::TempHome home;
  std::shared_ptr<tovi_sim::SimHand> hand;
  std::shared_ptr<tovi_sim::SimGlove> glove;
  std::vector<ToviDevice> connected;

  void SetUp() override {
    // The handler threads of an earlier test end within a cycle of its disconnect.
    ASSERT_TRUE(eventually([] { return hand_fixture::threads_named("tovi_hand_") == 0; }, std::chrono::seconds(2)));
  }
  // Passing no glove options installs no glove driver and leaves glove null, so such tests must
  // not dereference it. A further call within one test replaces hand, which the loop over bad
  // handedness values relies on.
  void install(tovi_sim::SimHand::Options ho, std::optional<tovi_sim::SimGlove::Options> go) {
    hand = std::make_shared<tovi_sim::SimHand>(ho);
    tovi_sim::SimHandDriver::install({hand});
    if (go) {
      glove = std::make_shared<tovi_sim::SimGlove>(*go);
      tovi_sim::SimGloveDriver::install({glove});
    }
  }
  // A hand and a glove of the given sides (1 left, 0 right) under fresh serials.
  void install_pair(std::uint8_t hand_side, std::uint8_t glove_side) {
    tovi_sim::SimHand::Options ho;
    ho.serial = unique("HAND");
    ho.handedness = hand_side;
    tovi_sim::SimGlove::Options go;
    go.serial = unique("GLOVE");
    go.handedness = glove_side;
    install(ho, go);
  }
  // The serial follows the "usb:0483:2000:" prefix and picks the hand. A successful device is also
  // kept in connected, so it is ended even if the test stops at a failed ASSERT.
  tovi_sdk::SdkResult<ToviDevice> connect_usb(const std::string& name) {
    auto r = SdkManager::global().connect(ByAddress{"usb:0483:2000:" + hand->options().serial}, name, quick_options());
    if (r) connected.push_back(*r);
    return r;
  }
  // Devices are disconnected while their drivers are still installed, and the drivers are taken
  // away afterwards. The test that expects no driver depends on this removal.
  void TearDown() override {
    for (auto& d : connected) (void)d.disconnect();
    connected.clear();
    tovi_sim::SimHandDriver::uninstall();
    tovi_sim::SimGloveDriver::uninstall();
  }
};

// No install call comes first, on purpose. A missing driver is an error for a connect, which needs
// the hand, but for the scan it just means that there is nothing to list: success with an empty
// result.
TEST_F(NativeHandTest, WithoutADriverTheConnectFailsWithTheDriverText) {
  EventLog events;
  auto r = SdkManager::global().connect(ByAddress{"usb:0483:2000:X"}, unique("nat"), quick_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkErrorKind::Internal);
  EXPECT_EQ(r.error().to_string(),
            "Internal error: hand open: feature unsupported by current firmware or platform: ToviHand USB driver is "
            "not included in this build");
  EXPECT_EQ(events.count("error.handshake_fail"), 1u);
  auto listed = SdkManager::global().scan_cpp_native();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(NativeHandTest, AConnectedHandIsKindThreeAndItsRequestsReachTheHand) {
  // Both sides are 1, left, so the glove matches the hand and is paired; the log line and the side
  // in the connection context below follow from this.
  install_pair(1, 1);
  const auto& ho = hand->options();
  const auto& go = glove->options();
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  const std::string name = unique("nat");
  auto r = connect_usb(name);
  ASSERT_TRUE(r) << r.error().to_string();

  EXPECT_EQ(r->device_type(), tovi_sdk::device::kKindHand);
  EXPECT_TRUE(r->client().is_cpp_native());
  EXPECT_EQ(r->serial_number(), ho.serial);
  // The composite is kept in its own variable because it is asked again after the disconnect, to
  // see that its connection really ends.
  auto composite = r->as_hand_composite();
  ASSERT_TRUE(composite);
  EXPECT_TRUE(composite->is_tactile_present());
  EXPECT_TRUE(logs.contains("INFO tovi_sdk::manager: tactile glove paired (handedness left, sn " + go.serial + ")"));

  // The device's GET goes through the composite to the hand's object dictionary.
  const auto before = hand->requests();
  auto side = r->get("handedness");
  ASSERT_TRUE(side) << side.error().to_string();
  EXPECT_EQ(*side, (std::vector<std::uint8_t>{1}));
  EXPECT_GT(hand->requests(), before);

  auto found = SdkManager::global().find_device(name);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->same_device(*r));
  auto ctx = tovi_sdk::manager::connection_context(ho.serial);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->device_type, 3);
  EXPECT_EQ(ctx->device_side, "left");

  ASSERT_TRUE(r->disconnect());
  connected.clear();
  EXPECT_FALSE(SdkManager::global().find_device(name));
  // The composite may need a moment to go down after the disconnect has returned, so its state is
  // polled and not read once.
  EXPECT_TRUE(eventually([&] { return !composite->is_connected(); }, std::chrono::seconds(2)));
}

TEST_F(NativeHandTest, AHandWithoutAGloveOfItsSideRegistersWithoutTactile) {
  // The hand is right (0) and the glove left (1). A glove of the other side must be left alone,
  // and its presence must not make the connect fail: the hand is registered without tactile data.
  install_pair(0, 1);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  auto r = connect_usb(unique("nat"));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->as_hand_composite());
  EXPECT_FALSE(r->as_hand_composite()->is_tactile_present());
  EXPECT_TRUE(logs.contains(
      "INFO tovi_sdk::manager: no tactile glove matching handedness right on bus \xe2\x80\x94 hand will register without "
      "tactile"));
  EXPECT_EQ(tovi_sdk::manager::connection_context(hand->options().serial)->device_side, "right");
}

TEST_F(NativeHandTest, TheNativeTargetOpensTheFirstHandAndPairsOnlyWhenAsked) {
  tovi_sim::SimHand::Options ho;
  ho.serial = unique("HANDF");
  tovi_sim::SimGlove::Options go;
  go.serial = unique("GLOVEF");
  install(ho, go);
  auto attach = quick_options();
  attach.attach_only = true;
  // The target asks for no particular hand and does ask for a glove, yet attach-only refuses it.
  // The check on claimed() shows that the refusal came before the hand was opened.
  auto refused = SdkManager::global().connect(CppNativeTarget{std::nullopt, true}, unique("nat"), attach);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Unsupported operation: attach-only connections are unavailable for native USB targets");
  EXPECT_FALSE(hand->claimed());

  // A matching glove is present, but the second field is false, so it must not be paired. The bare
  // address further down uses the same hand and glove and does pair them.
  auto r = SdkManager::global().connect(CppNativeTarget{std::nullopt, false}, unique("nat"), quick_options());
  ASSERT_TRUE(r) << r.error().to_string();
  connected.push_back(*r);
  EXPECT_EQ(r->serial_number(), ho.serial);
  ASSERT_TRUE(r->as_hand_composite());
  EXPECT_FALSE(r->as_hand_composite()->is_tactile_present());
  (void)r->disconnect();
  // There is just one simulated hand, so this connection has to be over before the next connect
  // can open it.
  connected.clear();

  // The bare prefix names no hand: the first one is opened, and the glove of its side pairs.
  auto bare = SdkManager::global().connect(ByAddress{"usb:0483:2000:"}, unique("nat"), quick_options());
  ASSERT_TRUE(bare) << bare.error().to_string();
  connected.push_back(*bare);
  EXPECT_EQ(bare->serial_number(), ho.serial);
  EXPECT_TRUE(bare->as_hand_composite()->is_tactile_present());
}

// Drivers whose bus listing fails (the USB stack refusing the enumeration).
struct FailingHandList final : tovi_sdk::devices::tovi_hand::HandUsbDriver {
  // Only the listing fails here, while open is passed on to the simulated driver. That separates
  // two needs: scanning needs the listing, but a hand whose serial is known can still be opened.
  tovi_sdk::devices::tovi_hand::DriverResult<std::vector<tovi_sdk::devices::tovi_hand::HandDeviceInfo>> list_devices()
      override {
    return tovi_core::make_err(tovi_sdk::devices::tovi_hand::HandDriverError::usb_io("enumeration refused"));
  }
  tovi_sdk::devices::tovi_hand::DriverResult<std::unique_ptr<tovi_sdk::devices::tovi_hand::HandSession>> open(
      const std::optional<std::string>& path) override {
    return sim->open(path);
  }
  std::shared_ptr<tovi_sim::SimHandDriver> sim;
};
struct FailingGloveList final : tovi_sdk::devices::tovi_hand::TactileCdcDriver {
  tovi_sdk::devices::tovi_hand::DriverResult<std::vector<tovi_sdk::devices::tovi_hand::TactileGloveInfo>> list_gloves()
      override {
    return tovi_core::make_err(tovi_sdk::devices::tovi_hand::HandDriverError::usb_io("no access to the bus"));
  }
  tovi_sdk::devices::tovi_hand::DriverResult<std::unique_ptr<tovi_sdk::devices::tovi_hand::TactileSession>> open(
      const tovi_sdk::devices::tovi_hand::TactileGloveInfo&) override {
    return tovi_core::make_err(tovi_sdk::devices::tovi_hand::HandDriverError::usb_io("not listed"));
  }
};

// A failed listing has three effects: the native scan returns the error, the aggregate scan turns
// it into a warning and goes on, and a connect by serial still works. The failing glove listing
// costs the hand its tactile part and nothing more.
TEST_F(NativeHandTest, FailingListingsLeaveTheScanAndTheHandWithoutThem) {
  tovi_sim::SimHand::Options ho;
  ho.serial = unique("HANDE");
  install(ho, std::nullopt);
  auto hands = std::make_shared<FailingHandList>();
  // The wrapped driver holds the same hand that install() made, so the connect below reaches it
  // although it is in no listing.
  hands->sim = std::make_shared<tovi_sim::SimHandDriver>(std::vector<std::shared_ptr<tovi_sim::SimHand>>{hand});
  tovi_sdk::devices::tovi_hand::install_hand_driver(hands);
  tovi_sdk::devices::tovi_hand::install_tactile_driver(std::make_shared<FailingGloveList>());
  auto& m = SdkManager::global();
  native_discovery_only();
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);

  auto native = m.scan_cpp_native();
  ASSERT_FALSE(native);
  // The text is built once because it is expected twice: as the native scan's own error, and after
  // the prefix of the aggregate scan's warning.
  const std::string listing = "Internal error: tovi_hand::list_devices: " +
                              tovi_sdk::devices::tovi_hand::HandDriverError::usb_io("enumeration refused").to_string();
  EXPECT_EQ(native.error().to_string(), listing);
  auto all = m.scan(kAllDeviceTypes);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::manager: scan_cpp_native failed during aggregate scan: " + listing));

  auto r = m.connect(ByAddress{"usb:0483:2000:" + ho.serial}, unique("nat"), quick_options());
  ASSERT_TRUE(r) << r.error().to_string();
  connected.push_back(*r);
  EXPECT_FALSE(r->as_hand_composite()->is_tactile_present());
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::manager: tactile scan failed: " +
                            tovi_sdk::devices::tovi_hand::HandDriverError::usb_io("no access to the bus").to_string() +
                            " \xe2\x80\x94 hand will register without tactile"));
}

TEST_F(NativeHandTest, BadHandednessFailsAndRegistersNothing) {
  struct Case {
    std::uint8_t value;
    bool unanswered;
    const char* prefix;
  };
  // The first hand answers with 5, which is no side; the second holds the valid value 1 but does
  // not answer. So the second failure can come only from the read, and its prefix must differ from
  // that of the first.
  const Case cases[] = {
      {5, false, "Internal error: invalid handedness from device: 5"},
      {1, true, "Internal error: handedness read: "},
  };
  for (const auto& c : cases) {
    tovi_sim::SimHand::Options ho;
    ho.serial = unique("HANDX");
    install(ho, std::nullopt);
    hand->set_object({0x5090, 0x00}, tovi_sdk::devices::tovi_hand::SdoValue::u8(c.value));
    if (c.unanswered) hand->set_unanswered({0x5090, 0x00});
    const std::string name = unique("nat");
    auto r = SdkManager::global().connect(ByAddress{"usb:0483:2000:" + ho.serial}, name, quick_options());
    ASSERT_FALSE(r) << c.prefix;
    // rfind with position 0 can match only at the start, so this compares the prefix and leaves
    // the driver's own wording after "handedness read: " open.
    EXPECT_EQ(r.error().to_string().rfind(c.prefix, 0), 0u) << r.error().to_string();
    EXPECT_FALSE(SdkManager::global().find_device(name));
    // The hand was already opened when its side was asked for, so the failed connect has to give
    // it back. The release is polled because it may follow shortly after the error.
    EXPECT_TRUE(eventually([&] { return !hand->claimed(); }, std::chrono::seconds(3))) << c.prefix;
  }
}

TEST_F(NativeHandTest, TheScanListsTheHandAndItsSerialConnectsThroughTheNativeRoad) {
  tovi_sim::SimHand::Options ho;
  ho.serial = unique("HANDS");
  install(ho, std::nullopt);
  auto& m = SdkManager::global();
  native_discovery_only();
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  auto listed = m.scan(kAllDeviceTypes);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  const auto& d = listed->front();
  EXPECT_EQ(d.address, "usb:0483:2000:" + ho.serial);
  EXPECT_EQ(d.serial_number, ho.serial);
  EXPECT_EQ(d.kind, tovi_client::TransportKind::Usb);
  EXPECT_EQ(d.device_type, 3);
  // The hands and gloves here have side 0 or 1; the scan reports 2, which is neither. Code that
  // needs the side has to connect and cannot take it from the listing.
  EXPECT_EQ(d.handedness, 2);
  EXPECT_TRUE(logs.contains("INFO tovi_sdk::manager: scan complete: 1 device(s) total (Usb: 1)"));
  // The hand is of type 3, so a scan for type 2 leaves it out. The cache checked next must still
  // hold it: a narrower scan does not throw away what an earlier one found.
  EXPECT_EQ(m.scan(2)->size(), 0u);
  EXPECT_EQ(m.scan_cache().size(), 1u);

  // Attach-only cannot reach a USB hand; the plain connect opens it.
  auto attach = quick_options();
  attach.attach_only = true;
  auto refused = m.connect(BySerial{ho.serial}, unique("nat"), attach);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Unsupported operation: attach-only connections require an existing shared Zenoh session");
  auto r = m.connect(BySerial{ho.serial}, unique("nat"), quick_options());
  ASSERT_TRUE(r) << r.error().to_string();
  connected.push_back(*r);
  EXPECT_TRUE(r->as_hand_composite());

  // The same hand under a second name is refused while the first holds it.
  auto twice = m.connect(BySerial{ho.serial}, unique("nat"), quick_options());
  EXPECT_FALSE(twice);
}

}  // namespace
}  // namespace mgr_test
