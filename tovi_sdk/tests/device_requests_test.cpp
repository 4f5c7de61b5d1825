// The device object's paths, lists, routing and requests against simulated gloves on 127.0.0.1.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>

#include "manager_fixture.hpp"
#include "tovi_client/connections/connect.hpp"
#include "tovi_core/link/messages.hpp"
#include "tovi_sdk/subscription/subscription.hpp"
#include "tovi_sdk/subscription_hub/hub.hpp"
#include "tovi_sdk/users/user_ops.hpp"

namespace mgr_test {
namespace {

namespace dv = tovi_sdk::device;
namespace msg = tovi_core::link::msg;
using tovi_sim::ExtraResource;

using DeviceTest = DeviceFixture;

TEST_F(DeviceTest, PathChecksTestTheLeadingSlashFirst) {
  auto p = dv::validate_param_path("/sensor/gain");
  ASSERT_FALSE(p);
  // `to_string()` puts the error kind and the quoted path in front of the text that `reason()`
  // returns alone, which is why the topic check below has the shorter string.
  EXPECT_EQ(p.error().to_string(),
            "Invalid path format '/sensor/gain': param path must not start with '/'. Use '.' to separate node levels, "
            "e.g., 'sensor.gain' instead of '/sensor/gain'.");
  auto t = dv::validate_topic_path("/x");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().reason(),
            "topic path must not start with '/'. Use 'sensor/tactile_matrix' instead of '/sensor/tactile_matrix'.");
  for (auto* check : {&dv::validate_param_path, &dv::validate_topic_path}) {
    auto e = (*check)("");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().reason(), "path cannot be empty");
  }
  EXPECT_TRUE(dv::validate_param_path("sensor.gain"));
  EXPECT_EQ(dv::param_path_to_resource_path("a.b.c"), "a/b/c");
}

TEST_F(DeviceTest, DeviceTypesGiveTheirKindsAndTheRangeWarningOnce) {
  struct Case {
    std::uint16_t type;
    std::uint8_t kind;
    bool warns;
  };
  // The kind is the low byte and the warning comes from a set high byte: 0x0102 gives 2 with a
  // warning, while 0x00FE gives 254 without one, as it still fits a byte.
  const Case cases[] = {{0x0102, 2, true}, {0x00FE, 0xFE, false}, {0x0001, 1, false}};
  for (const auto& c : cases) {
    // Made anew for each case and before connecting, so it covers both the connection and the
    // `device_type()` call, and a warning from an earlier case is not counted.
    tovi_sim::LogCapture logs;
    tovi_sim::ManagerGloveOptions o;
    o.device_type = c.type;
    GloveSim g(o);
    ToviDevice dev = connect(g);
    EXPECT_EQ(dev.device_type(), c.kind) << c.type;
    EXPECT_EQ(logs.count_containing("Device type value exceeds supported range"), c.warns ? 1u : 0u) << c.type;
  }
}

TEST_F(DeviceTest, AStoreThatFailsToLoadFallsBackToAnEmptyStoreOfTheCurrentUser) {
  tovi_sim::LogCapture logs;
  GloveSim g({}, {}, unique("BAD/SN"));  // not a safe storage name: the store cannot load
  ToviDevice dev = connect(g);
  // The fallback is a real store object: after the failed load the pointer is still set and can be
  // asked for its user.
  ASSERT_TRUE(dev.param_store());
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::device: Failed to load SdkParamStore for " + g.serial));
  EXPECT_TRUE(logs.contains(", using empty store for current user"));
  auto user = dev.param_store()->user_id();
  ASSERT_TRUE(user) << user.error().to_string();
  EXPECT_EQ(*user, "");
  EXPECT_TRUE(logs.contains("DEBUG tovi_sdk::device: [" + dev.device_name() +
                            "] Device does not expose comm_diag/hand, skipping comm-diag poll"));
  // The device still answers requests.
  EXPECT_TRUE(dev.get("settings.gain"));
}

TEST_F(DeviceTest, GetAndSetReachTheDeviceResourceOfTheDottedPath) {
  GloveSim g;
  ToviDevice dev = connect(g);
  auto v = dev.get("settings.gain");
  ASSERT_TRUE(v) << v.error().to_string();
  // Values cross this interface as postcard bytes and not as decoded numbers, so 400 is compared
  // in its encoded form.
  EXPECT_EQ(*v, tovi_sim::postcard_varint(400));
  ASSERT_TRUE(dev.set("settings.gain", tovi_sim::postcard_varint(123)));
  EXPECT_EQ(*dev.get("settings.gain"), tovi_sim::postcard_varint(123));
  auto missing = dev.get("no.such");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), tovi_sdk::SdkError::path_not_found("no.such"));
  auto bad = dev.set("/settings/gain", tovi_sim::postcard_varint(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, SdkErrorKind::InvalidPathFormat);
}

