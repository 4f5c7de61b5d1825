// Connecting, registering and disconnecting devices through the SDK manager, against simulated
// gloves on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "manager_fixture.hpp"
#include "tovi_sim/defmt_frames.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sdk/firmware/elf_manager.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sim/firmware_service.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_testing/cpu_time.hpp"

namespace mgr_test {
namespace {

using tovi_sdk::manager::ByAddress;
using tovi_sdk::manager::ByHandedness;
using tovi_sdk::manager::BySerial;

// The manager behind these tests lives as long as the process, while this fixture is built anew
// for each test and brings just a temporary home. It has no TearDown that ends links, so a test
// that connects a device also disconnects it, and names and serials come from unique() so that
// tests cannot meet each other's leftovers.
struct ConnectTest : ::testing::Test {
  tovi_testing::TempHome home;
};

TEST_F(ConnectTest, DeviceNamesAreCheckedInOrder) {
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"", "device name cannot be empty"},
      {"a/b", "device name cannot contain '/' character"},
      {"a.b", "device name cannot contain '.' character"},
      {"x/y.z", "device name cannot contain '/' character"},
  };
  for (const auto& c : cases) {
    auto r = SdkManager::global().connect(ByAddress{"127.0.0.1:1"}, c.name, quick_options());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, SdkErrorKind::InvalidDeviceName) << c.name;
    EXPECT_EQ(r.error().reason(), c.reason) << c.name;
  }
  // auto_connect takes a name as well and must apply the same check before it looks for a device;
  // otherwise the error kind would depend on what is attached to the machine.
  auto a = SdkManager::global().auto_connect("a/b");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, SdkErrorKind::InvalidDeviceName);
}

TEST_F(ConnectTest, AddressFormsGiveTheirTexts) {
  struct Case {
    const char* address;
    const char* text;
  };
  // The example in each port message is built from the caller's own text, with brackets added
  // where IPv6 needs them: "::1:7000" is read as a whole address and becomes "[::1:7000]:7447".
  // "[::1]:" does have the colon, so it gets the port-range text with an empty port. The "usb:"
  // row expects the error of a process in which no hand driver is installed.
  const Case cases[] = {
      {"127.0.0.1", "Unsupported operation: connecting by address requires a port, e.g. \"127.0.0.1:7447\" — got \"127.0.0.1\""},
      {"[::1]", "Unsupported operation: connecting by address requires a port, e.g. \"[::1]:7447\" — got \"[::1]\""},
      // An IPv6 address takes its port after the brackets: without them the last group is no port.
      {"::1:7000",
       "Unsupported operation: connecting by address requires a port, e.g. \"[::1:7000]:7447\" — got \"::1:7000\""},
      {"[::1]:",
       "Unsupported operation: connecting by address requires a port from 1 to 65535, e.g. \"[::1]:7447\" — got port "
       "\"\" in \"[::1]:\""},
      {"COM3", "Unsupported operation: Direct USB path connection not yet supported. Use scan() + connect by SN."},
      {"/dev/ttyACM0:3", "Unsupported operation: Direct USB path connection not yet supported. Use scan() + connect by SN."},
      {"usb:0483:2000:H1",
       "Internal error: hand open: feature unsupported by current firmware or platform: ToviHand USB driver is not "
       "included in this build"},
  };
  for (const auto& c : cases) {
    auto r = SdkManager::global().connect(ByAddress{c.address}, unique("addr"), quick_options());
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().to_string(), c.text) << c.address;
  }
  // A 64 MiB text is refused by its length at once, not taken for a USB path nor looked at byte by
  // byte: the call costs its thread no more processor time than a few passes over the text would
  // (the text is made beforehand, and a busy machine's preemptions do not count).
  const tovi_sdk::manager::ConnectTarget huge_target = ByAddress{std::string(64u << 20, 'a') + ":7447"};
  const std::string huge_name = unique("addr");
  // The optional carries the result out of the measured lambda, so that checking it and formatting
  // its error stay outside the measured time.
  std::optional<tovi_sdk::SdkResult<ToviDevice>> huge;
  const auto cpu =
      tovi_testing::thread_cpu_of([&] { huge.emplace(SdkManager::global().connect(huge_target, huge_name, quick_options())); });
  EXPECT_LT(cpu, std::chrono::milliseconds(100)) << cpu.count() << " ns of processor time";
  ASSERT_FALSE(*huge);
  // The length in the text counts the port too: 64 << 20 is 67108864 letters, and the five
  // characters of ":7447" make 67108869.
  EXPECT_EQ(huge->error().to_string(),
            "Unsupported operation: device address is 67108869 bytes long; an address has at most 1024 bytes");
  // The same "usb:" address that failed in the driver above now fails with the attach-only text,
  // which shows that the attach-only check comes before the native driver is asked to open
  // anything.
  auto attach = quick_options();
  attach.attach_only = true;
  auto r = SdkManager::global().connect(ByAddress{"usb:0483:2000:H1"}, unique("addr"), attach);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Unsupported operation: attach-only connections require a shared Zenoh device target");
}

