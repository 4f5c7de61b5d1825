// The typed decoders through the shared library: payloads written here with a small postcard
// writer of the test's own (so a codec fault cannot hide on both sides), records read back
// field by field at the offsets of the public header.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tovi/tovi.h"

namespace {

// Feeds hand-written postcard payloads to the exported decoders and checks what their callbacks
// receive. Pc builds the bytes, run passes them to a decoder with Seen::cb as the callback, and
// Seen keeps the event, the presence of a record and the last error of each call. Field checks run
// inside the callback, so no record is read after its decoder returns. A table of minimal payloads
// then puts the decoders through the same error and pass-through checks. The hardware version
// decoder is tested apart, as it returns a status and writes to an out pointer.
std::string last_error() {
  const char* e = tovi_last_error();
  return e ? e : "";
}

// Postcard: unsigned integers above 8 bits as LEB128 varints, u8 and bool as one byte, floats
// little-endian, texts and lists led by their length, fixed arrays without one.
struct Pc {
  // Each method appends here and returns the writer, so a chain of calls reads in wire order.
  std::vector<std::uint8_t> b;
  // Seven bits go out at a time, lowest first, with the top bit set while more follow. For 300,
  // the low bits 0x2C become 0xAC and the remaining 2 goes out as 0x02. The do-while makes 0 one
  // zero byte; a plain while would write nothing.
  Pc& var(std::uint64_t v) {
    do {
      std::uint8_t byte = v & 0x7F;
      v >>= 7;
      if (v != 0) byte |= 0x80;
      b.push_back(byte);
    } while (v != 0);
    return *this;
  }
  Pc& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Pc& f32(float v) {
    std::uint8_t r[4];
    // Copies the float as it lies in memory, so the bytes are little-endian only on a
    // little-endian host.
    std::memcpy(r, &v, 4);
    b.insert(b.end(), r, r + 4);
    return *this;
  }
  Pc& f64(double v) {
    std::uint8_t r[8];
    std::memcpy(r, &v, 8);
    b.insert(b.end(), r, r + 8);
    return *this;
  }
  Pc& str(const std::string& s) {
    // The length counts bytes, not characters: a two-byte UTF-8 letter adds 2.
    var(s.size());
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  // Sequence number, timestamp and frame id, in that order: header(1, 2, "a") gives the bytes 01
  // 02 01 61.
  Pc& header(std::uint32_t seq, std::uint64_t ts, const std::string& frame) { return var(seq).var(ts).str(frame); }
  // Seven consecutive values, position first and orientation after it. With a base of 1,
  // position.x is 1 and orientation.w is 7, so a shifted field shows up as a wrong number.
  Pc& pose(float base) {
    for (int i = 0; i < 7; ++i) f32(base + static_cast<float>(i));
    return *this;
  }
};

// One callback: its event, whether it had a record, and the last error at that moment.
struct Call {
  std::uint8_t event;
  bool had_msg;
  // Copied during the callback, so later library calls on this thread cannot change what is
  // compared.
  std::string error;
};

// Everything one decoder call delivered.
template <class T>
struct Seen {
  std::vector<Call> calls;
  // May be empty, in which case the calls are only recorded.
  std::function<void(const T&)> inspect;
  // Static, so that its address fits the decoder's plain function pointer; the Seen object travels
  // through user_data.
  static void cb(std::uint8_t event, const T* msg, void* user_data) {
    auto* self = static_cast<Seen*>(user_data);
    // Recorded before the inspection, so the call is counted even if a fatal assertion leaves
    // inspect early.
    self->calls.push_back({event, msg != nullptr, last_error()});
    if (msg != nullptr && self->inspect) self->inspect(*msg);
  }
};

// T is named at the call, as in run<ToviImuData>, because it cannot be deduced from a lambda
// passed as inspect.
template <class T, class Decoder>
Seen<T> run(Decoder decode, const std::vector<std::uint8_t>& payload, std::function<void(const T&)> inspect = {}) {
  Seen<T> seen;
  seen.inspect = std::move(inspect);
  // The decoder gets the address of a local, which works because the callback comes before decode
  // returns.
  decode(TOVI_SUB_EVENT_DATA, payload.data(), payload.size(), &Seen<T>::cb, &seen);
  return seen;
}

TEST(Decoders, ImuDataEveryField) {
  Pc p;
  p.header(41, 1'700'000'000'123ull, "imu_palm");
  for (double v : {0.1, 0.2, 0.3, 0.9}) p.f64(v);
  // Each covariance block starts at its own base of 10, 20 or 30, so a value tells its block and
  // index: element 8 of the first is 18, and element 4 of the third is 34.
  for (int i = 0; i < 9; ++i) p.f64(10 + i);
  for (double v : {1.5, 2.5, 3.5}) p.f64(v);
  for (int i = 0; i < 9; ++i) p.f64(20 + i);
  for (double v : {-1.0, -2.0, 9.81}) p.f64(v);
  for (int i = 0; i < 9; ++i) p.f64(30 + i);
  auto seen = run<ToviImuData>(__tovi_decode_imu_data, p.b, [](const ToviImuData& m) {
    EXPECT_EQ(m.header.seq, 41u);
    EXPECT_EQ(m.header.timestamp_us, 1'700'000'000'123ull);
    EXPECT_STREQ(m.header.frame_id, "imu_palm");
    EXPECT_EQ(m.orientation.x, 0.1);
    EXPECT_EQ(m.orientation.w, 0.9);
    EXPECT_EQ(m.orientation_covariance[8], 18.0);
    EXPECT_EQ(m.angular_velocity.y, 2.5);
    EXPECT_EQ(m.angular_velocity_covariance[0], 20.0);
    EXPECT_EQ(m.linear_acceleration.z, 9.81);
    EXPECT_EQ(m.linear_acceleration_covariance[4], 34.0);
  });
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].event, TOVI_SUB_EVENT_DATA);
  EXPECT_TRUE(seen.calls[0].had_msg);
}

