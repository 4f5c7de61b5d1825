// Discovery: frames, merge rules and records as plain functions; the UDP leg against simulated
// devices on loopback and in network namespaces the test creates; the USB leg over a pty.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <asio.hpp>

#include "tovi_testing/netns.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_client/discovery/discovery.hpp"
#include "tovi_client/message/wire.hpp"
#include "tovi_sim/glove.hpp"
#include "tovi_sim/log_capture.hpp"
#include "tovi_sim/sim_device.hpp"
#include "tovi_testing/cpu_time.hpp"
#include "tovi_testing/thread_stats.hpp"

using namespace tovi_client;
using namespace tovi_client::discovery;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> reply_frame(const std::string& serial, std::array<std::uint8_t, 4> ip, std::uint16_t port,
                                      std::uint16_t type, std::array<std::uint8_t, 3> fw, std::optional<std::uint8_t> hand,
                                      std::uint16_t status = 0) {
  tovi_core::link::DiscoverReplyBody b;
  b.device_type = type;
  b.firmware_version = fw;
  b.port = port;
  b.ip_address = ip;
  std::memcpy(b.serial_number.data(), serial.data(), std::min<std::size_t>(16, serial.size()));
  std::array<std::uint8_t, 64> body{};
  body[0] = static_cast<std::uint8_t>(status & 0xFF);
  body[1] = static_cast<std::uint8_t>(status >> 8);
  body[2] = 1;
  std::size_t n = 3 + tovi_core::link::encode_discover_reply_body(b, std::span(body).subspan(3));
  if (hand) body[n++] = *hand;
  tovi_core::link::LinkFrameHeader h;
  h.msg_type = tovi_core::link::msg::DISCOVER_RESP;
  std::array<std::uint8_t, 128> out{};
  auto len = tovi_core::link::write_link_frame(h, std::span(body.data(), n), out);
  return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len.value()));
}

DiscoveredDevice udp_rec(std::string addr, std::optional<std::string> sn, std::optional<std::string> local = {}) {
  auto d = DiscoveredDevice::udp(std::move(addr), std::move(local));
  d.serial_number = std::move(sn);
  return d;
}

}  // namespace

TEST(DiscoveryFrames, BuildAndParse) {
  auto req = build_discover_frame(4321);
  ASSERT_TRUE(req);
  auto parsed = tovi_core::link::parse_link_frame(*req);
  ASSERT_TRUE(parsed.ok());
  message::RequestBody body;
  ASSERT_TRUE(message::decode_request_body(tovi_core::link::msg::DISCOVER, parsed->payload, body));
  EXPECT_EQ(std::get<message::DiscoverReqBody>(body).reply_port, 4321);
  EXPECT_EQ(parsed->header.seq, 1u);

  auto r = parse_discover_frame(reply_frame("ABCK1", {10, 0, 0, 9}, 50000, 2, {2, 6, 1}, 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->serial_number, "ABCK1");
  EXPECT_EQ(r->address, "10.0.0.9:50000");
  EXPECT_EQ(r->handedness, 1);
  EXPECT_FALSE(parse_discover_frame(reply_frame("X", {1, 2, 3, 4}, 1, 0, {}, {}, 3)));  // status not 0
  auto bad = reply_frame("X", {1, 2, 3, 4}, 1, 0, {}, {});
  bad.back() ^= 0xFF;
  EXPECT_FALSE(parse_discover_frame(bad));  // CRC
  EXPECT_FALSE(parse_discover_frame(std::vector<std::uint8_t>{0x57, 0x10}));
}

TEST(DiscoveryFrames, DeviceAddressIsTheOneTheReplyNames) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  DiscoverReplyInfo r;
  r.address = "10.0.0.9:50000";
  r.port = 50000;
  EXPECT_EQ(reply_device_address(r, "10.0.0.9:50000"), "10.0.0.9:50000");
  EXPECT_FALSE(logs.contains("names 10.0.0.9:50000"));
  // A device with several addresses names the one to use; the difference is logged.
  EXPECT_EQ(reply_device_address(r, "192.168.7.3:41000"), "10.0.0.9:50000");
  EXPECT_TRUE(logs.contains("DISCOVER reply from 192.168.7.3:41000 names 10.0.0.9:50000; using the address it names"));
  // A reply naming no address (port 0): the sender's.
  r.address.reset();
  r.port = 0;
  EXPECT_EQ(reply_device_address(r, "192.168.7.3:41000"), "192.168.7.3:41000");
}