// The counts are running totals over one EventLog: 1 after the missing port, 2 after the bad name,
// 3 after the silent port, and still 3 after both lookups that find no device. A new connect put
// in between shifts every later number.
TEST_F(ConnectTest, EveryFailureButDeviceNotFoundTracksOneHandshakeFail) {
  EventLog events;
  auto& m = SdkManager::global();
  EXPECT_FALSE(m.connect(ByAddress{"127.0.0.1"}, unique("hs"), quick_options()));
  EXPECT_EQ(events.count("error.handshake_fail"), 1u);
  // Both the address and the name are bad here. One failed call must give one event, even when it
  // is refused by a check that comes before any link.
  EXPECT_FALSE(m.connect(ByAddress{"x"}, "bad.name", quick_options()));
  EXPECT_EQ(events.count("error.handshake_fail"), 2u);
  // Nothing answers there: the connect fails.
  auto refused = m.connect(ByAddress{"127.0.0.1:9"}, unique("hs"), quick_options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(events.count("error.handshake_fail"), 3u);
  // No device of that handedness (and of that serial) is visible: DeviceNotFound, no event.
  auto h = m.connect(ByHandedness{1, std::nullopt}, unique("hs"), quick_options());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, SdkErrorKind::DeviceNotFound);
  auto s = m.connect(BySerial{unique("NOSUCH")}, unique("hs"), quick_options());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, SdkErrorKind::DeviceNotFound);
  EXPECT_EQ(events.count("error.handshake_fail"), 3u);
  // all() returns a copy, so reading it needs no lock. The last event has to be the refused
  // connect's, because the two lookups after it add none; std::get would throw if another kind of
  // event had come last.
  const auto all = events.all();
  const auto& last = std::get<tovi_sdk::records::telemetry::HandshakeFail>(all.back().payload);
  EXPECT_EQ(last.reason, refused.error().to_string());
}

// Both connects use the same absent serial and differ just in zenoh_sharing, so the flag alone
// explains the difference. The capture collects lines from both calls, which is why the check that
// "trying Zenoh" is absent has to stand before the second connect.
TEST_F(ConnectTest, SerialNotFoundTriesZenohOnlyWithSharing) {
  tovi_sim::LogCapture logs;
  const std::string sn = unique("ABSENT");
  auto off = SdkManager::global().connect(BySerial{sn}, unique("sn"), quick_options());
  ASSERT_FALSE(off);
  EXPECT_FALSE(logs.contains("trying Zenoh"));
  auto on_opts = quick_options();
  on_opts.zenoh_sharing = true;
  auto on = SdkManager::global().connect(BySerial{sn}, unique("sn"), on_opts);
  ASSERT_FALSE(on);
  // The failed fallback does not change the error's kind: the caller still gets DeviceNotFound,
  // and the Zenoh attempt shows only in the log.
  EXPECT_EQ(on.error().kind, SdkErrorKind::DeviceNotFound);
  EXPECT_TRUE(logs.contains("Device '" + sn + "' not found via scan, trying Zenoh (sn: " + sn + ")..."));
  EXPECT_TRUE(logs.contains("Zenoh fallback failed for '" + sn + "'"));
}

TEST_F(ConnectTest, ConnectByAddressRegistersTheDeviceAndOpensItsTelemetry) {
  EventLog events;
  GloveSim g;
  const std::string name = unique("glove");
  ToviDevice dev = connect_glove(g, name);
  // name() gives the glove's serial, while device_name() gives the alias chosen by the caller. The
  // manager finds devices by alias; the hub, the telemetry and the connection context are asked by
  // serial.
  EXPECT_EQ(dev.name(), g.serial);
  EXPECT_EQ(dev.device_name(), name);
  EXPECT_EQ(dev.device_type(), tovi_sdk::device::kKindGlove);
  EXPECT_EQ(dev.protocol_label(), "tovi-proto");
  EXPECT_TRUE(dev.is_connected());
  EXPECT_FALSE(dev.as_hand_composite());
  auto found = SdkManager::global().find_device(name);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->same_device(dev));
  // A generation of 0 stands for a serial with no hub registration, so nonzero here and 0 after
  // the disconnect frame the life of the registration.
  EXPECT_NE(tovi_sdk::subscription_hub::SubscriptionHub::global()->registration_generation(g.serial), 0u);
  EXPECT_EQ(events.count("behavior.connect_open", g.serial), 1u);
  auto ctx = tovi_sdk::manager::connection_context(g.serial);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->device_mode, std::optional<std::uint8_t>(1));
  EXPECT_EQ(ctx->device_type, 1);
  EXPECT_EQ(ctx->device_id.size(), 64u);
  EXPECT_EQ(ctx->firmware_version, "1.2.3");

  // The result has two layers: the outer one tells whether the call failed, the bool inside
  // whether there was a connection to end. The first disconnect gives true and clears the
  // manager's map, the hub registration and the open telemetry together.
  auto first = dev.disconnect();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(SdkManager::global().find_device(name));
  EXPECT_EQ(tovi_sdk::subscription_hub::SubscriptionHub::global()->registration_generation(g.serial), 0u);
  EXPECT_EQ(events.count("behavior.connect_close", g.serial), 1u);
  // Disconnecting again through the same handle is a success that holds false, and it must not
  // send a second close event.
  auto second = dev.disconnect();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(events.count("behavior.connect_close", g.serial), 1u);
}

