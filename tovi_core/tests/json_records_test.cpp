// JSON and TOML over the generated message records: every type round-trips and names its
// expectation text; the record-specific edge cases.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/toml.hpp"
#include "tovi_core/schemas/all.hpp"
#include "tovi_core/schemas/registry.hpp"

namespace {

using namespace tovi_core::codec;
namespace gen = tovi_core::schemas::generated;

// Owns one value whose type is known only through its descriptor, so the registry loops can handle
// every type with the same code. It keeps a reference, so the descriptor must outlive the holder.
struct Holder {
  const TypeDesc& t;
  void* p;
  // Raw storage comes first, then the value is constructed in place, so the codecs are handed a
  // live object.
  explicit Holder(const TypeDesc& td) : t(td), p(::operator new(td.size, std::align_val_t{alignof(std::max_align_t)})) {
    t.value->construct(p);
  }
  // Reverse order of the constructor: the value is destroyed before its memory goes. The delete
  // must name the same alignment as the new.
  ~Holder() {
    t.value->destroy(p);
    ::operator delete(p, std::align_val_t{alignof(std::max_align_t)});
  }
};

TEST(JsonRecords, EveryJsonTypeRoundTripsAndNamesItsExpectation) {
  int records = 0;
  for (const auto& s : tovi_core::schemas::all_schemas()) {
    // A round trip needs both directions, so a type with only one of the two JSON codecs is passed
    // over.
    if (!(s.codecs & kJsonEncode) || !(s.codecs & kJsonDecode)) continue;
    const TypeDesc& t = *s.type;
    Holder a(t), b(t);
    std::string text;
    // The default value in `a` is written, read into `b` and written again. Comparing the two
    // texts avoids the need for an equality operator on a type known only by descriptor.
    json::write_compact(t, a.p, text);
    auto r = json::read(t, text, b.p);
    ASSERT_TRUE(r) << s.name << ": " << r.error().to_string() << " in " << text;
    std::string again;
    json::write_compact(t, b.p, again);
    EXPECT_EQ(again, text) << s.name;
    std::string pretty;
    json::write_indented(t, a.p, pretty);
    // `b` already holds the values of the first read, so this checks only that the indented layout
    // is accepted.
    ASSERT_TRUE(json::read(t, pretty, b.p)) << s.name;
    // Only records are sure to refuse a bare number; for another kind, `5` could be a valid value.
    if (t.kind == Kind::Record) {
      ++records;
      Holder c(t);
      auto e = json::read(t, "5", c.p);
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().message, "invalid type: integer `5`, expected struct " + std::string(t.record->name)) << s.name;
      EXPECT_EQ(t.record->expecting, "struct " + std::string(t.record->schema_name));
    }
  }
  // Keeps the test from passing on an empty or badly shrunken registry, where the loop would check
  // little or nothing.
  EXPECT_GT(records, 100);
}

template <class T>
std::string err(std::string_view in) {
  auto r = from_json<T>(in);
  return r ? std::string("<ok>") : r.error().message;
}