TEST_F(DeviceTest, TheDeprecatedTipOffsetsWarnsAndStillAsksTheDevice) {
  GloveSim g;
  ToviDevice dev = connect(g);
  // Captures from here on, so the warning is tied to the `get` call and not to connecting.
  tovi_sim::LogCapture logs;
  ASSERT_TRUE(dev.get("calibration.tip_offsets"));
  EXPECT_TRUE(logs.contains("WARN tovi_sdk::device: [" + dev.device_name() +
                            "] Param 'calibration.tip_offsets' is deprecated and no longer consumed by SDK; use "
                            "'calibration.hand_model_path' instead"));
  EXPECT_EQ(g.requests(msg::GET_REQ, "calibration/tip_offsets"), 1u);
}

TEST_F(DeviceTest, ActionChecksItsBitBeforeAnyTraffic) {
  GloveSim g;
  ToviDevice dev = connect(g);
  auto denied = dv::execute_action(dev, "reset_counters");
  ASSERT_FALSE(denied);
  // The resource exists but lacks the action right, so the error is a denial; the unknown path
  // below is reported as not found instead.
  EXPECT_EQ(denied.error(), tovi_sdk::SdkError::access_denied("reset_counters", tovi_sdk::AccessOp::Action));
  EXPECT_EQ(denied.error().required(), "ACTION");
  EXPECT_EQ(g.requests(msg::SET_REQ, "reset_counters"), 0u);
  auto missing = dv::execute_action(dev, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), tovi_sdk::SdkError::path_not_found("nope"));
  ASSERT_TRUE(dv::execute_action(dev, "calibrate_sensor"));
  // An action travels as a SET on its path, with the single byte 1 as payload.
  ASSERT_EQ(g.requests(msg::SET_REQ, "calibrate_sensor"), 1u);
  for (const auto& r : g.sim->requests()) {
    if (r.path == "calibrate_sensor") {
      EXPECT_EQ(r.bytes, std::vector<std::uint8_t>{1});
    }
  }
}

TEST_F(DeviceTest, ALinkPublisherIsRefusedByTheClient) {
  tovi_sim::ManagerGloveOptions o;
  // Access 0x08 passes the check for the publish right that `imu` fails below, so the refusal of
  // `haptics` comes from a later step, the link client.
  o.extra.push_back(ExtraResource{"haptics", 0x08, 0x000C});
  GloveSim g(o);
  ToviDevice dev = connect(g);
  auto p = dev.open_publisher("haptics");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().to_string().find("publish_raw only supported on Zenoh backend"), std::string::npos)
      << p.error().to_string();
  auto no_pub = dev.open_publisher("imu");
  ASSERT_FALSE(no_pub);
  EXPECT_EQ(no_pub.error().required(), "PUB");
  auto absent = dev.open_publisher("nothing");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), tovi_sdk::SdkError::path_not_found("nothing"));
}

TEST_F(DeviceTest, FindResourceNormalisesAndTellsInternalOnly) {
  GloveSim g;
  ToviDevice dev = connect(g);
  // The leading slash is dropped and the dots become slashes before the lookup; the record
  // returned carries the normalised path.
  auto found = dv::find_resource(dev, "/calibration.tip_offsets");
  ASSERT_TRUE(std::holds_alternative<dv::ResourceFound>(found));
  EXPECT_EQ(std::get<dv::ResourceFound>(found).info.path, "calibration/tip_offsets");
  EXPECT_TRUE(std::holds_alternative<dv::ResourceInternalOnly>(dv::find_resource(dev, "debug.raw_dump")));
  EXPECT_TRUE(std::holds_alternative<dv::ResourceNotFound>(dv::find_resource(dev, "nothing.here")));
}