TEST_F(ConnectTest, AConnectedDeviceCapturesItsLogUntilItIsCleanedUp) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  GloveSim g({}, [](tovi_sim::SimConfig& cfg) { tovi_sim::add_device_log_resources(cfg, tovi_sim::Bytes{1}); });
  const std::string name = unique("glove");
  ToviDevice dev = connect_glove(g, name);
  std::vector<std::uint16_t> streams;
  // The lambda stores the list it polls, so when the wait succeeds, streams holds the id that the
  // sample below is emitted on. Polling is needed because the capture's stream need not be open
  // yet when the connect returns.
  ASSERT_TRUE(eventually([&] { return !(streams = g.sim->active_streams()).empty(); }));
  g.sim->emit_stream(streams.front(), tovi_sim::text_log_sample(5, 2, "a", "b"), 0);
  // The sample's "a" and "b" come out as "[a] b" behind the device's alias. A count of exactly one
  // also catches a line that is logged twice.
  EXPECT_TRUE(eventually([&] { return logs.count_containing("INFO device_log: [" + name + "] [Info] [a] b") == 1; }));
  ASSERT_TRUE(dev.disconnect());
  // The manager's cleanup stops the capture, which gives its stream back.
  EXPECT_TRUE(eventually([&] { return g.sim->active_streams().empty(); }));
  EXPECT_EQ(logs.count_containing("[" + name + "] Reset log subscription state for reconnection"), 1u);
}