// Changes the first match only. When `from` is absent the test is marked failed and the text comes
// back unchanged, so a change in the written form shows up here instead of leaving a case that
// edits nothing.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Most cases write a default value, change one member in the text and read it back, so the error
// can come only from that member. The search strings depend on the compact form: no spaces, and
// floating zeros written as `0.0`.
TEST(JsonRecords, EdgeCasesOfTheRecordTables) {
  using gen::emf_calibration_data::EmfCalibrationData;
  using gen::emf_channel_calibration::EmfChannelCalibration;
  using gen::emf_spatial_channel::EmfSpatialChannel;
  EXPECT_EQ(to_json(EmfCalibrationData{}), R"({"channels":[]})");
  const std::string ch = to_json(EmfChannelCalibration{});
  EXPECT_EQ(err<EmfChannelCalibration>(replace(ch, R"("rx_coef":[0.0,0.0,0.0])", R"("rx_coef":[0,0])")),
            "invalid length 2, expected an array of length 3");
  // This array does not count its extras, so the reader stops at the fourth element instead of
  // reporting a length of 4.
  EXPECT_EQ(err<EmfChannelCalibration>(replace(ch, R"("rx_coef":[0.0,0.0,0.0])", R"("rx_coef":[0,0,0,0])")),
            "trailing characters");
  EXPECT_EQ(err<EmfChannelCalibration>(replace(ch, R"("channel_id":0)", R"("channel_id":256)")),
            "invalid value: integer `256`, expected u8");
  // 255 is the largest u8 and is accepted, while 256 above is the first value refused.
  EXPECT_EQ(err<EmfChannelCalibration>(replace(ch, R"("channel_id":0)", R"("channel_id":255)")), "<ok>");
  EXPECT_EQ(err<EmfSpatialChannel>(R"({"rx_id":1})"), "missing field `runtime`");

  using gen::pose::Pose;
  const std::string pose = to_json(Pose{});
  EXPECT_EQ(err<Pose>(replace(pose, R"("position":[0.0,0.0,0.0])", R"("position":{"x":0,"y":0,"z":0})")),
            "invalid type: map, expected an array of length 3");
  EXPECT_EQ(err<Pose>(replace(pose, R"("position":[0.0,0.0,0.0])", R"("position":[0,0])")),
            "invalid length 2, expected an array of length 3");
  const std::string q = to_json(Pose{}.orientation);
  // A record can also be read from an array, one element per field, and integers are accepted for
  // its floating-point fields.
  EXPECT_EQ(err<decltype(Pose{}.orientation)>("[0,0,0,1]"), "<ok>");
  EXPECT_EQ(err<decltype(Pose{}.orientation)>("[0,0,1]"), "invalid length 3, expected struct Quaternion with 4 elements");

  using gen::tactile_glove_device_info::TactileGloveDeviceInfo;
  TactileGloveDeviceInfo info;
  info.serial = "AB";
  EXPECT_EQ(err<TactileGloveDeviceInfo>(replace(to_json(info), R"("hw_revision":[0,0,0,0])", R"("hw_revision":[1,0,0])")),
            "invalid length 3, expected an array of length 4");

  using gen::diag_joint::DiagJoint;
  // Numbers and booleans are not converted into each other: a u8 refuses `true` here, and a bool
  // refuses `1` below.
  EXPECT_EQ(err<DiagJoint>(replace(to_json(DiagJoint{}), R"("valid":0)", R"("valid":true)")),
            "invalid type: boolean `true`, expected u8");
  using gen::diag_code::DiagCode;
  EXPECT_EQ(err<DiagCode>(replace(to_json(DiagCode{}), R"("active":false)", R"("active":1)")),
            "invalid type: integer `1`, expected a boolean");
  using gen::diag_frame::DiagFrame;
  const std::string frame = to_json(DiagFrame{});
  const auto imu_at = frame.find("\"imu\":");
  ASSERT_NE(imu_at, std::string::npos);
  // Takes the first closing brace after the key as the end of the member, which holds only while
  // `imu` contains no nested object.
  const auto imu_end = frame.find('}', imu_at);
  std::string no_imu = frame;
  // With the key at 10 and the brace at 30, this erases 22 characters, 10 to 31. `imu` must
  // therefore not be the last member, or the brace of the frame would go instead of a comma.
  no_imu.erase(imu_at, imu_end - imu_at + 2);  // the member and its comma
  EXPECT_EQ(err<DiagFrame>(no_imu), "missing field `imu`");
  std::string null_imu = frame;
  // One character less than the erase above, so the comma stays. A null is reported as a wrong
  // type, not as a missing field.
  null_imu.replace(imu_at, imu_end - imu_at + 1, "\"imu\":null");
  EXPECT_EQ(err<DiagFrame>(null_imu), "invalid type: null, expected struct DiagImu");
  EXPECT_EQ(err<DiagFrame>("[]"), "invalid length 0, expected struct DiagFrame with 15 elements");

  using gen::node_diagnostics::NodeDiagnostics;
  EXPECT_EQ(err<NodeDiagnostics>(replace(to_json(NodeDiagnostics{}), R"("online":0)", R"("online":true)")),
            "invalid type: boolean `true`, expected u8");

  using gen::hand2_comm_summary::Hand2CommSummary;
  gen::hand2_comm_summary::Hand2CommSummary sum;
  // The largest 16-bit unsigned value, which must be written in full.
  sum.age_ms = 65535;
  const std::string st = to_json(sum);
  EXPECT_NE(st.find(R"("age_ms":65535)"), std::string::npos);
  EXPECT_EQ(err<Hand2CommSummary>(replace(st, R"("tactile_timeout_total":[0,0,0,0,0])", R"("tactile_timeout_total":[0,0,0,0])")),
            "invalid length 4, expected an array of length 5");
  EXPECT_EQ(err<Hand2CommSummary>("{}"), "missing field `age_ms`");

  using gen::load_spectrum_snapshot_head::LoadSpectrumSnapshotHead;
  LoadSpectrumSnapshotHead head;
  // These bytes are expected as a JSON array of numbers, not as a string.
  head.session = {0x00, 0xFF};
  // Above the 32-bit range, so a tick count cut to 32 bits would be written as 0. The `ull` suffix
  // is needed for the shift itself.
  head.ticks = 1ull << 40;
  const std::string ht = to_json(head);
  EXPECT_NE(ht.find(R"("session":[0,255])"), std::string::npos);
  EXPECT_NE(ht.find(R"("ticks":1099511627776)"), std::string::npos);

  using gen::backlash_config::BacklashConfig;
  BacklashConfig bc;
  bc.first_bin = -1;
  const std::string bt = to_json(bc);
  EXPECT_NE(bt.find(R"("first_bin":-1)"), std::string::npos);
  // The first `{` is the opening brace, so the unknown key comes before all the known ones. Its
  // nested value has to be skipped whole for the rest to compare equal to `bc`.
  EXPECT_EQ(*from_json<BacklashConfig>(replace(bt, "{", R"({"extra_key":[1,{"a":2}],)")), bc);
  // The i16 range ends at -32768, so this is the first value below it.
  EXPECT_EQ(err<BacklashConfig>(replace(bt, R"("first_bin":-1)", R"("first_bin":-32769)")),
            "invalid value: integer `-32769`, expected i16");
}