// One lookup names the record a request uses and whether the path names only internal
// resources; the request given it reaches the device under that record.
TEST_F(DeviceTest, AResolvedPathCarriesItsRecordAndItsRefusal) {
  tovi_sim::ManagerGloveOptions o;
  o.extra.push_back(ExtraResource{"imu_raw/palm", 0x04, 0x0105});  // with hand_side, feeds the palm's virtual topics
  o.extra.push_back(ExtraResource{"hand_side", 0x01, 0x000C});
  GloveSim g(o);
  ToviDevice dev = connect(g);
  // Leading slash, leading dot and dotted spellings lead to the same record. A null record with
  // `internal_only` set, as for kf_imu/palm, is a virtual topic that is not public, while
  // imu_data/palm is a public virtual one and so is not marked. The flag therefore cannot be read
  // from the record alone, and `names_internal_only` takes the device as well.
  const struct {
    const char* path;
    const char* record;  // nullptr: no real record
    bool internal_only;
  } cases[] = {
      {"settings.gain", "settings/gain", false},   {"/settings/gain", "settings/gain", false},
      {".settings.gain", "settings/gain", false},  {"debug.raw_dump", "debug/raw_dump", true},
      {".debug.raw_dump", "debug/raw_dump", true}, {"/debug/raw_dump", "debug/raw_dump", true},
      {"kf_imu/palm", nullptr, true},              {"imu_data/palm", nullptr, false},
      {"nothing.here", nullptr, false},            {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto at = dv::resolve_path(dev, c.path);
    // Must stop the test on a mismatch, as the record is dereferenced below.
    ASSERT_EQ(at.record.has_value(), c.record != nullptr);
    if (c.record) {
      EXPECT_EQ(at.record->path, c.record);
      EXPECT_EQ(at.has_public_record, !at.record->internal);
    }
    EXPECT_EQ(dv::names_internal_only(dev, at, c.path), c.internal_only);
  }
  // The lookup made once here serves both a SET and a GET, and the counts below show one request
  // of each on the link.
  const auto at = dv::resolve_path(dev, "settings.gain");
  ASSERT_TRUE(dev.set("settings.gain", tovi_sim::postcard_varint(77), at));
  auto v = dev.get("settings.gain", at);
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v, tovi_sim::postcard_varint(77));
  EXPECT_EQ(g.requests(msg::GET_REQ, "settings/gain"), 1u);
  EXPECT_EQ(g.requests(msg::SET_REQ, "settings/gain"), 1u);
  // A lookup that found nothing fails as the device would, under the caller's path.
  const auto none = dv::resolve_path(dev, "no.such");
  EXPECT_EQ(dev.get("no.such", none).error(), tovi_sdk::SdkError::path_not_found("no.such"));
  EXPECT_EQ(dev.set("no.such", tovi_sim::postcard_varint(1), none).error(), tovi_sdk::SdkError::path_not_found("no.such"));
}

TEST_F(DeviceTest, ARealResourceShadowsTheVirtualOneOnlyWithSubAndTheSameSchema) {
  struct Case {
    std::uint8_t access;
    std::uint16_t schema;
    bool virtual_kept;
  };
  // imu_data/palm is a virtual topic of the glove with output 0x0105, fed by imu_raw/palm.
  const Case cases[] = {{0x04, 0x0105, false}, {0x01, 0x0105, true}, {0x04, 0x0000, true}};
  // The device record replaces the virtual topic when it can be subscribed (0x04) and has the same
  // schema (0x0105). The second case fails on access 0x01 and the third on schema 0x0000; in both
  // the virtual definition stays and a warning says so.
  for (const auto& c : cases) {
    tovi_sim::ManagerGloveOptions o;
    o.extra.push_back(ExtraResource{"imu_raw/palm", 0x04, 0x0105});
    o.extra.push_back(ExtraResource{"imu_data/palm", c.access, c.schema});
    GloveSim g(o);
    ToviDevice dev = connect(g);
    tovi_sim::LogCapture logs;
    EXPECT_EQ(dev.resolve_virtual("imu_data/palm"), c.virtual_kept) << int(c.access) << " " << c.schema;
    EXPECT_EQ(logs.contains("cannot shadow the virtual definition"), c.virtual_kept);
    // Counts rows flagged virtual: a topic replaced by the device record must have lost its
    // virtual row, and a kept one must be listed exactly once.
    std::size_t virtual_rows = 0;
    for (const auto& t : dev.list_topics()) virtual_rows += (t.path == "imu_data/palm" && t.is_virtual) ? 1 : 0;
    EXPECT_EQ(virtual_rows, c.virtual_kept ? 1u : 0u);
  }
}