TEST(Decoders, FrameIdsAreCutAtACharacterBoundary) {
  struct Case {
    std::string frame_id;
    std::string want;
  };
  // At most 31 bytes of text are kept. The second id has 30 letters and then a two-byte character:
  // a cut at 31 would split that character, so the result falls back to 30. The third fits exactly
  // and stays whole.
  const Case cases[] = {
      {std::string(40, 'a'), std::string(31, 'a')},
      {std::string(30, 'b') + "\xC3\xA9" + "cc", std::string(30, 'b')},
      {std::string(31, 'c'), std::string(31, 'c')},
  };
  for (const auto& c : cases) {
    Pc p;
    p.header(1, 2, c.frame_id).var(0);  // a tactile frame without data
    auto seen = run<ToviTactileFrame>(__tovi_decode_tactile_frame, p.b, [&](const ToviTactileFrame& m) {
      EXPECT_EQ(std::string(m.header.frame_id), c.want);
      // Checks the whole rest of the field, so bytes left over after the terminator would be
      // noticed too.
      for (std::size_t i = c.want.size(); i < sizeof m.header.frame_id; ++i) EXPECT_EQ(m.header.frame_id[i], '\0');
      EXPECT_EQ(m.data, nullptr) << "an empty array is NULL";
      EXPECT_EQ(m.data_count, 0u);
    });
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_TRUE(seen.calls[0].had_msg);
  }
}