TEST(TomlRecords, StoredParameterTypesReadTheirTables) {
  // Every record with a stored-value read refuses a non-table with its expectation text,
  // and reads its own value form back.
  using gen::mit_param::MitParam;
  const toml::table t = toml::parse("v = true");
  EXPECT_EQ(from_toml_value<MitParam>(*t.get("v")).error().message, "invalid type: boolean `true`, expected struct MitParam");
  for (const auto& s : tovi_core::schemas::all_schemas()) {
    const TypeDesc& ty = *s.type;
    // Unlike the JSON test, this loop does not filter by codec: every record in the registry has
    // to pass.
    if (ty.kind != Kind::Record) continue;
    Holder a(ty), b(ty);
    auto node = toml_codec::to_node(ty, a.p);
    ASSERT_TRUE(node) << s.name << ": " << node.error().message;
    auto r = toml_codec::from_node(ty, *node.value(), b.p);
    ASSERT_TRUE(r) << s.name << ": " << r.error().message;
    std::string ta, tb;
    // JSON serves only as the means of comparison here, also for records that do not list a JSON
    // codec.
    json::write_compact(ty, a.p, ta);
    json::write_compact(ty, b.p, tb);
    EXPECT_EQ(ta, tb) << s.name;
    const toml::table bad = toml::parse("v = 1.5");
    // Reuses `b` as the target, which is fine only because its text was already taken for the
    // comparison above.
    EXPECT_EQ(toml_codec::from_node(ty, *bad.get("v"), b.p).error().message,
              "invalid type: floating point `1.5`, expected " + std::string(ty.record->expecting));
  }
}

}  // namespace