// The first frame arrives while no ELF is loaded and sets off the download; the frame itself must
// not be lost but be decoded once the ELF is there. The path is serial prefix "DFMT", then the
// firmware list for that type, then the entry with version 1.2.3, then its ELF by the id
// "fw-dfmt".
TEST_F(ConnectTest, AConnectedDevicesFirstDefmtFrameFetchesTheElfAndLaterFramesDecode) {
  namespace df = tovi_sim::defmt;
  std::ifstream in(tovi_sim::defmt_fixture_elf(false), std::ios::binary);
  std::vector<std::uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An ifstream that cannot open its file yields no bytes and does not throw, so a missing fixture
  // would otherwise show up much later as a decoding failure.
  ASSERT_FALSE(elf.empty());
  // The firmware type is the serial number's first four characters; the version the device's.
  const std::string serial = unique("DFMT");
  tovi_sim::FirmwareService svc;
  svc.add_firmware("DFMT", {"1.2.3", "fw-dfmt", true}, elf);
  svc.start();
  auto settings = tovi_sdk::firmware::elf_manager_settings();
  auto previous = settings;
  settings.base_url = svc.base_url();
  tovi_sdk::firmware::set_elf_manager_settings(settings);
  // The ELF settings belong to the whole process, and a failed ASSERT leaves the test body early,
  // so a destructor puts them back. As restore is declared after svc, it is destroyed first, and
  // the settings stop naming the local service before that service is gone.
  struct Restore {
    tovi_sdk::firmware::ElfManagerSettings s;
    ~Restore() { tovi_sdk::firmware::set_elf_manager_settings(s); }
  } restore{previous};

  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  auto with_defmt_log = [](tovi_sim::SimConfig& cfg) { tovi_sim::add_device_log_resources(cfg, std::nullopt); };
  GloveSim g({}, with_defmt_log, serial);
  const std::string name = unique("defmt");
  ToviDevice dev = connect_glove(g, name);
  std::vector<std::uint16_t> streams;
  ASSERT_TRUE(eventually([&] { return !(streams = g.sim->active_streams()).empty(); }));
  // The u8 argument 17 is what must later appear as "battery low: 17%".
  g.sim->emit_stream(streams.front(), tovi_sim::defmt_log_sample(1, df::record(df::kBatteryLow, 0, df::u8(17))), 0);
  // This wait separates the two cases: the frame before it came without an ELF, and the frame
  // after it meets a decoder that is ready. Without the wait both could take the first path.
  ASSERT_TRUE(eventually([&] { return logs.contains("[" + name + "] ELF loaded, device log decoding enabled"); }));
  // The arguments are packed in the order in which the text uses them: a u8 of 2 and a u16 of 0x1f
  // give "motor 2 fault 0x1f".
  g.sim->emit_stream(streams.front(), tovi_sim::defmt_log_sample(2, df::record(df::kMotorFault, 0, df::cat({df::u8(2), df::u16(0x1f)}))), 0);
  EXPECT_TRUE(eventually([&] { return logs.contains("INFO device_log: [" + name + "] [Error] motor 2 fault 0x1f"); }));
  // By now the later frame is decoded, so the battery line has to be there already; a count of one
  // shows that the waiting frame was neither dropped nor replayed.
  EXPECT_EQ(logs.count_containing("INFO device_log: [" + name + "] [Warn] battery low: 17%"), 1u);
  // Comparing the whole list in order rules out a repeated lookup or a second download, even
  // though two frames were received.
  EXPECT_EQ(svc.requests(), (std::vector<std::string>{"GET /v1/firmwares?sn=DFMT", "GET /v1/firmwares/fw-dfmt/elf"}));

  // A second device of the same firmware decodes from the cached file: no request.
  GloveSim g2({}, with_defmt_log, unique("DFMT"));
  const std::string name2 = unique("defmt");
  ToviDevice dev2 = connect_glove(g2, name2);
  // The assignment replaces the first glove's stream ids with those of the second, so the front
  // entry belongs to g2 from here on.
  ASSERT_TRUE(eventually([&] { return !(streams = g2.sim->active_streams()).empty(); }));
  g2.sim->emit_stream(streams.front(), tovi_sim::defmt_log_sample(3, df::record(df::kBootComplete, 0)), 0);
  EXPECT_TRUE(eventually([&] { return logs.contains("INFO device_log: [" + name2 + "] [Info] boot complete"); }));
  EXPECT_EQ(svc.requests().size(), 2u);
  (void)dev.disconnect();
  (void)dev2.disconnect();
}

TEST_F(ConnectTest, DeviceWithoutModeRegistersWithModeAbsent) {
  tovi_sim::LogCapture logs;
  tovi_sim::ManagerGloveOptions o;
  o.device_mode = std::nullopt;
  GloveSim g(o);
  ToviDevice dev = connect_glove(g, unique("nomode"));
  auto ctx = tovi_sdk::manager::connection_context(g.serial);
  ASSERT_TRUE(ctx);
  // This checks that the optional is empty, which is not the same as a mode of 0: a mode of 0 that
  // was read would be present.
  EXPECT_FALSE(ctx->device_mode);
  EXPECT_TRUE(logs.contains("DEBUG tovi_sdk::manager: Telemetry: device_mode read failed"));
  // A device without the mode resource is an ordinary case, so the failed read is logged at DEBUG;
  // the same message at WARN would alarm users for nothing.
  EXPECT_FALSE(logs.contains("WARN tovi_sdk::manager: Telemetry: device_mode read failed"));
  (void)dev.disconnect();
}

TEST_F(ConnectTest, DisconnectingAnUnknownNameChangesNothing) {
  GloveSim g;
  const std::string name = unique("kept");
  ToviDevice dev = connect_glove(g, name);
  // A name that is not connected is no error: the call succeeds with false. The glove connected
  // beforehand shows that the call does not touch other names.
  auto r = SdkManager::global().disconnect(unique("never"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(SdkManager::global().find_device(name));
  (void)dev.disconnect();
}

// Two gloves share one alias in turn. Registering b's client must first clear what a's connection
// left, and a cleanup for a that comes late must then spare b, although the alias is the same.
TEST_F(ConnectTest, ReRegisteringANameCleansThePredecessorAndAnOldCleanupLeavesTheNewOne) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  GloveSim a, b;
  auto& m = SdkManager::global();
  const std::string name = unique("re");
  ToviDevice old_dev = connect_glove(a, name);
  // A second connection of the same name made beside the manager (as a reconnect would bring).
  tovi_client::connections::ClientManager side;
  tovi_client::device::ConnectOptions co;
  co.auto_time_sync_interval = std::nullopt;
  auto fresh = tovi_client::connections::connect_address(name, b.address(), co, side);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  auto reg = m.register_connected_device(name, *fresh, false, false);
  ASSERT_TRUE(reg) << reg.error().to_string();
  EXPECT_TRUE(logs.contains("[" + name + "] cleaning up predecessor connection state (sn " + a.serial +
                            ") before re-register"));
  const auto& hub = tovi_sdk::subscription_hub::SubscriptionHub::global();
  EXPECT_EQ(hub->registration_generation(a.serial), 0u);
  // b's generation is kept for comparison: after the late cleanup it has to be the same number,
  // which is stricter than being nonzero.
  const auto gen = hub->registration_generation(b.serial);
  EXPECT_NE(gen, 0u);

  // The alias matches the current entry, but the client and the serial are those of the old
  // connection. Cleanup therefore has to compare more than the name before it removes anything.
  m.cleanup_device_state(name, old_dev.client(), a.serial);
  auto now = m.find_device(name);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->same_device(*reg));
  EXPECT_EQ(hub->registration_generation(b.serial), gen);

  (void)side.disconnect(name, tovi_client::DisconnectReason::UserInitiated);
  // This is the same call with the client that is really registered, and now the entry has to go.
  // It shows that the earlier call spared the entry for its mismatch, and not because cleanup does
  // nothing.
  m.cleanup_device_state(name, fresh.value(), b.serial);
  EXPECT_FALSE(m.find_device(name));
  (void)m.disconnect(name);
}