TEST(Decoders, DiagnosticsFrameNestedArraysInOrder) {
  Pc p;
  p.header(5, 6, "hand").str("SN-0001").str("warn");
  p.var(2);  // components
  // component 0: one code, one value
  p.u8(3).str("thumb_joint").str("joint").str("fault").str("error").str("over temperature").str("let it cool");
  // The list of codes, led by its count of 1. The code 0x2101 needs two varint bytes, 0x81 and
  // 0x42.
  p.var(1).var(0x2101).str("01-03-2101").str("OverTemp").u8(1).str("Error");
  p.var(1).str("temp").str("C").str("max").u8(1).f64(81.5);
  // The validity flag and timestamp of the sample close the component.
  p.u8(1).var(99);
  // component 1: nothing
  p.u8(4).str("").str("").str("").str("").str("").str("").var(0).var(0).u8(0).var(0);
  // The list that follows the components holds codes of the same layout, here one that is not
  // active.
  p.var(1).var(0x0001).str("01-00-0001").str("TestWarning").u8(0).str("Warn");
  auto seen = run<ToviDiagnosticsFrame>(__tovi_decode_diagnostics_frame, p.b, [](const ToviDiagnosticsFrame& m) {
    EXPECT_STREQ(m.serial_number, "SN-0001");
    EXPECT_STREQ(m.level, "warn");
    // A failed ASSERT leaves only this lambda, which is enough to keep the indexing below from
    // running on a short array.
    ASSERT_EQ(m.components_count, 2u);
    const ToviDiagnosticsEntry& c0 = m.components[0];
    EXPECT_EQ(c0.id, 3);
    EXPECT_STREQ(c0.name, "thumb_joint");
    EXPECT_STREQ(c0.message, "over temperature");
    EXPECT_STREQ(c0.action, "let it cool");
    ASSERT_EQ(c0.codes_count, 1u);
    EXPECT_EQ(c0.codes[0].code, 0x2101);
    EXPECT_STREQ(c0.codes[0].full_code, "01-03-2101");
    EXPECT_STREQ(c0.codes[0].name, "OverTemp");
    EXPECT_EQ(c0.codes[0].active, 1);
    EXPECT_STREQ(c0.codes[0].display_level, "Error");
    // The payload has no such field, so the decoder itself must supply the zero.
    EXPECT_EQ(c0.codes[0].reserved, 0u);
    ASSERT_EQ(c0.values_count, 1u);
    EXPECT_STREQ(c0.values[0].unit, "C");
    EXPECT_EQ(c0.values[0].valid, 1);
    EXPECT_EQ(c0.values[0].value, 81.5);
    EXPECT_EQ(c0.sample_valid, 1);
    EXPECT_EQ(c0.sample_timestamp_us, 99u);
    EXPECT_EQ(c0.reserved, 0u);
    const ToviDiagnosticsEntry& c1 = m.components[1];
    EXPECT_EQ(c1.id, 4);
    // Component 1 sent two empty lists, which arrive as NULL pointers with a count of 0.
    EXPECT_EQ(c1.codes, nullptr);
    EXPECT_EQ(c1.values, nullptr);
    EXPECT_EQ(c1.values_count, 0u);
    ASSERT_EQ(m.before_power_off_count, 1u);
    EXPECT_STREQ(m.before_power_off[0].name, "TestWarning");
    EXPECT_EQ(m.before_power_off[0].active, 0);
  });
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_TRUE(seen.calls[0].had_msg);
}