TEST(DiscoveryMerge, DedupeRules) {
  auto usb = DiscoveredDevice::usb("/dev/ttyACM0", "SN.1");
  auto z = zenoh_device("SN_1");
  auto out = dedupe_discovered({usb, z});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, TransportKind::Usb);

  auto zl = zenoh_device("AB");
  zl.handedness = 0;
  auto u = udp_rec("10.0.0.2:50000", "AB");
  out = dedupe_discovered({zl, u});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].address, "10.0.0.2:50000");
  EXPECT_EQ(out[0].handedness, 0);

  // Records without a serial number, or with an empty one, are never merged.
  out = dedupe_discovered({udp_rec("10.0.0.2:1", ""), udp_rec("10.0.0.3:1", ""), udp_rec("10.0.0.4:1", std::nullopt)});
  EXPECT_EQ(out.size(), 3u);
}

TEST(DiscoveryMerge, SameSubnet) {
  EXPECT_TRUE(same_subnet("192.168.1.20", "192.168.1.50"));
  EXPECT_FALSE(same_subnet("10.0.0.5", "192.168.1.50"));
  EXPECT_FALSE(same_subnet("192.168.1", "192.168.1.5"));
  EXPECT_FALSE(same_subnet("192.168.1.5.1", "192.168.1.5"));
}

TEST(DeviceRecords, HandednessAndScannedDevice) {
  struct Case {
    std::uint8_t type;
    const char* sn;
    std::uint8_t want;
  };
  for (const auto& c : std::vector<Case>{{0, "ABCJ123", 0}, {0, "ABCK123", 1}, {1, "ABCF123", 1}, {2, "ABCF123", 2},
                                         {0, "ABCE123", 2}, {1, "ABCE", 0}, {0, "ABC", 2}}) {
    EXPECT_EQ(handedness_from_sn(c.type, c.sn), c.want) << c.sn << " type " << int(c.type);
  }
  EXPECT_EQ(resolve_handedness(0, 0, "ABCK1"), 0);
  EXPECT_EQ(resolve_handedness(2, 0, "ABCK1"), 1);

  auto s = to_scanned_device(DiscoveredDevice::usb("/dev/ttyACM3", std::nullopt));
  EXPECT_EQ(s.usb_port, "/dev/ttyACM3");
  EXPECT_FALSE(s.ip_address);
  EXPECT_EQ(s.serial_number, "");
  EXPECT_EQ(s.handedness, 2);
  auto z = to_scanned_device(zenoh_device("S1"));
  EXPECT_EQ(z.ip_address, "zenoh://S1");
  DiscoveredDevice n;
  n.kind = TransportKind::CppNative;
  n.device_type = 7;
  auto ns = to_scanned_device(n);
  EXPECT_FALSE(ns.usb_port);
  EXPECT_FALSE(ns.ip_address);
  EXPECT_EQ(ns.device_type, 0);
}

TEST(DiscoveryUdp, LoopbackScanFindsAndConnects) {
  tovi_sim::SimConfig cfg;
  cfg.serial = "GLVL000000000003";
  cfg.discover_port = 0;
  tovi_sim::apply_glove_profile(cfg);
  tovi_sim::SimDevice sim(cfg);
  sim.start();

  DiscoverySettings s;
  s.usb = false;
  s.broadcast_address = "127.0.0.1";
  s.port = sim.discover_port();
  s.list_interfaces = [] { return std::optional(std::vector<LocalInterface>{LocalInterface{"lo", "127.0.0.1"}}); };
  // One window (400 ms) and some room, and the time a busy machine kept the threads from a
  // processor.
  const tovi_testing::ProcessorWait waited;
  const auto t0 = std::chrono::steady_clock::now();
  auto found = scan(s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s + waited.so_far());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].serial_number, "GLVL000000000003");
  EXPECT_EQ(found[0].address, sim.udp_address());
  EXPECT_EQ(found[0].local_ip, "127.0.0.1");
  EXPECT_EQ(found[0].device_type, 1);
  EXPECT_EQ(found[0].firmware_version, "1.2.3");

  connections::ClientManager reg;
  device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto c = connections::auto_connect("auto", s, reg);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->client_serial_number(), "GLVL000000000003");
  EXPECT_EQ(c->discovery_record().local_ip, "127.0.0.1");
  EXPECT_TRUE(reg.disconnect("auto", DisconnectReason::UserInitiated).ok());

  // Nothing answers on another port: an empty list, and auto_connect finds no device.
  s.port = static_cast<std::uint16_t>(sim.discover_port() == 65535 ? 65534 : sim.discover_port() + 1);
  s.udp_window = 100ms;
  EXPECT_TRUE(scan(s).empty());
  EXPECT_EQ(connections::auto_connect("auto", s, reg).error().to_string(), "No device found");
}