TEST_F(DeviceTest, SubscriptionRoutesFollowTheDefinitions) {
  tovi_sim::ManagerGloveOptions o;
  o.extra.push_back(ExtraResource{"imu_raw/palm", 0x04, 0x0105});
  GloveSim g(o);
  ToviDevice dev = connect(g);
  struct Case {
    const char* path;
    std::uint8_t route;
  };
  // The route tells who serves a path: `imu` is a device resource and imu_data/palm is derived
  // from imu_raw/palm. An internal virtual topic and an internal device resource share the
  // internal route, and tf_static gets the same answer as an unknown name.
  const Case cases[] = {{"imu", dv::kRouteReal},          {"imu_data/palm", dv::kRouteVirtual},
                        {"kf_imu/index", dv::kRouteInternal}, {"tf_static", dv::kRouteNotDevice},
                        {"debug/raw_dump", dv::kRouteInternal}, {"nothing", dv::kRouteNotDevice}};
  for (const auto& c : cases) EXPECT_EQ(dev.subscription_route(c.path), c.route) << c.path;
}

// The route carries what the subscription needs: a real resource that shadows the virtual topic is
// chosen (and said so) once, and the subscription made on the route looks nothing up again.
TEST_F(DeviceTest, AnUntypedSubscriptionOnItsRouteChoosesOnce) {
  tovi_sim::ManagerGloveOptions o;
  o.extra.push_back(ExtraResource{"imu_raw/palm", 0x04, 0x0105});
  o.extra.push_back(ExtraResource{"imu_data/palm", 0x04, 0x0105});
  GloveSim g(o);
  ToviDevice dev = connect(g);
  // Being routed is not being allowed: settings/gain is a real record with `can_sub` false, and
  // the subscription on that route is what fails with SUB. A virtual topic has no record but still
  // carries its output schema, and an unknown path leaves the schema at 0.
  const struct {
    const char* path;
    std::uint8_t route;
    bool is_virtual, has_record, can_sub;
    std::uint16_t schema;
  } cases[] = {
      {"imu_data/palm", dv::kRouteReal, false, true, true, 0x0105},
      {"kf_imu/palm", dv::kRouteInternal, true, false, false, 0x0105},
      {"settings/gain", dv::kRouteReal, false, true, false, 0x0002},
      {"nothing", dv::kRouteNotDevice, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = dev.route_subscription(c.path);
    EXPECT_EQ(r.route, c.route);
    EXPECT_EQ(r.is_virtual, c.is_virtual);
    EXPECT_EQ(r.has_record, c.has_record);
    EXPECT_EQ(r.can_sub, c.can_sub);
    EXPECT_EQ(r.schema_id, c.schema);
    EXPECT_EQ(dev.subscription_route(c.path), c.route);
  }
  // Starts after the loop, which has already routed this path, so the count below covers a single
  // routing and a single subscription; a second choice made while subscribing would raise it to 2.
  tovi_sim::LogCapture logs;
  const auto route = dev.route_subscription("imu_data/palm");
  auto sub = dev.subscribe_untyped("imu_data/palm", route);
  ASSERT_TRUE(sub) << sub.error().to_string();
  EXPECT_EQ(sub->schema_id, 0x0105);
  EXPECT_EQ(logs.count_containing("is provided by the device as a real resource"), 1u);
  auto denied = dev.subscribe_untyped("settings/gain", dev.route_subscription("settings/gain"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().required(), "SUB");
  auto absent = dev.subscribe_untyped("nothing", dev.route_subscription("nothing"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), tovi_sdk::SdkError::path_not_found("nothing"));
  // Asking for the route of a badly formed path is allowed; the format error comes from the
  // subscription.
  auto slashed = dev.subscribe_untyped("/imu", dev.route_subscription("/imu"));
  ASSERT_FALSE(slashed);
  EXPECT_EQ(slashed.error().kind, SdkErrorKind::InvalidPathFormat);
  sub->guard->close();
}

TEST_F(DeviceTest, UntypedSubscriptionChecksPathAndRights) {
  GloveSim g;
  ToviDevice dev = connect(g);
  auto sub = dev.subscribe_untyped("imu");
  ASSERT_TRUE(sub) << sub.error().to_string();
  EXPECT_EQ(sub->schema_id, 0x0105);
  EXPECT_FALSE(sub->closed->load());
  // The path exists but has no subscribe right, which is reported as the missing right and not as
  // an unknown path.
  auto denied = dev.subscribe_untyped("settings/gain");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().required(), "SUB");
  auto absent = dev.subscribe_untyped("nothing");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), tovi_sdk::SdkError::path_not_found("nothing"));
  sub->guard->close();  // the hub entry given back once
}