TEST(Decoders, ElementRecordsAndLentNumbers) {
  {  // skeleton: names, poses, confidence
    Pc p;
    // Each joint is a name, a seven-float pose and a confidence. The differing bases show whether
    // the second joint starts where the first one ends.
    p.header(1, 1, "s").var(2).str("wrist").pose(0.5f).f32(0.75f).str("thumb_tip").pose(1.0f).f32(0.25f);
    auto seen = run<ToviHandSkeleton>(__tovi_decode_hand_skeleton, p.b, [](const ToviHandSkeleton& m) {
      ASSERT_EQ(m.joints_count, 2u);
      EXPECT_STREQ(m.joints[1].name, "thumb_tip");
      EXPECT_EQ(m.joints[1].pose.position.x, 1.0f);
      EXPECT_EQ(m.joints[1].pose.orientation.w, 7.0f);
      EXPECT_EQ(m.joints[0].confidence, 0.75f);
    });
    EXPECT_EQ(seen.calls.size(), 1u);
  }
  {  // point cloud: its own frame, fields and bytes
    Pc p;
    // The header's frame id is "h" and the cloud's own is "cloud_frame", so mixing them up fails
    // the test. After the stride of 12 come one field (name, offset 4, type 7) and three data
    // bytes led by their length.
    p.header(1, 1, "h").str("cloud_frame").var(12).var(1).str("x").var(4).u8(7).var(3).u8(9).u8(8).u8(7);
    auto seen = run<ToviPointCloud>(__tovi_decode_point_cloud, p.b, [](const ToviPointCloud& m) {
      EXPECT_STREQ(m.frame_id, "cloud_frame");
      EXPECT_EQ(m.point_stride, 12u);
      ASSERT_EQ(m.fields_count, 1u);
      EXPECT_STREQ(m.fields[0].name, "x");
      EXPECT_EQ(m.fields[0].offset, 4u);
      EXPECT_EQ(m.fields[0].type, 7);
      ASSERT_EQ(m.data_len, 3u);
      EXPECT_EQ(m.data[0], 9);
      EXPECT_EQ(m.data[2], 7);
    });
    EXPECT_EQ(seen.calls.size(), 1u);
  }
  {  // transforms: no header
    Pc p;
    p.var(1).var(77).str("world").str("palm");
    // The values 0 to 6 fill the translation and then the rotation, so translation.z is 2 and
    // rotation.w is 6.
    for (int i = 0; i < 7; ++i) p.f32(static_cast<float>(i));
    auto seen = run<ToviFrameTransforms>(__tovi_decode_frame_transforms, p.b, [](const ToviFrameTransforms& m) {
      ASSERT_EQ(m.transforms_count, 1u);
      EXPECT_EQ(m.transforms[0].timestamp_us, 77u);
      EXPECT_STREQ(m.transforms[0].parent_frame_id, "world");
      EXPECT_STREQ(m.transforms[0].child_frame_id, "palm");
      EXPECT_EQ(m.transforms[0].translation.z, 2.0f);
      EXPECT_EQ(m.transforms[0].rotation.w, 6.0f);
    });
    EXPECT_EQ(seen.calls.size(), 1u);
  }
  {  // joint states: num_joints as sent, not the count
    Pc p;
    // The 20 is a field of its own, and the 1 after it is the real length of the list. A decoder
    // that took 20 as the count would run out of bytes.
    p.header(1, 1, "j").u8(20).var(1).u8(5).f32(0.5f).f32(1.5f).f32(2.5f);
    auto seen = run<ToviJointStateFrame>(__tovi_decode_joint_state_frame, p.b, [](const ToviJointStateFrame& m) {
      EXPECT_EQ(m.num_joints, 20);
      ASSERT_EQ(m.joints_count, 1u);
      EXPECT_EQ(m.joints[0].nid, 5);
      EXPECT_EQ(m.joints[0].effort, 2.5f);
    });
    EXPECT_EQ(seen.calls.size(), 1u);
  }
  {  // joint diagnostics with its inline summary
    Pc p;
    // One joint, whose status word uses all 32 bits and so takes five varint bytes.
    p.header(1, 1, "d").u8(1).var(1).u8(2).var(0xDEADBEEF).f32(1.f).f32(24.f).f32(40.f).var(0x1234).u8(98).var(7);
    // The summary follows the joints directly, with no length in front. Its mask is a raw byte
    // among varints, so reading it as the wrong kind could go unnoticed here; the distinct values
    // after it reveal a skipped or swapped field.
    p.var(12).u8(0x1F).var(1000).var(3).var(4).var(5).var(6).var(700).var(8).var(9).var(10);
    // Two fixed arrays of five, also without a length: the rates run from 90 to 94 as single
    // bytes, the timeouts from 100 to 104 as varints.
    for (int i = 0; i < 5; ++i) p.u8(static_cast<std::uint8_t>(90 + i));
    for (int i = 0; i < 5; ++i) p.var(100 + i);
    p.var(11);
    auto seen = run<ToviJointDiagnosticsFrame>(
        __tovi_decode_joint_diagnostics_frame, p.b, [](const ToviJointDiagnosticsFrame& m) {
          ASSERT_EQ(m.joints_count, 1u);
          EXPECT_EQ(m.joints[0].status_word, 0xDEADBEEFu);
          EXPECT_EQ(m.joints[0].error_code_current, 0x1234);
          EXPECT_EQ(m.joints[0].comm_response_rate_pct, 98);
          EXPECT_EQ(m.joints[0].comm_timeout_total, 7u);
          EXPECT_EQ(m.comm.age_ms, 12);
          EXPECT_EQ(m.comm.tactile_online_mask, 0x1F);
          EXPECT_EQ(m.comm.e2e_received, 1000u);
          EXPECT_EQ(m.comm.rpc_total, 700u);
          EXPECT_EQ(m.comm.comm_get_failures, 10);
          EXPECT_EQ(m.comm.tactile_response_rate_pct[4], 94);
          EXPECT_EQ(m.comm.tactile_timeout_total[3], 103u);
          EXPECT_EQ(m.comm.sdk_dropped, 11u);
        });
    EXPECT_EQ(seen.calls.size(), 1u);
  }
  {  // zones: six float lists lent as they are
    Pc p;
    p.header(1, 1, "z");
    // Zone n holds n floats starting at n times 10. Zone 0 is therefore the empty palm, zone 3
    // starts at 30 and zone 5 ends at 54.
    for (int zone = 0; zone < 6; ++zone) {
      p.var(static_cast<std::uint64_t>(zone));
      for (int i = 0; i < zone; ++i) p.f32(static_cast<float>(zone * 10 + i));
    }
    auto seen = run<ToviTactileZones>(__tovi_decode_tactile_zones, p.b, [](const ToviTactileZones& m) {
      EXPECT_EQ(m.palm, nullptr);
      EXPECT_EQ(m.palm_count, 0u);
      ASSERT_EQ(m.pinky_count, 5u);
      EXPECT_EQ(m.pinky[4], 54.f);
      ASSERT_EQ(m.middle_count, 3u);
      EXPECT_EQ(m.middle[0], 30.f);
    });
    EXPECT_EQ(seen.calls.size(), 1u);
  }
}