// A device that answers from one address and names another (its link socket is on 127.0.0.2, its
// discovery socket on 127.0.0.1): the record holds the address it names, and connecting there works.
namespace {
// Whether a datagram from a socket bound to 127.0.0.2 arrives from 127.0.0.2. Wine binds a UDP
// socket bound to one address of an interface to any address of that interface (and reports the
// address it was asked for), so its datagrams leave from the interface's first address; Windows
// and Linux send from the bound address.
bool bound_source_address_kept() {
  asio::io_context io;
  asio::ip::udp::socket to(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  asio::ip::udp::socket from(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 0));
  const std::array<std::uint8_t, 1> one{1};
  from.send_to(asio::buffer(one), to.local_endpoint());
  std::array<std::uint8_t, 8> buf{};
  asio::ip::udp::endpoint sender;
  to.receive_from(asio::buffer(buf), sender);
  return sender.address() == from.local_endpoint().address();
}
}  // namespace

TEST(DiscoveryUdp, DeviceNamingAnotherOfItsAddressesIsReachedThere) {
  if (!bound_source_address_kept()) {
    GTEST_SKIP() << "a socket bound to 127.0.0.2 sends from another address here (wine binds it to any address "
                    "of the loopback interface), so the device's link socket cannot answer from 127.0.0.2";
  }
  tovi_sim::SimConfig cfg;
  cfg.serial = "MULTIHOMED000001";
  cfg.bind_ip = "127.0.0.2";
  cfg.discover_port = 0;
  cfg.discover_bind_ip = "127.0.0.1";
  tovi_sim::apply_glove_profile(cfg);
  tovi_sim::SimDevice sim(cfg);
  sim.start();

  DiscoverySettings s;
  s.usb = false;
  s.zenoh = false;
  s.broadcast_address = "127.0.0.1";
  s.port = sim.discover_port();
  s.list_interfaces = [] { return std::optional(std::vector<LocalInterface>{LocalInterface{"lo", "127.0.0.1"}}); };
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Debug);
  auto found = scan(s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, "127.0.0.2:" + std::to_string(sim.udp_port()));
  EXPECT_EQ(found[0].local_ip, "127.0.0.1");
  EXPECT_TRUE(logs.contains(fmt::format("DISCOVER reply from 127.0.0.1:{} names 127.0.0.2:{}; using the address it names",
                                        sim.discover_port(), sim.udp_port())));

  connections::ClientManager reg;
  auto c = connections::auto_connect("multi", s, reg);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->client_serial_number(), "MULTIHOMED000001");
  EXPECT_TRUE(reg.disconnect("multi", DisconnectReason::UserInitiated).ok());
}

// ---- network namespaces -----------------------------------------------------------------------

namespace {

using Netns = tovi_testing::TwoDeviceNetns;

std::unique_ptr<tovi_sim::SimDevice> sim_in(const std::string& ns, const std::string& serial) {
  return Netns::in(ns, [serial] {
           tovi_sim::SimConfig cfg;
           cfg.bind_ip = "0.0.0.0";
           cfg.udp_port = kDiscoveryPort;
           cfg.serial = serial;
           auto s = std::make_unique<tovi_sim::SimDevice>(cfg);
           s->start();
           return s;
         }).get();
}

}  // namespace

TEST(DiscoveryNetns, TwoInterfacesOneDeviceEach) {
  Netns net("tovi-disc", 77);
  if (!net.skip_reason().empty()) GTEST_SKIP() << "network namespaces: " << net.skip_reason();
  auto d1 = sim_in(net.dev(0), "NSDEV00000000001");
  auto d2 = sim_in(net.dev(1), "NSDEV00000000002");
  auto found = Netns::in(net.host(), [] {
                 DiscoverySettings s;
                 s.usb = false;
                 return scan(s);
               }).get();
  ASSERT_EQ(found.size(), 2u);
  std::map<std::string, DiscoveredDevice> by_sn;
  for (const auto& d : found) by_sn[d.serial_number.value_or("")] = d;
  ASSERT_EQ(by_sn.size(), 2u);
  // Each reply is matched to the interface it was heard on, at the address it names (each
  // simulator names the address of its own interface).
  EXPECT_EQ(by_sn["NSDEV00000000001"].address, "10.77.1.2:50000");
  EXPECT_EQ(by_sn["NSDEV00000000001"].local_ip, "10.77.1.1");
  EXPECT_EQ(by_sn["NSDEV00000000002"].address, "10.77.2.2:50000");
  EXPECT_EQ(by_sn["NSDEV00000000002"].local_ip, "10.77.2.1");
}