TEST_F(DeviceTest, DroppingAnUntypedSubscriptionGivesItsHubEntryBack) {
  GloveSim g;
  ToviDevice dev = connect(g);
  auto& hub = *tovi_sdk::subscription_hub::SubscriptionHub::global();
  // The hub is global to the process, so entries are matched by device name and topic. A missing
  // entry counts as zero, the same as an entry without references.
  auto refs = [&]() -> std::uint64_t {
    for (const auto& e : hub.real_entries()) {
      if (e.key.device == dev.name() && e.key.topic == "imu") return e.ref_count;
    }
    return 0;
  };
  // Taken first and outside the block, so that one reference remains when `a` is destroyed and the
  // drop shows as 2 to 1 rather than as a vanished entry.
  auto b = dev.subscribe_untyped("imu");
  ASSERT_TRUE(b);
  {
    auto a = dev.subscribe_untyped("imu");
    ASSERT_TRUE(a);
    EXPECT_EQ(refs(), 2u);
  }  // the first record goes
  EXPECT_EQ(refs(), 1u);
  b->guard->close();
  // A guard that gave its reference back on each call could take one held by another subscriber,
  // so repeated closing must change nothing.
  b->guard->close();  // once only
  EXPECT_EQ(refs(), 0u);  // the entry is gone, and with it the device stream
}

// One simulated glove: how long it takes to apply the new rate after the SET, whether it applies
// it at all, and whether the check is expected to warn.
struct GearCase {
  std::chrono::milliseconds delay;
  bool applies;
  bool warns;
};

TEST_F(DeviceTest, TheGearCheckWaitsAtMostItsLimit) {
  const GearCase cases[] = {{0ms, true, false}, {10ms, true, false}, {0ms, false, true}};
  for (const auto& c : cases) {
    tovi_sim::ManagerGloveOptions o;
    o.gear_delay = c.delay;
    o.gear_applies = c.applies;
    GloveSim g(o);
    ToviDevice dev = connect(g);
    // The check follows a SET: a glove that applies it comes to report 50 Hz, and one that does
    // not still reports 100 Hz and gives the warning text.
    ASSERT_TRUE(dev.set("rate.imu_native", tovi_sim::postcard_varint(50)));
    tovi_sim::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    dv::after_rate_param_set(dev, "rate/imu_native");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(logs.contains("gear 50 Hz not applied within 60ms (device still reports 100 Hz)"), c.warns)
        << c.delay.count() << " " << c.applies;
    // The delay runs from the SET's arrival, a little before the check starts.
    EXPECT_GE(took, c.warns ? dv::kGearConfirmLimit : c.delay / 2);
    // A wide ceiling, far above the 60 ms named in the warning: it shows that the wait ends
    // without making the test depend on machine load.
    EXPECT_LT(took, 1s);
  }
}

TEST_F(DeviceTest, AGearConfirmedAtOnceReadsTheCapabilitiesOnce) {
  GloveSim g;
  ToviDevice dev = connect(g);
  ASSERT_TRUE(dev.set("rate.imu_native", tovi_sim::postcard_varint(50)));
  // Connecting may have read the capabilities already, so the counts are taken as a difference.
  const auto before = g.requests(msg::GET_REQ, "rate/capabilities");
  dv::after_rate_param_set(dev, "rate/imu_native");
  // One read is enough when the first answer already shows 50 Hz; a higher count would mean
  // polling on after the confirmation.
  EXPECT_EQ(g.requests(msg::GET_REQ, "rate/capabilities") - before, 1u);
  // Another path is not a rate parameter: nothing is read.
  dv::after_rate_param_set(dev, "settings/gain");
  EXPECT_EQ(g.requests(msg::GET_REQ, "rate/capabilities") - before, 1u);
}