// One valid minimal payload per decoder, and the same checks on each.
struct DecoderCase {
  // Also the end of the decoder's function name, from which the expected error prefix is built, so
  // the two must match.
  const char* name;
  // Must have no spare byte at the end, because the shared test drops the last one and expects the
  // decoder to run out of data.
  std::vector<std::uint8_t> valid;
  // Hides the record type, so that decoders of different records fit into one table.
  std::function<Call(std::uint8_t, const std::uint8_t*, std::size_t)> call;
};

// Wraps a typed decoder as an untyped call with a fresh Seen each time, and checks that one
// callback came.
template <class T>
std::function<Call(std::uint8_t, const std::uint8_t*, std::size_t)> caller(
    void (*decode)(std::uint8_t, const std::uint8_t*, std::size_t, void (*)(std::uint8_t, const T*, void*), void*)) {
  return [decode](std::uint8_t event, const std::uint8_t* data, std::size_t len) {
    Seen<T> seen;
    decode(event, data, len, &Seen<T>::cb, &seen);
    EXPECT_EQ(seen.calls.size(), 1u) << "exactly one callback";
    // With no callback there is nothing to index; this placeholder lets the test go on and fail on
    // its comparisons.
    if (seen.calls.empty()) return Call{255, false, ""};
    return Call{seen.calls[0].event, seen.calls[0].had_msg, seen.calls[0].error};
  };
}

// The header takes four bytes, 03 04 01 66, and the rest is appended as given. Each 0 in it can
// serve as an empty list, an empty text or a zero number.
std::vector<std::uint8_t> header_then(std::initializer_list<std::uint8_t> rest) {
  Pc p;
  p.header(3, 4, "f");
  p.b.insert(p.b.end(), rest);
  return p.b;
}