TEST_F(ConnectTest, OneSerialUnderTwoNamesIsRefused) {
  GloveSim g;
  auto& m = SdkManager::global();
  const std::string first = unique("one");
  ToviDevice dev = connect_glove(g, first);
  const auto& hub = tovi_sdk::subscription_hub::SubscriptionHub::global();
  const auto gen = hub->registration_generation(g.serial);
  const std::string second = unique("two");
  // The address is the one the first name is using, so the error can name the owner and tell the
  // caller which alias to use or disconnect.
  auto r = m.connect(ByAddress{g.address()}, second, quick_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "Unsupported operation: device " + g.serial + " is already connected as '" + first + "'");
  EXPECT_FALSE(m.find_device(second));
  // The refused alias must be absent from the client manager as well as from the device map; a
  // link left there would keep the name taken with no device behind it.
  for (const auto& [alias, c] : m.client_manager().list_connections()) EXPECT_NE(alias, second);
  EXPECT_EQ(hub->registration_generation(g.serial), gen);
  EXPECT_TRUE(m.find_device(first));
  (void)dev.disconnect();
}

// A connect refused because another name has the device ends its own link; the owner's
// connection telemetry stays open and is closed once, by the owner's disconnect. (The device is
// named by a host name: its numeric address, which the owner's record holds, would be refused
// before any link.)
TEST_F(ConnectTest, ARefusedSecondNameLeavesTheOwnersConnectionTelemetryOpen) {
  EventLog events;
  GloveSim g, marker;
  auto& m = SdkManager::global();
  ToviDevice dev = connect_glove(g, unique("own"));
  const std::string by_name = "localhost:" + std::to_string(g.sim->udp_port());
  auto refused = m.connect(ByAddress{by_name}, unique("other"), quick_options());
  ASSERT_FALSE(refused);
  const std::string why = refused.error().to_string();
  EXPECT_NE(why.find("is already connected as"), std::string::npos) << why;
  // One HELLO belongs to the owner's connect, so a second one proves that the refused connect
  // really opened a link. The bound is "at least", since a resent request may add more.
  EXPECT_GE(g.sim->count_received(tovi_core::link::msg::HELLO), 2u);  // the device was asked
  // The device events are handled in order: once a later link's end is seen, the refused one's was.
  const std::string mark = unique("mark");
  ToviDevice mark_dev = connect_glove(marker, mark);
  // Ending the marker through the client manager, and not through SdkManager, makes its close
  // event travel the way of the device events, the same way on which a wrong close for g would
  // come.
  ASSERT_TRUE(m.client_manager().disconnect(mark, tovi_client::DisconnectReason::UserInitiated));
  ASSERT_TRUE(wait_until([&] { return events.count("behavior.connect_close", marker.serial) == 1; }, 10s));
  EXPECT_EQ(events.count("behavior.connect_close", g.serial), 0u);
  (void)dev.disconnect();
  EXPECT_EQ(events.count("behavior.connect_close", g.serial), 1u);
  (void)m.list_global_topics();  // forgets the marker, whose link ended beside the manager
}