#ifndef _WIN32  // POSIX only
TEST_F(DeviceTest, HandModelPathAcceptsOnlyBoundedRegularTextFiles) {
  GloveSim g;
  ToviDevice dev = connect(g);
  // Before a user is created and switched to, even blank text is refused as unsupported, so that
  // check comes ahead of the text. The same blank text fails as empty once the user is active.
  auto dflt = dv::set_hand_model_path(dev, "   ");
  ASSERT_FALSE(dflt);
  EXPECT_EQ(dflt.error().kind, SdkErrorKind::UnsupportedOperation);

  auto& ops = SdkManager::global().user_ops();
  auto u = ops.create_user("Hand Tester", std::nullopt, std::nullopt);
  ASSERT_TRUE(u) << u.error().to_string();
  ASSERT_TRUE(ops.switch_user(u->user_id));

  const auto dir = home.path() / "models";
  std::filesystem::create_directories(dir);
  const auto good = dir / "hand.urdf";
  std::ofstream(good) << "<robot name=\"hand\"/>";
  const auto invalid = dir / "bad.urdf";
  // The bytes 0xff and 0xfe cannot occur in UTF-8, so the file can be read but is not valid text.
  std::ofstream(invalid) << std::string("\xff\xfe", 2);
  const auto big = dir / "big.urdf";
  { std::ofstream(big) << ""; }
  // One byte over the limit of 16777216, to test the boundary itself; the file is grown by size
  // and not written out.
  std::filesystem::resize_file(big, dv::kHandModelMaxBytes + 1);
  const auto fifo = dir / "pipe";
  // Opening a pipe for reading normally blocks until a writer appears, and this one has none, so
  // the type check has to come before any blocking open or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string text;
    const char* error;  // null: accepted
  };
  // The refusals share a start and then give their own cause. /dev/zero can be read without end,
  // so it has to fall to the file-type check. The last entry has spaces before the path and a line
  // feed after it; both are trimmed, and the store receives the bare path.
  const Case cases[] = {
      {"   ", "Invalid configuration: hand_model_path cannot be empty"},
      {(dir / "absent").string(), "Invalid configuration: hand_model_path is not readable (No such file or directory)"},
      {"/dev/zero", "Invalid configuration: hand_model_path is not readable (not a regular file)"},
      {fifo.string(), "Invalid configuration: hand_model_path is not readable (not a regular file)"},
      {dir.string(), "Invalid configuration: hand_model_path is not readable (not a regular file)"},
      {big.string(), "Invalid configuration: hand_model_path is not readable (file is larger than 16777216 bytes)"},
      {invalid.string(), "Invalid configuration: hand_model_path is not readable (stream did not contain valid UTF-8)"},
      {"  " + good.string() + "\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = dv::set_hand_model_path(dev, c.text);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(dev.param_store()->get_string("calibration.hand_model_path"), good.string());
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), c.error) << c.text;
    }
  }
}
#endif

TEST_F(DeviceTest, DeviceTextInLogLinesHasControlCharactersEscaped) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit lengths 7 and 3 count the bytes by hand, as the NUL would otherwise end its
  // string early. A backslash is doubled, so an escaped line feed and a typed backslash with an n
  // stay different. A byte that is not valid UTF-8 becomes the replacement character, ef bf bd.
  const Case cases[] = {{"plain", "plain"},
                        {"a\nb\tc\r", "a\\nb\\tc\\r"},
                        {std::string("x\x1b[31my", 7), "x\\u{1b}[31my"},
                        {std::string("n\0m", 3), "n\\0m"},
                        {"bad\xff", "bad\xef\xbf\xbd"},
                        {"back\\slash", "back\\\\slash"}};
  for (const auto& c : cases) EXPECT_EQ(dv::log_text(c.in), c.out);

  // A device whose serial number carries a line feed cannot forge a log line.
  GloveSim a({}, {}, "SN\nFAKE");
  GloveSim b;
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Info);
  const std::string name = unique("esc");
  ToviDevice first = connect_glove(a, name);
  ASSERT_TRUE(first.disconnect());
  // The first glove holds the name again when the second one is registered under it below, so the
  // re-register line has to print the first glove's serial.
  ToviDevice first_again = connect_glove(a, name);
  tovi_client::connections::ClientManager side;
  tovi_client::device::ConnectOptions co;
  co.auto_time_sync_interval = std::nullopt;
  auto fresh = tovi_client::connections::connect_address(name, b.address(), co, side);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(SdkManager::global().register_connected_device(name, *fresh, false, false));
  EXPECT_TRUE(logs.contains("(sn SN\\nFAKE) before re-register"));
  for (const auto& l : logs.lines()) {
    // Lines from other modules are skipped; the rule is tested for what the SDK itself logs.
    if (l.find(" tovi_sdk::") == std::string::npos) continue;
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  }
  (void)side.disconnect(name, tovi_client::DisconnectReason::UserInitiated);
  (void)SdkManager::global().disconnect(name);
}

}  // namespace
}  // namespace mgr_test