std::vector<DecoderCase> decoder_cases() {
  std::vector<std::uint8_t> imu = header_then({});
  // The IMU body is 37 doubles without any length, that is 296 zero bytes after the header.
  imu.resize(imu.size() + 8 * (4 + 9 + 3 + 9 + 3 + 9), 0);
  std::vector<std::uint8_t> zones = header_then({0, 0, 0, 0, 0, 0});
  return {
      {"imu_data", imu, caller<ToviImuData>(__tovi_decode_imu_data)},
      {"point_cloud", header_then({0, 0, 0, 0}), caller<ToviPointCloud>(__tovi_decode_point_cloud)},
      {"hand_skeleton", header_then({0}), caller<ToviHandSkeleton>(__tovi_decode_hand_skeleton)},
      {"tactile_frame", header_then({0}), caller<ToviTactileFrame>(__tovi_decode_tactile_frame)},
      {"tactile_zones", zones, caller<ToviTactileZones>(__tovi_decode_tactile_zones)},
      {"emf_pose_array", header_then({0}), caller<ToviEmfPoseArray>(__tovi_decode_emf_pose_array)},
      {"tactile_binary", header_then({0}), caller<ToviTactileBinary>(__tovi_decode_tactile_binary)},
      {"fingertip_poses", header_then({0}), caller<ToviFingertipPoses>(__tovi_decode_fingertip_poses)},
      {"frame_transforms", {0}, caller<ToviFrameTransforms>(__tovi_decode_frame_transforms)},
      {"tactile_residual", header_then({0}), caller<ToviTactileResidual>(__tovi_decode_tactile_residual)},
      {"diagnostics_frame", header_then({0, 0, 0, 0}), caller<ToviDiagnosticsFrame>(__tovi_decode_diagnostics_frame)},
      {"hand_joint_angles", header_then({0}), caller<ToviHandJointAngles>(__tovi_decode_hand_joint_angles)},
      {"hand_joint_states", header_then({0, 0, 0}), caller<ToviHandJointStates>(__tovi_decode_hand_joint_states)},
      {"joint_state_frame", header_then({0, 0}), caller<ToviJointStateFrame>(__tovi_decode_joint_state_frame)},
      {"tactile_glove_frame", {1, 2, 3, 0}, caller<ToviTactileGloveFrame>(__tovi_decode_tactile_glove_frame)},
      {"tactile_glove_status", {1, 2}, caller<ToviTactileGloveStatus>(__tovi_decode_tactile_glove_status)},
      {"fingertip_sensor_data", header_then({0, 0}), caller<ToviFingertipSensorData>(__tovi_decode_fingertip_sensor_data)},
      {"joint_diagnostics_frame", [] {
         auto b = header_then({0, 0});
         // After the joint count and the empty list comes the inline summary: 11 single values,
         // two arrays of five and one last value. Zero takes one byte both as a varint and as a
         // u8, so 22 bytes cover it.
         b.insert(b.end(), 11 + 5 + 5 + 1, 0);
         return b;
       }(),
       caller<ToviJointDiagnosticsFrame>(__tovi_decode_joint_diagnostics_frame)},
  };
}

TEST(Decoders, EveryDecoderDeliversReportsAndPassesEventsOn) {
  for (const auto& c : decoder_cases()) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::string("__tovi_decode_") + c.name;
    // a valid payload
    auto ok = c.call(TOVI_SUB_EVENT_DATA, c.valid.data(), c.valid.size());
    EXPECT_EQ(ok.event, TOVI_SUB_EVENT_DATA);
    EXPECT_TRUE(ok.had_msg);
    // a payload cut short: one Error with the codec's text, no record
    auto cut = c.call(TOVI_SUB_EVENT_DATA, c.valid.data(), c.valid.size() - 1);
    EXPECT_EQ(cut.event, TOVI_SUB_EVENT_ERROR);
    EXPECT_FALSE(cut.had_msg);
    // The text is compared in full, so a change of wording in the codec or of the prefix fails
    // here.
    EXPECT_EQ(cut.error, prefix + ": postcard error: Hit the end of buffer, expected more data");
    // NULL bytes: with a length refused, without one an empty payload
    auto null_len = c.call(TOVI_SUB_EVENT_DATA, nullptr, 5);
    EXPECT_EQ(null_len.event, TOVI_SUB_EVENT_ERROR);
    EXPECT_EQ(null_len.error, prefix + ": NULL bytes with non-zero len");
    auto empty = c.call(TOVI_SUB_EVENT_DATA, nullptr, 0);
    EXPECT_EQ(empty.event, TOVI_SUB_EVENT_ERROR);
    EXPECT_EQ(empty.error, prefix + ": postcard error: Hit the end of buffer, expected more data");
    // other events go on unchanged, without a record, whatever the bytes
    for (int ev_code : {TOVI_SUB_EVENT_LAGGED, TOVI_SUB_EVENT_CLOSED, TOVI_SUB_EVENT_ERROR, 9}) {
      const auto ev = static_cast<std::uint8_t>(ev_code);
      // NULL with a length of 7 would be refused for a data event; passing it here shows that the
      // bytes are not looked at.
      auto passed = c.call(ev, nullptr, 7);
      EXPECT_EQ(passed.event, ev);
      EXPECT_FALSE(passed.had_msg);
    }
    // the next valid payload after a failure is delivered normally
    auto again = c.call(TOVI_SUB_EVENT_DATA, c.valid.data(), c.valid.size());
    EXPECT_EQ(again.event, TOVI_SUB_EVENT_DATA);
  }
}

