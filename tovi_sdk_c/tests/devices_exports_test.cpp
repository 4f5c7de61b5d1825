// Scan, connect and the generic device calls of the C interface, against simulated gloves on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "c_sim_fixture.hpp"

namespace {

using c_sim::connect_addr;
using c_sim::GloveSim;
using c_sim::last_error;
using c_sim::quick_options;
using c_sim::unique;

// googletest builds a new fixture object for each test, so each gets a home of its own. Gloves and
// handles are locals of the test body and are therefore gone before home is destroyed.
struct DeviceExports : ::testing::Test {
  tovi_testing::TempHome home;
};

// The rows also pin the order of the checks. The first has both a bad kind and a NULL alias and
// gets the text about the kind, so the target is judged before the alias. The rows about the alias
// or the device name therefore need a target that passes.
TEST_F(DeviceExports, ConnectRefusesTargetsInOrder) {
  const uint8_t bad_type = 4;
  struct Case {
    ToviConnectTarget target;
    const char* alias;
    const char* text;
    // Rows that give no fourth value expect an argument error; the ones about device names
    // override it.
    ToviStatus status = TOVI_ERR_INVALID_ARG;
  };
  const Case cases[] = {
      {{7, nullptr, 0, nullptr}, nullptr,
       "tovi_connect: invalid ToviConnectTarget.kind = 7 (expected 0=SN, 1=Addr or 2=Handedness)"},
      {{TOVI_TARGET_KIND_SN, nullptr, 0, nullptr}, "a", "null string pointer"},
      {{TOVI_TARGET_KIND_ADDR, "\xff", 0, nullptr}, "a",
       "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0"},
      {{TOVI_TARGET_KIND_HANDEDNESS, "", 1, nullptr}, "a",
       "tovi_connect: ToviConnectTarget.value must be NULL for KIND_HANDEDNESS"},
      {{TOVI_TARGET_KIND_HANDEDNESS, nullptr, 2, nullptr}, "a",
       "tovi_connect: invalid ToviConnectTarget.handedness = 2 (expected TOVI_HANDEDNESS_LEFT or "
       "TOVI_HANDEDNESS_RIGHT)"},
      {{TOVI_TARGET_KIND_HANDEDNESS, nullptr, 0, &bad_type}, "a",
       "tovi_connect: invalid ToviConnectTarget.device_type = 4 (expected a TOVI_DEVICE_TYPE_* value)"},
      {{TOVI_TARGET_KIND_ADDR, "127.0.0.1:1", 0, nullptr}, nullptr, "tovi_connect: alias_or_null must not be NULL"},
      // The manager's refusal of a device name keeps its status: ErrInternal.
      {{TOVI_TARGET_KIND_ADDR, "127.0.0.1:1", 0, nullptr}, "a/b",
       "Invalid device name 'a/b': device name cannot contain '/' character", TOVI_ERR_INTERNAL},
      {{TOVI_TARGET_KIND_ADDR, "127.0.0.1:1", 0, nullptr}, "a.b",
       "Invalid device name 'a.b': device name cannot contain '.' character", TOVI_ERR_INTERNAL},
      {{TOVI_TARGET_KIND_ADDR, "127.0.0.1:1", 0, nullptr}, "", "Invalid device name '': device name cannot be empty",
       TOVI_ERR_INTERNAL},
  };
  ToviConnectOptions o = quick_options();
  for (const auto& c : cases) {
    // The address 0x1 is a marker that is compared and never dereferenced. It shows that a refused
    // connect leaves the caller's pointer as it was, where a NULL start could not tell "untouched"
    // from "set to NULL".
    ToviDevice* sentinel = reinterpret_cast<ToviDevice*>(0x1);
    ToviDevice* dev = sentinel;
    EXPECT_EQ(tovi_connect(&c.target, c.alias, &o, &dev), c.status) << c.text;
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(dev, sentinel) << c.text;
  }
  // tovi_auto_connect alone reports the same text as an argument error.
  ToviDevice* dev = nullptr;
  EXPECT_EQ(tovi_auto_connect("a.b", &dev), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "Invalid device name 'a.b': device name cannot contain '.' character");
  EXPECT_EQ(dev, nullptr);
}

// The rows sit on both sides of the limit: 99 is refused and 100 connects. An interval of 0 is
// refused only while syncing is on; with it off the value is not judged and the connect succeeds.
TEST_F(DeviceExports, TimeSyncIntervalIsCheckedWhenOn) {
  GloveSim glove;
  struct Case {
    uint8_t on;
    uint64_t interval;
    ToviStatus status;
    const char* text;
  };
  const Case cases[] = {
      {1, 0, TOVI_ERR_INTERNAL, "Invalid configuration: auto_time_sync_interval cannot be zero; use None to disable"},
      {1, 99, TOVI_ERR_INTERNAL, "Invalid configuration: auto_time_sync_interval must be >= 100ms"},
      {1, 100, TOVI_OK, nullptr},
      {0, 0, TOVI_OK, nullptr},
  };
  for (const auto& c : cases) {
    ToviConnectOptions o = quick_options();
    o.auto_time_sync = c.on;
    o.auto_time_sync_interval_ms = c.interval;
    ToviDevice* dev = nullptr;
    EXPECT_EQ(connect_addr(glove.address(), unique("sync"), &o, &dev), c.status) << c.interval;
    if (c.text != nullptr) {
      EXPECT_EQ(last_error(), c.text);
      EXPECT_EQ(dev, nullptr);
      // A refused connect gave no handle, so there is nothing to disconnect or release for this
      // row.
      continue;
    }
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(tovi_dev_is_connected(dev), 1);
    EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
    tovi_dev_release(dev);
  }
}

// An address's port is a number from 1 to 65535; the system's resolver would take 99999 as 34463
// (modulo 65536) and "" or 0 as port 0. A glove listens on its port P: P + 65536 and P + 131072
// are refused by name and reach nothing, while P itself connects.
TEST_F(DeviceExports, AnAddressPortOutsideOneTo65535IsRefusedByName) {
  GloveSim glove;
  const std::string port = std::to_string(glove.sim->udp_port());
  // 99999 and 165535 both leave 34463 modulo 65536, and 65536 leaves 0. The two sums leave the
  // glove's own port: with P = 40000, 105536 and 171072 both reduce to 40000, so a port cut to 16
  // bits would connect. The signs, spaces, trailing letter and hex form are spellings that a
  // lenient number parser such as strtol may accept in whole or in part.
  const std::string ports[] = {"",      "0",     "65536", "99999", "165535", std::to_string(glove.sim->udp_port() + 65536u),
                               std::to_string(glove.sim->udp_port() + 131072u), "+80", "-80", "80a", " 80", "80 ",
                               "0x50"};
  ToviConnectOptions o = quick_options();
  for (const auto& p : ports) {
    ToviDevice* sentinel = reinterpret_cast<ToviDevice*>(0x1);
    ToviDevice* dev = sentinel;
    const std::string address = "127.0.0.1:" + p;
    EXPECT_EQ(connect_addr(address, unique("port"), &o, &dev), TOVI_ERR_UNSUPPORTED) << address;
    EXPECT_EQ(last_error(), "Unsupported operation: connecting by address requires a port from 1 to 65535, e.g. "
                            "\"127.0.0.1:7447\" — got port \"" + p + "\" in \"" + address + "\"");
    EXPECT_EQ(dev, sentinel) << address;
  }
  // The error text alone would not prove that nothing was sent. The glove really listens on the
  // port that the two sums reduce to, so a count of zero means that no connect got as far as a
  // greeting.
  EXPECT_EQ(glove.sim->count_received(tovi_core::link::msg::HELLO), 0u);
  // An IPv6 address keeps its brackets in the example.
  ToviDevice* dev = nullptr;
  EXPECT_EQ(connect_addr("[::1]:0", unique("port"), &o, &dev), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Unsupported operation: connecting by address requires a port from 1 to 65535, e.g. "
                          "\"[::1]:7447\" — got port \"0\" in \"[::1]:0\"");
  // The texts for an address without a port and for one without ':' stay.
  EXPECT_EQ(connect_addr("127.0.0.1", unique("port"), &o, &dev), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Unsupported operation: connecting by address requires a port, e.g. \"127.0.0.1:7447\" — got "
                          "\"127.0.0.1\"");
  EXPECT_EQ(connect_addr("COM3", unique("port"), &o, &dev), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Unsupported operation: Direct USB path connection not yet supported. Use scan() + connect by SN.");

  // The same glove answers on its plain port, which shows that it was reachable all along and that
  // the zero count above did not come from a dead simulator.
  ASSERT_EQ(connect_addr("127.0.0.1:" + port, unique("port"), &o, &dev), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
  tovi_dev_release(dev);
}

// The lowest and the highest port are ports like any other: a glove on either connects. Where
// that port cannot be bound here (taken, or privileged), the connect fails on the link, never by
// the port's refusal.
TEST_F(DeviceExports, PortsOneAnd65535AreAccepted) {
  using Edit = void (*)(tovi_sim::SimConfig&);
  // Lambdas without captures convert to the plain function pointer Edit, so each row can carry its
  // own change to the simulator's configuration.
  const std::pair<std::uint16_t, Edit> edges[] = {
      {65535, [](tovi_sim::SimConfig& c) { c.udp_port = 65535; }},
      {1, [](tovi_sim::SimConfig& c) { c.udp_port = 1; }},
  };
  ToviConnectOptions o = quick_options();
  for (const auto& [port, edit] : edges) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // Declared outside the try block so that a glove that did start stays alive through the
    // connect. When its constructor throws, the pointer stays null, and that picks the weaker
    // check further down.
    std::unique_ptr<GloveSim> glove;
    try {
      glove = std::make_unique<GloveSim>(tovi_sim::ManagerGloveOptions{}, unique("GLV"), edit);
    } catch (const std::exception& e) {
      std::printf("no glove on %s (%s): only the refusal is checked\n", address.c_str(), e.what());
    }
    ToviDevice* dev = nullptr;
    const ToviStatus s = connect_addr(address, unique("edge"), &o, &dev);
    if (glove) {
      ASSERT_EQ(s, TOVI_OK) << address << ": " << last_error();
      EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
      tovi_dev_release(dev);
    } else {
      EXPECT_NE(s, TOVI_OK) << address;
      // Any failure is accepted here except the one whose text complains about the port, since
      // that would mean the edge value itself was refused.
      EXPECT_EQ(last_error().find("requires a port"), std::string::npos) << last_error();
    }
  }
}

TEST_F(DeviceExports, OptionsDefaultAndWideTimeoutsConnect) {
  ToviConnectOptions o;
  // The junk fill makes sure that the defaults read below were written by the call and were not in
  // the memory by chance.
  std::memset(&o, 0xAB, sizeof o);
  ASSERT_EQ(tovi_connect_options_default(&o), &o);
  EXPECT_EQ(o.request_timeout_ms, 1000u);
  EXPECT_EQ(o.max_retries, 3u);
  EXPECT_EQ(o.zenoh_fallback, 1);
  EXPECT_EQ(o.auto_time_sync_interval_ms, 30000u);
  EXPECT_EQ(o.auto_time_sync, 1);

  GloveSim glove;
  // 100000 ms counts as 65535 (not 100000 mod 65536); a wrapped retry count of 65536 would
  // be 0 retries.
  o.request_timeout_ms = 100000;
  // The fields not set here keep their defaults, so time syncing stays on at 30000 ms, well above
  // the 100 ms minimum that a connect enforces.
  o.max_retries = 65536;
  o.zenoh_fallback = 0;
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(glove.address(), unique("wide"), &o, &dev), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
  tovi_dev_release(dev);
}

TEST_F(DeviceExports, IdentityOfAConnectedGlove) {
  tovi_sim::ManagerGloveOptions mo;
  mo.device_type = 0x0102;
  // A right hand (wire byte 2) whose serial holds two 2-byte characters.
  GloveSim glove(mo, "SN-\xc3\xa9t\xc3\xa9-0001", [](tovi_sim::SimConfig& c) { c.hand = 2; });
  const std::string alias = unique("ident");
  ToviDevice* dev = nullptr;
  ToviConnectOptions o = quick_options();
  ASSERT_EQ(connect_addr(glove.address(), alias, &o, &dev), TOVI_OK) << last_error();

  const auto sn_len = static_cast<int32_t>(glove.serial.size());
  // NULL with length 0 is the size query: it returns the byte count without the closing zero, so a
  // caller needs a buffer of one byte more.
  EXPECT_EQ(tovi_dev_serial_number(dev, nullptr, 0), sn_len);
  char buf[32];
  EXPECT_EQ(tovi_dev_serial_number(dev, buf, sizeof buf), sn_len);
  EXPECT_STREQ(buf, glove.serial.c_str());
  // A buffer of 6 would cut inside the first 'é' (bytes 3 and 4): the cut falls before it.
  std::memset(buf, 'x', sizeof buf);
  // Length 5 has room for 4 bytes of text and the zero. The fourth byte is only the first half of
  // 'é', so the text ends after 3 bytes. The result is the number of bytes written, not the full
  // length, so only a query with length 0 tells how much there is.
  EXPECT_EQ(tovi_dev_serial_number(dev, buf, 5), 3);
  EXPECT_STREQ(buf, "SN-");
  // One byte more makes room for both halves of 'é': 3 + 2 = 5 bytes of text and the zero.
  EXPECT_EQ(tovi_dev_serial_number(dev, buf, 6), 5);
  EXPECT_STREQ(buf, "SN-\xc3\xa9");
  EXPECT_EQ(tovi_dev_serial_number(dev, buf, 0), sn_len);
  EXPECT_EQ(tovi_dev_serial_number(dev, nullptr, 4), -1);
  EXPECT_EQ(last_error(), "dev_property_accessor: NULL buffer with non-zero len");

  EXPECT_EQ(tovi_dev_device_name(dev, buf, sizeof buf), static_cast<int32_t>(alias.size()));
  // Compares contents, as one side is a std::string. The alias has to stay under 32 bytes to fit
  // into buf with its zero.
  EXPECT_EQ(buf, alias);
  EXPECT_EQ(tovi_dev_model(dev, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "0x0102");
  uint8_t type = 9;
  EXPECT_EQ(tovi_dev_device_type(dev, &type), TOVI_OK);
  EXPECT_EQ(type, TOVI_DEVICE_TYPE_HAND_2);
  // 9 is neither hand, so a side that the call failed to write would not pass as a valid one.
  int32_t side = 9;
  EXPECT_EQ(tovi_dev_handedness(dev, &side), TOVI_OK);
  EXPECT_EQ(side, TOVI_HANDEDNESS_RIGHT);
  EXPECT_EQ(tovi_dev_transport(dev), TOVI_TRANSPORT_UDP);
  EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
  EXPECT_EQ(tovi_dev_is_connected(dev), 0);
  // The handle outlives the connection: its texts stay readable.
  EXPECT_EQ(tovi_dev_serial_number(dev, buf, sizeof buf), sn_len);
  tovi_dev_release(dev);
}

TEST_F(DeviceExports, GetSetExecuteAndLists) {
  GloveSim glove;
  ToviDevice* dev = nullptr;
  ToviConnectOptions o = quick_options();
  ASSERT_EQ(connect_addr(glove.address(), unique("calls"), &o, &dev), TOVI_OK) << last_error();

  uint8_t* value = nullptr;
  size_t len = 0;
  ASSERT_EQ(tovi_dev_get(dev, "settings.gain", &value, &len), TOVI_OK) << last_error();
  EXPECT_EQ(std::vector<uint8_t>(value, value + len), tovi_sim::postcard_varint(400));
  // The library hands over the buffer, and the caller gives it back with the same length it
  // received. This has to happen before the next GET overwrites value and len.
  tovi_buffer_free(value, len);

  const std::vector<uint8_t> gain = tovi_sim::postcard_varint(512);
  ASSERT_EQ(tovi_dev_set(dev, "settings.gain", gain.data(), gain.size()), TOVI_OK) << last_error();
  // Written under the dotted path and read back under the one with a slash, which shows that both
  // name the same resource. 512 differs from the starting 400, so the old value cannot pass for
  // the new one.
  ASSERT_EQ(tovi_dev_get(dev, "settings/gain", &value, &len), TOVI_OK) << last_error();
  EXPECT_EQ(std::vector<uint8_t>(value, value + len), gain);
  tovi_buffer_free(value, len);

  // An internal resource is not found, under the path as given.
  for (const char* p : {"debug/raw_dump", "debug.raw_dump", "/debug/raw_dump"}) {
    // After a refused GET the marker must still be there. It is not a buffer, so it is not freed.
    value = reinterpret_cast<uint8_t*>(0x1);
    EXPECT_EQ(tovi_dev_get(dev, p, &value, &len), TOVI_ERR_NOT_FOUND) << p;
    EXPECT_EQ(last_error(), std::string("Path not found: ") + p);
    EXPECT_EQ(value, reinterpret_cast<uint8_t*>(0x1));
    // NULL with length 0 is an acceptable empty value, so the call gets as far as judging the
    // path. With length 2, as below, the NULL pointer itself is refused.
    EXPECT_EQ(tovi_dev_set(dev, p, nullptr, 0), TOVI_ERR_NOT_FOUND) << p;
    EXPECT_EQ(tovi_dev_execute(dev, p), TOVI_ERR_NOT_FOUND) << p;
  }
  EXPECT_EQ(tovi_dev_set(dev, "settings.gain", nullptr, 2), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_dev_set: NULL buf with nonzero len");

  EXPECT_EQ(tovi_dev_execute(dev, "calibrate_sensor"), TOVI_OK) << last_error();
  // The path exists but is no action, so the answer is "unsupported" rather than "not found".
  EXPECT_EQ(tovi_dev_execute(dev, "settings/gain"), TOVI_ERR_UNSUPPORTED);
  EXPECT_EQ(last_error(), "Access denied for 'settings/gain': resource does not support ACTION operation");

  ToviParamInfo* params = nullptr;
  size_t n = 0;
  ASSERT_EQ(tovi_dev_list_params(dev, &params, &n), TOVI_OK);
  bool saw_gain = false;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_NE(params[i].path, nullptr);
    const std::string p = params[i].path;
    EXPECT_NE(p, "imu");             // SUB only: not a parameter
    EXPECT_NE(p, "debug/raw_dump");  // internal
    EXPECT_TRUE(params[i].can_get || params[i].can_set) << p;
    if (p == "settings/gain" || p == "settings.gain") {
      saw_gain = true;
      EXPECT_EQ(params[i].can_get, 1);
      EXPECT_EQ(params[i].can_set, 1);
    }
    if (p == "reset_counters") {
      EXPECT_EQ(params[i].can_get, 0);
      EXPECT_EQ(params[i].can_set, 1);
    }
  }
  EXPECT_TRUE(saw_gain);
  // The array is freed with the count it came with, and before n is reused for the topics.
  tovi_param_array_free(params, n);

  ToviTopicInfo* topics = nullptr;
  ASSERT_EQ(tovi_dev_list_topics(dev, &topics, &n), TOVI_OK);
  bool saw_imu = false;
  for (size_t i = 0; i < n; ++i) {
    const std::string p = topics[i].path;
    // Once true it stays true, so imu may stand anywhere in the list.
    saw_imu = saw_imu || p == "imu";
    EXPECT_EQ(topics[i].scope, 0);
    EXPECT_NE(p, "tf");
    EXPECT_NE(p, "tf_static");
    EXPECT_NE(p, "settings/gain");
  }
  EXPECT_TRUE(saw_imu);
  tovi_topic_array_free(topics, n);

  EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
  tovi_dev_release(dev);
}

// GET and SET under every form of path: public, internal (real or virtual), unknown, dotted,
// with a leading '/' or '.'. A path that names only an internal resource is refused under the
// path as given, whatever its form, and never reaches the device.
TEST_F(DeviceExports, RequestPathsAreRefusedOrServedUnderThePathAsGiven) {
  tovi_sim::ManagerGloveOptions opts;
  // With hand_side, imu_raw/palm feeds the palm's virtual topics (kf_imu/palm internal, imu_data/palm not).
  opts.extra.push_back(tovi_sim::ExtraResource{"imu_raw/palm", 0x04, 0x0105});
  opts.extra.push_back(tovi_sim::ExtraResource{"hand_side", 0x01, 0x000C});
  GloveSim glove(opts);
  ToviDevice* dev = nullptr;
  ToviConnectOptions o = quick_options();
  ASSERT_EQ(connect_addr(glove.address(), unique("paths"), &o, &dev), TOVI_OK) << last_error();
  const std::string slash_reason =
      "param path must not start with '/'. Use '.' to separate node levels, e.g., 'sensor.gain' instead of "
      "'/sensor/gain'.";
  // The rows show which check wins. "/debug/raw_dump" breaks the rule about a leading slash and
  // yet is "not found", so the test for internal resources comes before the one for the format.
  // "/settings/gain" is public and does get the format error. A leading '.' is accepted:
  // ".settings.gain" is served.
  const struct {
    const char* path;
    ToviStatus status;
    std::string text;  // for both GET and SET; empty when served
  } cases[] = {
      {"settings.gain", TOVI_OK, ""},
      {"settings/gain", TOVI_OK, ""},
      {".settings.gain", TOVI_OK, ""},
      {"debug/raw_dump", TOVI_ERR_NOT_FOUND, "Path not found: debug/raw_dump"},
      {"debug.raw_dump", TOVI_ERR_NOT_FOUND, "Path not found: debug.raw_dump"},
      {"/debug/raw_dump", TOVI_ERR_NOT_FOUND, "Path not found: /debug/raw_dump"},
      {".debug.raw_dump", TOVI_ERR_NOT_FOUND, "Path not found: .debug.raw_dump"},
      {"kf_imu/palm", TOVI_ERR_NOT_FOUND, "Path not found: kf_imu/palm"},
      {"imu_data/palm", TOVI_ERR_NOT_FOUND, "Path not found: imu_data/palm"},
      {"no.such", TOVI_ERR_NOT_FOUND, "Path not found: no.such"},
      {"no/such", TOVI_ERR_NOT_FOUND, "Path not found: no/such"},
      {"/settings/gain", TOVI_ERR_INTERNAL, "Invalid path format '/settings/gain': " + slash_reason},
      {"/settings.gain", TOVI_ERR_INTERNAL, "Invalid path format '/settings.gain': " + slash_reason},
      {"", TOVI_ERR_INTERNAL, "Invalid path format '': path cannot be empty"},
  };
  // 400 is also the value that the glove starts with. The SET in each served row writes the same
  // bytes again, so the GET of a later row still reads 400 and the rows do not depend on their
  // order.
  const std::vector<uint8_t> gain = tovi_sim::postcard_varint(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    uint8_t* value = reinterpret_cast<uint8_t*>(0x1);
    size_t len = 0;
    EXPECT_EQ(tovi_dev_get(dev, c.path, &value, &len), c.status);
    if (c.status == TOVI_OK) {
      EXPECT_EQ(std::vector<uint8_t>(value, value + len), gain);
      tovi_buffer_free(value, len);
    } else {
      EXPECT_EQ(last_error(), c.text);
      EXPECT_EQ(value, reinterpret_cast<uint8_t*>(0x1));
    }
    // Runs for refused rows too, with a valid value, so that the path is the only possible reason
    // for the refusal.
    EXPECT_EQ(tovi_dev_set(dev, c.path, gain.data(), gain.size()), c.status);
    if (c.status != TOVI_OK) {
      EXPECT_EQ(last_error(), c.text);
    }
  }
  // Looks through the requests that the glove recorded, because a "not found" could also have come
  // back from the device after a round trip.
  for (const auto& r : glove.sim->requests()) EXPECT_NE(r.path, "debug/raw_dump") << "msg_type " << int(r.msg_type);
  EXPECT_EQ(tovi_dev_disconnect(dev), TOVI_OK);
  tovi_dev_release(dev);
}

TEST_F(DeviceExports, ScanRefusesBadTypeBeforeScanning) {
  ToviDiscoveredDevice* found = nullptr;
  // The preset 7 shows that a refused scan leaves the caller's count alone; a scan that ran and
  // found nothing would be expected to report 0.
  size_t n = 7;
  const uint8_t four = 4;
  EXPECT_EQ(tovi_scan_devices(&four, &found, &n), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error(), "tovi_scan_devices: invalid device type = 4 (expected a TOVI_DEVICE_TYPE_* value)");
  EXPECT_EQ(n, 7u);
}

}  // namespace
