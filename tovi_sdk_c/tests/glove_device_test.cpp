// The glove's device exports against a simulated glove on 127.0.0.1, in a temporary HOME.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "c_sim_fixture.hpp"
#include "tovi_core/platform/files.hpp"

namespace {

using c_sim::connect_addr;
using c_sim::last_error;
using c_sim::quick_options;
using c_sim::unique;

// Access bits that an entry can combine: kGet | kSet is 0x03, a resource that can be both read and
// written.
constexpr std::uint8_t kGet = 0x01, kSet = 0x02, kAction = 0x10;
// The manager glove profile numbers its resources from 0x10 in this order; ours follow.
constexpr std::uint16_t kFirstExtra = 0x10 + 9;

// Gives the eight bytes in the host's memory order, so the comparisons with the device's stored
// bytes hold on a little-endian host only.
std::vector<std::uint8_t> f64_bytes(double v) {
  std::vector<std::uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);  // little-endian host
  return b;
}

// A named function rather than a lambda, because the constructor below chooses between its address
// and nullptr in one conditional expression.
void with_sensitivity_resource(tovi_sim::SimConfig& c) { tovi_sim::add_tactile_sensitivity_resource(c); }

// A glove with the identity and network resources; with_sensitivity, it also declares the
// tactile sensitivity parameter as a device resource.
struct GloveDevice {
  // The order must match the entries of o.extra below, since resource() finds an entry by adding
  // its enumerator to kFirstExtra: Port is 5, so its id is 0x19 + 5 = 0x1E. Inserting an entry in
  // one list only makes the checks read a neighbour's bytes.
  enum Extra : std::uint16_t { Serial, Firmware, HwVersion, HandSide, Ip, Port, Reboot };
  // The port comes already encoded, so that a test can also hand the device bytes that are no
  // valid port.
  static tovi_sim::ManagerGloveOptions options(const std::string& serial, std::vector<std::uint8_t> port) {
    tovi_sim::ManagerGloveOptions o;
    // Texts are stored as postcard strings, while the hardware version is three plain bytes, read
    // back as major 1, minor 3 and patch 0.
    o.extra = {
        {"serial_number", kGet, 0x000C, false, tovi_sim::postcard_string(serial)},
        {"firmware_version", kGet, 0x000C, false, tovi_sim::postcard_string("2.4.1")},
        {"hw_version", kGet, 0x0011, false, {1, 3, 0}},
        {"hand_side", kGet, 0x000C, false, tovi_sim::postcard_string("right")},
        {"ip_address", kGet | kSet, 0x000C, false, tovi_sim::postcard_string("192.168.4.1")},
        {"data_port", kGet | kSet, 0x0002, false, std::move(port)},
        {"reboot", kAction, 0x000B, false, {}},
    };
    return o;
  }
  // One serial goes both into the serial_number resource and to the simulator. A test passes its
  // own when it has to know the name of the glove's parameter file before connecting.
  explicit GloveDevice(bool with_sensitivity = false, std::vector<std::uint8_t> port = tovi_sim::postcard_varint(7400),
                       const std::string& serial = unique("GLVDEV"))
      : sim(options(serial, std::move(port)), serial,
            with_sensitivity ? &with_sensitivity_resource : nullptr) {
    const ToviConnectOptions o = quick_options();
    // An EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. A failed connection therefore doesn't stop the test here, and each test asserts
    // that dev is not null before using it.
    EXPECT_EQ(connect_addr(sim.address(), unique("gdev"), &o, &dev), TOVI_OK) << last_error();
  }
  // The destructor's body runs before the members are destroyed, so the handle is released while
  // the simulated glove still exists.
  ~GloveDevice() { tovi_dev_release(dev); }
  std::vector<std::uint8_t> resource(Extra e) const { return stored(0, kFirstExtra + e); }
  std::vector<std::uint8_t> sensitivity() const {
    return stored(tovi_sim::kSensitivityNode, tovi_sim::kSensitivityResource);
  }
  // Reads the simulator directly, past the library, so a test can tell what reached the device
  // from what a getter reports. An absent resource comes back as an empty vector, which fails the
  // comparison instead of throwing.
  std::vector<std::uint8_t> stored(std::uint16_t node, std::uint16_t id) const {
    return sim.sim->resource(node, id).value_or(std::vector<std::uint8_t>{});
  }