TEST(Decoders, BadTextIsAnErrorAndANullCallbackIsRefused) {
  Pc p;
  // The byte 0xFF never occurs in valid UTF-8. The empty list below completes the payload, which
  // leaves the text as its only fault.
  p.header(1, 1, "\xFF");
  p.var(0);
  auto seen = run<ToviTactileFrame>(__tovi_decode_tactile_frame, p.b);
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(seen.calls[0].event, TOVI_SUB_EVENT_ERROR);
  EXPECT_EQ(seen.calls[0].error, "__tovi_decode_tactile_frame: postcard error: Tried to parse invalid utf-8");
  // A list that claims more elements than there are bytes is an error, not an allocation.
  Pc huge;
  // Claims over a million million joints with not one byte behind the count.
  huge.header(1, 1, "x").var(0xFFFFFFFFFFull);
  auto big = run<ToviHandSkeleton>(__tovi_decode_hand_skeleton, huge.b);
  ASSERT_EQ(big.calls.size(), 1u);
  EXPECT_EQ(big.calls[0].event, TOVI_SUB_EVENT_ERROR);

  // With no callback to carry an Error event, the refusal can be seen only in the last error. The
  // payload is empty as well, yet the callback is what gets reported.
  __tovi_decode_imu_data(TOVI_SUB_EVENT_DATA, nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(last_error(), "__tovi_decode_imu_data: NULL callback");
}

TEST(HwVersion, DecodesThreeBytesAndWritesOnlyOnSuccess) {
  const std::uint8_t v[] = {2, 7, 13};
  // The nines differ from all three bytes sent, so a field that was not written stands out.
  ToviHwVersion out{9, 9, 9};
  EXPECT_EQ(__tovi_decode_hw_version(v, 3, &out), TOVI_OK);
  EXPECT_EQ(out.major, 2);
  EXPECT_EQ(out.minor, 7);
  EXPECT_EQ(out.patch, 13);

  struct Case {
    const std::uint8_t* bytes;
    std::size_t len;
    // Tells whether the call gets an out pointer; the row without one expects the missing pointer
    // to be reported although the bytes are NULL too.
    bool with_out;
    ToviStatus want;
    const char* text;
  };
  const Case cases[] = {
      {nullptr, 0, false, TOVI_ERR_INVALID_ARG, "__tovi_decode_hw_version: NULL out"},
      {nullptr, 3, true, TOVI_ERR_INVALID_ARG, "__tovi_decode_hw_version: NULL bytes with non-zero len"},
      {nullptr, 0, true, TOVI_ERR_PROTOCOL, "__tovi_decode_hw_version: postcard error: Hit the end of buffer, expected more data"},
      {v, 2, true, TOVI_ERR_PROTOCOL, "__tovi_decode_hw_version: postcard error: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so a write in one case cannot affect the next.
    ToviHwVersion o{9, 9, 9};
    EXPECT_EQ(__tovi_decode_hw_version(c.bytes, c.len, c.with_out ? &o : nullptr), c.want) << c.text;
    EXPECT_EQ(last_error(), c.text);
    EXPECT_EQ(o.major, 9) << "not written";
  }
}

}  // namespace