// A cleanup of a name that comes after the serial passed to another name removes nothing of the
// new owner's: its hub registration stays and its topics open.
TEST_F(ConnectTest, ALateCleanupOfAnotherNameLeavesTheSerialsNewOwner) {
  GloveSim g;
  auto& m = SdkManager::global();
  const std::string first = unique("late");
  ToviDevice old_dev = connect_glove(g, first);
  // The old client is fetched while the first name is still registered, because the late cleanup
  // below needs the stale name, the stale client and the serial together.
  const auto old_client = old_dev.client();
  // The link ends beside the manager and the global-topic listing forgets the name, before the
  // name's own cleanup has run.
  ASSERT_TRUE(m.client_manager().disconnect(first, tovi_client::DisconnectReason::UserInitiated));
  (void)m.list_global_topics();
  ASSERT_FALSE(m.find_device(first));

  const std::string second = unique("now");
  ToviDevice dev = connect_glove(g, second);
  const auto& hub = tovi_sdk::subscription_hub::SubscriptionHub::global();
  const auto gen = hub->registration_generation(g.serial);
  ASSERT_NE(gen, 0u);
  m.cleanup_device_state(first, old_client, g.serial);
  EXPECT_EQ(hub->registration_generation(g.serial), gen);
  ASSERT_TRUE(m.find_device(second));
  // An unchanged generation alone would not show that the device is still usable, so a topic is
  // opened as well.
  auto sub = dev.subscribe_untyped("imu");
  EXPECT_TRUE(sub) << sub.error().to_string();
  (void)dev.disconnect();
  // The new owner's own disconnect does remove the registration, so the late cleanup has left it
  // in a state that can still be torn down normally.
  EXPECT_EQ(hub->registration_generation(g.serial), 0u);
}

// The probe of a serial's teardown for one test, taken away at its end.
struct TeardownProbe {
  // The probe is set for the whole process and runs inside teardowns, perhaps on another thread.
  // Declare this object after everything its lambda captures by reference: it is then destroyed
  // first, and no teardown can call into variables that are already gone.
  explicit TeardownProbe(std::function<void(const std::string&)> probe) {
    tovi_sdk::manager::set_serial_teardown_probe(std::move(probe));
  }
  ~TeardownProbe() { tovi_sdk::manager::set_serial_teardown_probe({}); }
};

// A glove whose "imu" streams (the manager glove sends no data of its own).
void streams(tovi_sim::SimConfig& c) { c.stream_rate_hz = 50; }

// A connected device whose topic "imu" opens and delivers.
void expect_streaming(const ToviDevice& dev) {
  auto sub = dev.subscribe_untyped("imu");
  ASSERT_TRUE(sub) << sub.error().to_string();
  // The subscription opens before a sample need have arrived, so the receiver is polled. At 50 Hz
  // a sample is due about every 20 ms, which leaves the 10 s limit for a busy machine.
  EXPECT_TRUE(wait_until([&] { return sub->receiver.try_recv().ok(); }, 10s)) << "no sample of imu";
}

// A step of a serial's teardown that throws still ends the serial's cleanup mark: the device
// connects again, under another name and under its own, and streams. (Before, the mark stayed,
// and every later connect of the device waited for it with no end.)
TEST_F(ConnectTest, ATeardownStepThatThrowsLeavesLaterConnectsOfTheDeviceWorking) {
  GloveSim g({}, streams);
  auto& m = SdkManager::global();
  const std::string first = unique("thr");
  ToviDevice dev = connect_glove(g, first);
  // fetch_sub returns the value before the subtraction: the first teardown of this serial sees 1
  // and throws, and later ones see 0 or less and pass. The serial is compared first, so a teardown
  // of another device does not use up the one throw.
  std::atomic<int> throws{1};
  TeardownProbe probe([&, serial = g.serial](const std::string& s) {
    if (s == serial && throws.fetch_sub(1) > 0) throw std::runtime_error("a teardown step failed");
  });
  EXPECT_THROW((void)m.disconnect(first), std::runtime_error);
  // A value of exactly 0 means that the probe ran once for this serial. Were it still 1, the
  // exception would have come from elsewhere; below 0, the serial would have been torn down twice.
  ASSERT_EQ(throws.load(), 0);
  EXPECT_FALSE(m.find_device(first));
  // The new name comes first, then the original one. Each round ends with a disconnect, so the
  // second round also shows that a normal teardown works after the one that threw.
  for (const std::string& name : {unique("next"), first}) {
    const auto started = std::chrono::steady_clock::now();
    auto again = m.connect(ByAddress{g.address()}, name, quick_options());
    ASSERT_TRUE(again) << name << ": " << again.error().to_string();
    // Far below the bound of the wait for a teardown: nothing was waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, tovi_sdk::manager::kSerialCleanupWait / 2) << name;
    expect_streaming(*again);
    auto ended = m.disconnect(name);
    // The first operand checks that the call did not fail, the second that it really ended a
    // connection.
    ASSERT_TRUE(ended && *ended) << name;
  }
}