  c_sim::GloveSim sim;
  ToviDevice* dev = nullptr;
};

class GloveDeviceExports : public ::testing::Test {
 protected:
  // Built before a test's body and destroyed after it, so it outlives the gloves made in that
  // body.
  tovi_testing::TempHome home;
};

using TextGet = ToviStatus (*)(ToviDevice*, char*, size_t, size_t*);

// Runs the same sequence on each text getter: a size query, a buffer one byte short, an exact fit
// and a buffer with room to spare.
TEST_F(GloveDeviceExports, TextResourcesNeedRoomForTheNulAndZeroTheRest) {
  GloveDevice g;
  ASSERT_NE(g.dev, nullptr);
  const struct {
    const char* name;
    TextGet get;
    std::string want;
  } cases[] = {
      {"tovi_glove_get_sn", tovi_glove_get_sn, g.sim.serial},
      {"tovi_glove_get_version", tovi_glove_get_version, "2.4.1"},
      {"tovi_glove_get_ip", tovi_glove_get_ip, "192.168.4.1"},
      {"tovi_glove_get_hand_side", tovi_glove_get_hand_side, "right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.want.size();
    std::size_t needed = 0;
    // A null buffer of length 0 asks for the size alone: "2.4.1" has 5 characters, so 6 bytes are
    // needed.
    EXPECT_EQ(c.get(g.dev, nullptr, 0, &needed), TOVI_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, n + 1);
    EXPECT_EQ(last_error(), std::string(c.name) + ": buffer too small (need " + std::to_string(n + 1) +
                                " bytes including NUL)");
    // The 'x' filling shows which bytes a call wrote; the 8 extra bytes leave room to see a write
    // past the given length.
    std::vector<char> buf(n + 8, 'x');
    needed = 0;
    // Length n would hold the characters but not the NUL, the largest size that must still be
    // refused.
    EXPECT_EQ(c.get(g.dev, buf.data(), n, &needed), TOVI_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, n + 1);
    EXPECT_EQ(buf[0], 'x') << "a short buffer is left alone";
    // The smallest size that works, here also with a null out_needed, which is optional.
    EXPECT_EQ(c.get(g.dev, buf.data(), n + 1, nullptr), TOVI_OK) << last_error();
    EXPECT_EQ(std::string(buf.data()), c.want);
    EXPECT_EQ(buf[n + 1], 'x') << "nothing is written beyond buf_len";
    // Now the whole buffer is offered and all of it after the text must be zero: "right" in 13
    // bytes leaves bytes 5 to 12 as NUL, replacing the 'x' still there from the exact fit.
    EXPECT_EQ(c.get(g.dev, buf.data(), buf.size(), &needed), TOVI_OK);
    for (std::size_t i = n; i < buf.size(); ++i) EXPECT_EQ(buf[i], '\0') << "byte " << i;
  }
}

TEST_F(GloveDeviceExports, NetworkSettingsAndVersionRoundTripThroughTheDevice) {
  GloveDevice g;
  ASSERT_NE(g.dev, nullptr);
  ToviHwVersion hw{};
  ASSERT_EQ(tovi_glove_get_hw_version(g.dev, &hw), TOVI_OK) << last_error();
  EXPECT_EQ(hw.major, 1);
  EXPECT_EQ(hw.minor, 3);
  EXPECT_EQ(hw.patch, 0);
  tovi_hw_version_free(&hw);

  std::uint16_t port = 0;
  ASSERT_EQ(tovi_glove_get_port(g.dev, &port), TOVI_OK) << last_error();
  EXPECT_EQ(port, 7400);
  // These ports take one, two and three varint bytes (300 is 0xAC 0x02), which covers each encoded
  // length of a 16-bit value, up to its maximum.
  for (const std::uint16_t p : {std::uint16_t{1}, std::uint16_t{300}, std::uint16_t{65535}}) {
    ASSERT_EQ(tovi_glove_set_port(g.dev, p), TOVI_OK) << last_error();
    // The device's own bytes are checked before the getter, so a setter and getter that merely
    // agree with each other would not pass.
    EXPECT_EQ(g.resource(GloveDevice::Port), tovi_sim::postcard_varint(p));
    ASSERT_EQ(tovi_glove_get_port(g.dev, &port), TOVI_OK);
    EXPECT_EQ(port, p);
  }

  ASSERT_EQ(tovi_glove_set_ip(g.dev, "10.1.2.3"), TOVI_OK) << last_error();
  EXPECT_EQ(g.resource(GloveDevice::Ip), tovi_sim::postcard_string("10.1.2.3"));
  char ip[32];
  ASSERT_EQ(tovi_glove_get_ip(g.dev, ip, sizeof ip, nullptr), TOVI_OK);
  EXPECT_STREQ(ip, "10.1.2.3");
  // The byte 0xFF occurs in no valid UTF-8 text.
  EXPECT_EQ(tovi_glove_set_ip(g.dev, "\xff\xfe"), TOVI_ERR_INVALID_ARG);
  EXPECT_EQ(last_error().rfind("invalid UTF-8 in C string: ", 0), 0u) << last_error();
  EXPECT_EQ(g.resource(GloveDevice::Ip), tovi_sim::postcard_string("10.1.2.3")) << "a refused text reaches no device";

  EXPECT_EQ(tovi_glove_reboot(g.dev), TOVI_OK) << last_error();
  // The hand's export is given the glove's handle and must succeed on it too.
  EXPECT_EQ(tovi_hand_2_reboot(g.dev), TOVI_OK) << last_error();
}

TEST_F(GloveDeviceExports, APortOfFourVarintBytesIsADecodeErrorThatTouchesNothing) {
  // Each varint byte carries 7 bits, so these four encode 1 << 21 = 2097152, beyond 65535; a
  // 16-bit value never needs more than three bytes.
  GloveDevice g(false, {0x80, 0x80, 0x80, 0x01});
  ASSERT_NE(g.dev, nullptr);
  // A marker no getter would produce here, so that a write on the failing path shows.
  std::uint16_t port = 0xBEEF;
  EXPECT_EQ(tovi_glove_get_port(g.dev, &port), TOVI_ERR_PROTOCOL);
  EXPECT_EQ(last_error().rfind("tovi_glove_get_port: decode: ", 0), 0u) << last_error();
  EXPECT_EQ(port, 0xBEEF);
}

TEST_F(GloveDeviceExports, AResourceTheDeviceLacksIsNotFound) {
  // Default options leave extra empty, so the glove connects but has neither a serial number
  // resource nor a reboot action.
  tovi_sim::ManagerGloveOptions bare;
  c_sim::GloveSim sim(bare);
  const ToviConnectOptions o = quick_options();
  ToviDevice* dev = nullptr;
  ASSERT_EQ(connect_addr(sim.address(), unique("gbare"), &o, &dev), TOVI_OK) << last_error();
  std::size_t needed = 77;
  EXPECT_EQ(tovi_glove_get_sn(dev, nullptr, 0, &needed), TOVI_ERR_NOT_FOUND);
  EXPECT_EQ(needed, 77u) << "out_needed is written only after a good decode";
  EXPECT_EQ(tovi_glove_reboot(dev), TOVI_ERR_NOT_FOUND);
  tovi_dev_release(dev);
}

double read_sensitivity(ToviDevice* dev) {
  // Starts at a value that no test expects, so a failed read also fails the caller's comparison.
  double v = -1;
  EXPECT_EQ(tovi_glove_get_tactile_binary_sensitivity(dev, &v), TOVI_OK) << last_error();
  return v;
}

TEST_F(GloveDeviceExports, SensitivityIsStoredAsGivenAndReadAsApplied) {
  GloveDevice g;
  ASSERT_NE(g.dev, nullptr);
  EXPECT_EQ(read_sensitivity(g.dev), 1.0) << "unset";
  // NaN and the infinities need their own refusal: NaN compares false with everything, so a test
  // for v <= 0 would let it through, and +infinity is positive.
  for (const double bad : {0.0, -0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(tovi_glove_set_tactile_binary_sensitivity(g.dev, bad), TOVI_ERR_INVALID_ARG) << bad;
    EXPECT_EQ(last_error(), "tovi_glove_set_tactile_binary_sensitivity: sensitivity must be positive and finite");
  }
  EXPECT_EQ(read_sensitivity(g.dev), 1.0) << "nothing refused was stored";
  // Reads go through a float and a clamp to 0.5 to 3.0. So 10.0 reads as 3.0 and 0.1 as 0.5, and
  // 1.3 comes back as its nearest float. 1e300 exceeds the float range and reads as 1.0, like an
  // unset value, not as the upper limit. 4.9e-324, the smallest positive double, is accepted and
  // reads as 0.5.
  const struct {
    double stored, read;
  } cases[] = {
      {10.0, 3.0}, {0.1, 0.5}, {1e300, 1.0}, {1.3, 1.2999999523162842}, {2.0, 2.0}, {4.9e-324, 0.5},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(tovi_glove_set_tactile_binary_sensitivity(g.dev, c.stored), TOVI_OK) << last_error();
    // Exact equality is meant: a read that skipped the float step would return 1.3 itself and
    // fail.
    EXPECT_EQ(read_sensitivity(g.dev), c.read) << c.stored;
  }
}

TEST_F(GloveDeviceExports, AnIntegerInTheStoreReadsAsItsValue) {
  const std::string serial = unique("GLVINT");
  const auto params = home.path() / ".tovi" / "sdk" / "params";
  std::filesystem::create_directories(params);
  // Written before the glove connects, under the glove's serial. The temporary stream closes at
  // the end of the statement, so the file is complete by then. The value is a TOML integer, 2 and
  // not 2.0.
  std::ofstream(params / (serial + ".toml")) << "[algorithms.tactile_binary]\nsensitivity = 2\n";
  GloveDevice g(false, tovi_sim::postcard_varint(7400), serial);
  ASSERT_NE(g.dev, nullptr);
  EXPECT_EQ(read_sensitivity(g.dev), 2.0);
}

TEST_F(GloveDeviceExports, ADisconnectedGloveRefusesTheWriteAndStillReadsTheStore) {
  GloveDevice g;
  ASSERT_NE(g.dev, nullptr);
  ASSERT_EQ(tovi_glove_set_tactile_binary_sensitivity(g.dev, 2.5), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_dev_disconnect(g.dev), TOVI_OK) << last_error();
  EXPECT_EQ(tovi_glove_set_tactile_binary_sensitivity(g.dev, 1.5), TOVI_ERR_DISCONNECTED);
  // 2.5 tells the stored value from both the refused 1.5 and the 1.0 of an unset store.
  EXPECT_EQ(read_sensitivity(g.dev), 2.5);
}

TEST_F(GloveDeviceExports, ADeviceThatDeclaresTheSensitivityIsReadWhereItWasWritten) {
  GloveDevice g(true);
  ASSERT_NE(g.dev, nullptr);
  ASSERT_EQ(tovi_glove_set_tactile_binary_sensitivity(g.dev, 2.25), TOVI_OK) << last_error();
  EXPECT_EQ(g.sensitivity(), f64_bytes(2.25)) << "the device took the value";
  EXPECT_EQ(read_sensitivity(g.dev), 2.25) << "and the read takes it from there, not from the store";
  ASSERT_EQ(tovi_glove_set_tactile_binary_sensitivity(g.dev, 10.0), TOVI_OK);
  EXPECT_EQ(g.sensitivity(), f64_bytes(10.0));
  EXPECT_EQ(read_sensitivity(g.dev), 3.0) << "with the same clamp";
  // Changes the device behind the library's back. The last value set was 10.0, so a read from
  // anything kept on the host would give 3.0; 0.5 can only come from the device's 0.3, clamped.
  g.sim.sim->set_resource(tovi_sim::kSensitivityNode, tovi_sim::kSensitivityResource, f64_bytes(0.3));
  EXPECT_EQ(read_sensitivity(g.dev), 0.5);
}

#ifndef _WIN32  // POSIX only
TEST_F(GloveDeviceExports, HandModelPathNeedsANamedUserAndARegularFile) {
  const auto urdf = home.path() / "hand.urdf";
  std::ofstream(urdf) << "<robot name=\"right_hand\"/>\n";
  {
    // This glove lives in its own block, so it is released before the user changes; the second one
    // connects under the named user.
    GloveDevice g;
    ASSERT_NE(g.dev, nullptr);
    EXPECT_EQ(tovi_glove_set_hand_model_path(g.dev, tovi_core::platform::path_text(urdf).c_str()), TOVI_ERR_UNSUPPORTED);
    EXPECT_NE(last_error().find("the default SDK user does not support a custom hand_model_path"), std::string::npos)
        << last_error();
    char buf[8];
    EXPECT_EQ(tovi_glove_get_hand_model_path(g.dev, buf, sizeof buf, nullptr), TOVI_ERR_NOT_FOUND) << "unset";
  }

  ToviUserInfo user{}, current{};
  ASSERT_EQ(tovi_create_user("Ann", nullptr, nullptr, &user), TOVI_OK) << last_error();
  ASSERT_EQ(tovi_switch_user(user.user_id, &current), TOVI_OK) << last_error();
  tovi_user_info_free(&current);
  tovi_user_info_free(&user);
  GloveDevice g;
  ASSERT_NE(g.dev, nullptr);
  const auto fifo = home.path() / "model.fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // library must notice the file type without such an open; the time limit below checks that.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tovi_glove_set_hand_model_path(g.dev, tovi_core::platform::path_text(fifo).c_str()), TOVI_ERR_INTERNAL);
  EXPECT_NE(last_error().find("hand_model_path is not readable"), std::string::npos) << last_error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "a FIFO is refused without blocking";
  // A path of spaces alone counts as empty.
  EXPECT_EQ(tovi_glove_set_hand_model_path(g.dev, "  "), TOVI_ERR_INTERNAL);
  EXPECT_NE(last_error().find("hand_model_path cannot be empty"), std::string::npos) << last_error();

  ASSERT_EQ(tovi_glove_set_hand_model_path(g.dev, tovi_core::platform::path_text(urdf).c_str()), TOVI_OK) << last_error();
  const std::string want = urdf.string();
  std::vector<char> out(want.size() + 8, 'x');
  std::size_t needed = 0;
  // One byte short again, as the path fits but its NUL does not. Unlike the text resources above,
  // a successful call here leaves the bytes after the NUL alone.
  EXPECT_EQ(tovi_glove_get_hand_model_path(g.dev, out.data(), want.size(), &needed), TOVI_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, want.size() + 1);
  ASSERT_EQ(tovi_glove_get_hand_model_path(g.dev, out.data(), out.size(), &needed), TOVI_OK) << last_error();
  EXPECT_EQ(std::string(out.data()), want);
  EXPECT_EQ(out[want.size() + 1], 'x') << "the rest of the buffer is left as it was";
  ToviUserInfo back{};
  // The switch names no device, so the chosen user is not tied to this glove; going back keeps Ann
  // from staying selected after the test.
  ASSERT_EQ(tovi_switch_to_default_user(&back), TOVI_OK);
  tovi_user_info_free(&back);
}
#endif

TEST_F(GloveDeviceExports, TimeSyncReportsTheExchange) {
  GloveDevice g;
  ASSERT_NE(g.dev, nullptr);
  // The device's clock runs 250 ms behind, so the correction to add is positive, +250000 us.
  g.sim.sim->set_clock_skew_us(-250000);
  ToviTimeSyncResult r{};
  // Wall-clock time, to compare with host_time_us; the call's duration is taken from the steady
  // clock, which adjustments of the system time don't disturb.
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const auto call_start = std::chrono::steady_clock::now();
  ASSERT_EQ(tovi_glove_sync_time(g.dev, &r), TOVI_OK) << last_error();
  const auto call_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - call_start);
  // One exchange places the device clock within half its round trip (however its two ways
  // shared it), and the round trip lies within the call.
  EXPECT_NEAR(static_cast<double>(r.offset_us), 250000.0, static_cast<double>(r.rtt_us) / 2 + 1000)
      << r.rtt_us << " us round trip";
  // The offset reported to the caller must be the very one the device was told to apply, not a
  // second estimate.
  EXPECT_EQ(r.offset_us, g.sim.sim->applied_offset_us());
  EXPECT_GT(r.rtt_us, 0u);
  EXPECT_LE(r.rtt_us, static_cast<std::uint64_t>(call_us.count()));
  EXPECT_GE(r.host_time_us, static_cast<std::uint64_t>(before));
  // Distinct values in the three fields, so that a failed call that wrote to the result would
  // show.
  ToviTimeSyncResult untouched{1, 2, 3};
  ASSERT_EQ(tovi_dev_disconnect(g.dev), TOVI_OK);
  EXPECT_NE(tovi_glove_sync_time(g.dev, &untouched), TOVI_OK);
  EXPECT_EQ(untouched.offset_us, 1);
  EXPECT_EQ(untouched.host_time_us, 3u);
}

}  // namespace