TEST(DiscoveryNetns, EmptySerialNumbersAreNotMerged) {
  Netns net("tovi-disc", 77);
  if (!net.skip_reason().empty()) GTEST_SKIP() << "network namespaces: " << net.skip_reason();
  auto d1 = sim_in(net.dev(0), "");
  auto d2 = sim_in(net.dev(1), "");
  auto found = Netns::in(net.host(), [] {
                 DiscoverySettings s;
                 s.usb = false;
                 return scan(s);
               }).get();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NE(found[0].address, found[1].address);
  EXPECT_EQ(found[0].serial_number, "");
}

// ---- USB over a pseudo-terminal -----------------------------------------------------------------

namespace {
// A simulated glove on a pseudo-terminal, started.
std::unique_ptr<tovi_sim::SimDevice> pty_glove(std::string serial) {
  tovi_sim::SimConfig cfg;
  cfg.serial = std::move(serial);
  cfg.pty = true;
  tovi_sim::apply_glove_profile(cfg);
  auto sim = std::make_unique<tovi_sim::SimDevice>(cfg);
  sim->start();
  return sim;
}
}  // namespace

TEST(DiscoveryUsb, PtyScanAndConnect) {
  if (!tovi_sim::SimDevice::pty_available()) GTEST_SKIP() << "no pseudo-terminals here (POSIX only)";
  auto glove = pty_glove("GLVU000000000004");
  auto& sim = *glove;
  sim.faults([](tovi_sim::SimFaults& f) { f.noise = {0x01, 0x02, 0x57, 0x00}; });  // junk before each frame

  DiscoverySettings s;
  s.udp = false;
  const std::string pty = sim.pty_path();
  s.list_serial_ports = [pty] {
    return std::optional(std::vector<SerialPortInfo>{
        SerialPortInfo{"/dev/ttyS-none", false, 0, 0, std::nullopt},
        SerialPortInfo{pty, true, kUsbVendorId, kUsbProductId, "USB-SN"},
        SerialPortInfo{"/dev/null", true, kUsbVendorId, 0x1234, std::nullopt}});
  };
  auto found = scan(s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, TransportKind::Usb);
  EXPECT_EQ(found[0].address, pty);
  EXPECT_EQ(found[0].serial_number, "GLVU000000000004");
  EXPECT_EQ(found[0].device_type, 1);
  sim.faults([](tovi_sim::SimFaults& f) { f.noise.clear(); });

  connections::ClientManager reg;
  auto events = reg.subscribe_disconnects();
  device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto c = connections::connect_device("usb", "ignored", found[0], o, {}, reg);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->client_serial_number(), "GLVU000000000004");
  EXPECT_EQ(events.try_recv().value(), connections::ConnectionEvent::connected(TransportKind::Usb, "usb", "GLVU000000000004"));
  auto v = c->get_raw("glove/info/serial");
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  auto st = c->subscribe_raw("glove/imu");
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_TRUE(st->recv_for(2s).ok());
  EXPECT_TRUE(reg.disconnect("usb", DisconnectReason::UserInitiated).ok());
}