// A registration that finds another name still tearing the serial down waits for that
// teardown, and goes on once it ends.
TEST_F(ConnectTest, ARegistrationWaitsForAnotherNamesTeardownOfTheSerial) {
  GloveSim g({}, streams);
  auto& m = SdkManager::global();
  const std::string first = unique("slow"), second = unique("wait");
  ToviDevice dev = connect_glove(g, first);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // This probe holds the teardown at a known point: it reports that it has entered, then blocks
  // until release is set. The wait gives up the mutex, so the test can take it meanwhile. release
  // stays true afterwards, so the second name's teardown passes straight through.
  TeardownProbe probe([&, serial = g.serial](const std::string& s) {
    if (s != serial) return;
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  // The disconnect runs on its own thread because it cannot return until the probe lets it go.
  std::thread teardown([&] { (void)m.disconnect(first); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; }));
  }
  // The flag is atomic because it is read while the connect thread may be writing it. next has no
  // such protection and is read only after the join.
  std::atomic<bool> registered{false};
  std::optional<tovi_sdk::SdkResult<ToviDevice>> next;
  std::thread connect([&] {
    next.emplace(m.connect(ByAddress{g.address()}, second, quick_options()));
    registered = true;
  });
  // The connect reaches its registration and waits there (it cannot end before the release).
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(registered.load());
  {
    std::lock_guard lk(mu);
    // The flag is set under the mutex that the probe's wait uses, so the change cannot slip in
    // between its check of release and its going to sleep.
    release = true;
  }
  cv.notify_all();
  teardown.join();
  connect.join();
  ASSERT_TRUE(*next) << next->error().to_string();
  expect_streaming(next->value());
  (void)m.disconnect(second);
}

// The glove itself reports "__global__" as its serial. The hub keeps global topics under that
// owner name, so a device registered with it would mix its own topics with the shared ones.
TEST_F(ConnectTest, TheGlobalOwnerNameIsRefusedAsASerial) {
  GloveSim g({}, {}, "__global__");
  auto r = SdkManager::global().connect(ByAddress{g.address()}, unique("glob"), quick_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SdkErrorKind::UnsupportedOperation);
  EXPECT_NE(r.error().to_string().find("reserved for global topics"), std::string::npos);
}

TEST_F(ConnectTest, AKilledDeviceLeavesTheMapWithinTheHeartbeatBudgetWithOneTimeoutClose) {
  EventLog events;
  GloveSim g({}, [](tovi_sim::SimConfig& c) { c.heartbeat_interval_ms = 200; });
  const std::string name = unique("killed");
  ToviDevice dev = connect_glove(g, name);
  const auto killed_at = std::chrono::steady_clock::now();
  g.sim->stop();
  ASSERT_TRUE(wait_until([&] { return !SdkManager::global().find_device(name); }, 5s));
  const auto took = std::chrono::steady_clock::now() - killed_at;
  // Three missed beats of 200 ms make 600 ms, and one second of slack gives a limit of 1.6 s. The
  // wait above allows 5 s, so a slow removal is reported here with its own figure and not as a
  // plain wait failure.
  EXPECT_LT(took, 200ms * 3 + 1s);
  std::this_thread::sleep_for(300ms);  // a second close would come from the other listener by now
  EXPECT_EQ(events.count("behavior.connect_close", g.serial), 1u);
  for (const auto& e : events.all()) {
    if (e.event != "behavior.connect_close" || e.serial != g.serial) continue;
    // The event has to carry the cause: a lost heartbeat is a Timeout, not an Active close as
    // after a disconnect by the user.
    EXPECT_EQ(std::get<tovi_sdk::records::telemetry::ConnectClose>(e.payload).reason,
              tovi_sdk::manager::DisconnectKind::Timeout);
  }
  EXPECT_EQ(tovi_sdk::subscription_hub::SubscriptionHub::global()->registration_generation(g.serial), 0u);
}

TEST_F(ConnectTest, GlobalTopicListingDropsADeviceTheClientManagerDropped) {
  GloveSim g;
  const std::string name = unique("sync");
  ToviDevice dev = connect_glove(g, name);
  auto& m = SdkManager::global();
  (void)m.list_global_topics();
  // The first listing runs while the link is alive and must keep the device. Only together with
  // the second one does the test show that the listing drops dead entries and nothing else.
  EXPECT_TRUE(m.find_device(name));
  ASSERT_TRUE(m.client_manager().disconnect(name, tovi_client::DisconnectReason::UserInitiated));
  (void)m.list_global_topics();
  EXPECT_FALSE(m.find_device(name));
}

TEST_F(ConnectTest, GlobalTopicsAreListedOnceFromTheDevicesThatOfferThem) {
  tovi_sim::ManagerGloveOptions o;
  o.extra.push_back(tovi_sim::ExtraResource{"imu_raw/palm", 0x04, 0x0105});
  o.extra.push_back(tovi_sim::ExtraResource{"hand_side", 0x01, 0x0001});
  // Two gloves carry the extra resources and the third has none, so a path offered by both has to
  // be merged into one entry, and a device without it must not disturb the list.
  GloveSim a(o), b(o), plain;
  std::vector<ToviDevice> devs{connect_glove(a, unique("gt")), connect_glove(b, unique("gt")),
                               connect_glove(plain, unique("gt"))};
  const auto topics = SdkManager::global().list_global_topics();
  std::size_t tf = 0, tf_static = 0;
  for (const auto& t : topics) {
    EXPECT_TRUE(t.global) << t.path;
    EXPECT_TRUE(SdkManager::is_global_topic(t.path)) << t.path;
    // The matches are counted, not just looked for, because a duplicate entry is the failure this
    // test is after.
    tf += t.path == "tf" ? 1 : 0;
    tf_static += t.path == "tf_static" ? 1 : 0;
  }
  EXPECT_EQ(tf, 1u);
  EXPECT_EQ(tf_static, 1u);
  auto entry = SdkManager::global_topic_entry("tf");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->schema_id, 0x8004);
  EXPECT_TRUE(entry->can_sub);
  // A topic of a single device gives no entry here, even though the connected gloves do offer
  // "imu".
  EXPECT_FALSE(SdkManager::global_topic_entry("imu"));
  EXPECT_FALSE(SdkManager::is_global_topic("imu_data/palm"));
  for (auto& d : devs) (void)d.disconnect();
}

TEST_F(ConnectTest, GlobalIsOneManagerUnderConcurrentFirstCalls) {
  std::vector<SdkManager*> seen(8);
  std::vector<std::thread> ts;
  // The index is captured by value because the loop goes on changing i while threads start. The
  // vector has its full size beforehand and each thread writes its own element, so no lock is
  // needed; the joins come before the reading.
  for (std::size_t i = 0; i < seen.size(); ++i) ts.emplace_back([&, i] { seen[i] = &SdkManager::global(); });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen.front());
}

TEST_F(ConnectTest, EnvFlagReadsOneAndTrueInAnyCase) {
  struct Case {
    const char* value;
    bool set;
  };
  // "1" and "true" in any case count as set. "yes" is there to show that other affirmative words
  // do not, and a variable that exists but is empty counts as not set.
  const Case cases[] = {{"1", true}, {"TRUE", true}, {"True", true}, {"yes", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    tovi_core::platform::set_env_var("TOVI_MGR_TEST_FLAG", c.value);
    EXPECT_EQ(tovi_sdk::manager::env_flag_set("TOVI_MGR_TEST_FLAG"), c.set) << c.value;
  }
  // Removing the variable leaves the environment as it was found and also covers the case of no
  // variable at all, which must read as false.
  tovi_core::platform::unset_env_var("TOVI_MGR_TEST_FLAG");
  EXPECT_FALSE(tovi_sdk::manager::env_flag_set("TOVI_MGR_TEST_FLAG"));
}

TEST_F(ConnectTest, DisconnectReasonsMapToTheirKinds) {
  using tovi_client::DisconnectReason;
  using tovi_sdk::manager::DisconnectKind;
  EXPECT_EQ(tovi_sdk::manager::disconnect_kind_of(DisconnectReason::UserInitiated), DisconnectKind::Active);
  EXPECT_EQ(tovi_sdk::manager::disconnect_kind_of(DisconnectReason::HeartbeatTimeout), DisconnectKind::Timeout);
  // Two reasons fold into Error, a failed transport and an invalid session, so the kind alone does
  // not tell them apart.
  EXPECT_EQ(tovi_sdk::manager::disconnect_kind_of(DisconnectReason::TransportFailure), DisconnectKind::Error);
  EXPECT_EQ(tovi_sdk::manager::disconnect_kind_of(DisconnectReason::SessionInvalid), DisconnectKind::Error);
}

// Nothing here lifts the poison, and the manager outlives the test, so later users of this lock in
// the same process would fail. The test stands last in the suite, which gtest runs in order of
// definition unless told to shuffle; add new tests above it.
TEST_F(ConnectTest, APoisonedUserOperationLockFailsInsteadOfBlocking) {
  auto& m = SdkManager::global();
  {
    // The guard lives only in the inner block, so the lock is free again before it is poisoned.
    // The failure below therefore comes from the poison and not from a lock still held.
    auto g = m.lock_user_operations();
    ASSERT_TRUE(g);
  }
  m.poison_user_operations();
  auto again = m.lock_user_operations();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Internal error: SDK user operation lock is poisoned");
}

}  // namespace
}  // namespace mgr_test