// A peer flooding a scan window with distinct replies: at most the cap is taken, with one
// warning, and the scan ends at its window or its cap. The flood goes on until the scan returns
// (30 s at most): a scan that kept reading while replies come would take all of that, one that
// keeps its window returns at it plus the time to take what it read (on a busy machine, with
// sanitizers, that is up to seconds).
TEST(DiscoveryUdp, ReplyFloodIsCappedAndTheScanKeepsItsWindow) {
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  sock.non_blocking(true);
  const std::uint16_t port = sock.local_endpoint().port();
  constexpr auto kWindow = 1500ms;
  std::atomic<std::size_t> sent{0};
  std::atomic<bool> scan_done{false};
  std::thread flood([&] {
    std::array<std::uint8_t, 1500> buf{};
    asio::ip::udp::endpoint from;
    std::size_t n = 0;
    asio::error_code ec = asio::error::would_block;
    const auto wait_until = std::chrono::steady_clock::now() + 5s;
    while (ec == asio::error::would_block && std::chrono::steady_clock::now() < wait_until) {
      n = sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec == asio::error::would_block) std::this_thread::sleep_for(1ms);
    }
    if (ec) return;
    auto frame = tovi_core::link::parse_link_frame(std::span(buf.data(), n));
    if (!frame.ok()) return;
    message::RequestBody body;
    if (!message::decode_request_body(tovi_core::link::msg::DISCOVER, frame->payload, body)) return;
    const asio::ip::udp::endpoint to(from.address(), std::get<message::DiscoverReqBody>(body).reply_port);
    const auto end = std::chrono::steady_clock::now() + kWindow + 30s;
    for (std::size_t i = 0; !scan_done.load() && std::chrono::steady_clock::now() < end; ++i) {
      auto r = reply_frame(fmt::format("FLOOD{:011}", i), {127, 0, 0, 1}, 40000, 2, {2, 6, 1}, 1);
      asio::error_code send_ec;
      sock.send_to(asio::buffer(r), to, 0, send_ec);
      while (send_ec && !scan_done.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();  // the receiver's buffer is full: wait for it to read
        sock.send_to(asio::buffer(r), to, 0, send_ec);
      }
      sent.fetch_add(1);
    }
  });
  DiscoverySettings s;
  s.usb = false;
  s.broadcast_address = "127.0.0.1";
  s.port = port;
  s.udp_window = kWindow;
  s.list_interfaces = [] { return std::optional(std::vector<LocalInterface>{LocalInterface{"lo", "127.0.0.1"}}); };
  const auto t0 = std::chrono::steady_clock::now();
  auto found = scan(s);
  const auto took = std::chrono::steady_clock::now() - t0;
  scan_done.store(true);
  flood.join();
  ASSERT_GT(sent.load(), kMaxRepliesPerWindow);
  EXPECT_EQ(found.size(), kMaxRepliesPerWindow);
  EXPECT_LE(took, kWindow + 10s);
  EXPECT_EQ(logs.count_containing("the most one window takes"), 1u);
}

TEST(DiscoveryMerge, ManyDevicesMergeInOnePass) {
  std::vector<DiscoveredDevice> list;
  for (int i = 0; i < 10000; ++i) list.push_back(udp_rec("10.0.0.2:1", fmt::format("SN{}", i)));
  for (int i = 0; i < 10000; ++i) list.push_back(zenoh_device(fmt::format("SN{}", i)));
  // The processor time of the merge, which a busy machine's preemptions leave alone (a pass that
  // compared every pair would take seconds of it).
  std::vector<DiscoveredDevice> out;
  EXPECT_LT(tovi_testing::thread_cpu_of([&] { out = dedupe_discovered(list); }), 1s);
  ASSERT_EQ(out.size(), 10000u);
  EXPECT_EQ(out[9999].serial_number, "SN9999");
  EXPECT_EQ(out[9999].kind, TransportKind::Udp);
}

// Noise that looks like a frame head before every frame on the serial line: the DISCOVER probe
// and the link's framer both reject it by its CRC and find the frame behind it.
TEST(DiscoveryUsb, FalseFrameHeadNoiseLosesNothing) {
  if (!tovi_sim::SimDevice::pty_available()) GTEST_SKIP() << "no pseudo-terminals here (POSIX only)";
  auto glove = pty_glove("GLVU000000000005");
  auto& sim = *glove;
  std::vector<std::uint8_t> false_head{0x57, 0x10, tovi_core::link::msg::GET_RESP, 0};
  false_head.resize(16, 0x33);
  false_head.insert(false_head.end(), {10, 0});  // a payload of 10 bytes: 30 bytes of "frame"
  sim.faults([&](tovi_sim::SimFaults& f) { f.noise = false_head; });

  DiscoverySettings s;
  s.udp = false;
  const std::string pty = sim.pty_path();
  s.list_serial_ports = [pty] {
    return std::optional(std::vector<SerialPortInfo>{SerialPortInfo{pty, true, kUsbVendorId, kUsbProductId, "USB-SN"}});
  };
  auto found = scan(s);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].serial_number, "GLVU000000000005");

  connections::ClientManager reg;
  device::ConnectOptions o;
  o.auto_time_sync_interval = std::nullopt;
  auto c = connections::connect_device("usb", "ignored", found[0], o, {}, reg);
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  for (int i = 0; i < 20; ++i) {
    auto v = c->get_raw("glove/info/serial");
    ASSERT_TRUE(v.ok()) << i << ": " << v.error().to_string();
  }
  EXPECT_TRUE(reg.disconnect("usb", DisconnectReason::UserInitiated).ok());
}
