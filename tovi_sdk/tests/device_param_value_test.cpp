// Stored TOML parameter values read as typed values, 3x3 matrices and the rest detector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "tovi_core/schemas/generated/control_mode_vec.hpp"
#include "tovi_core/schemas/generated/error_log.hpp"
#include "tovi_core/schemas/generated/hand_communication_diagnostics.hpp"
#include "tovi_core/schemas/generated/mit_params.hpp"
#include "tovi_core/schemas/generated/node_diagnostics.hpp"
#include "tovi_core/schemas/generated/upgrade_count.hpp"
#include "tovi_sdk/device/param_value.hpp"
#include "tovi_sdk/device/rest_detector.hpp"

namespace {

namespace dv = tovi_sdk::device;
namespace gen = tovi_core::schemas::generated;
using gen::mit_param::MitParam;
using gen::mit_params::MitParams;

// The reader's message for the value of `v` in the document, or "" when it reads.
template <class T>
std::string err_of(const std::string& doc) {
  // Each document must define `v`, as `get` returns a null pointer for a missing key and the
  // result is dereferenced at once. The table is a named local, so the node outlives the read.
  const toml::table t = toml::parse(doc);
  auto r = dv::param_from_toml_value<T>(*t.get("v"));
  return r ? std::string() : r.error().message;
}

template <class T>
T read(const std::string& doc) {
  const toml::table t = toml::parse(doc);
  auto r = dv::param_from_toml_value<T>(*t.get("v"));
  EXPECT_TRUE(r) << doc << ": " << (r ? "" : r.error().message);
  // A failed read is reported above and then yields a default value, so the caller's own checks
  // still run.
  return r ? *r : T{};
}

std::string five(const std::string& node) {
  std::string s = "[";
  for (int i = 0; i < 5; ++i) s += (i ? ", " : "") + node;
  return s + "]";
}

TEST(ParamFromToml, EdgeCasesGiveTheReaderTexts) {
  using HandDiag = gen::hand_communication_diagnostics::HandCommunicationDiagnostics;
  using NodeDiag = gen::node_diagnostics::NodeDiagnostics;
  const std::string node = "{ node_type = 1, online = 1, ms_since_last_response = 0, request_total = 0, "
                           "response_ok_total = 0, timeout_total = 0, response_rate_pct = 0, request_per_sec = 0 }";
  const std::string ts = "{ tx_total = 0, timeout_total = 0, tx_per_sec = 0, timeout_rate_pct = 0 }";
  const std::string finger = "{ tx_frame_total = 0, rx_frame_total = 0, tx_byte_total = 0, rx_byte_total = 0, "
                             "crc_error_total = 0, frame_format_error_total = 0, uart_hw_error_total = 0, "
                             "tx_frame_per_sec = 0, rx_frame_per_sec = 0, tx_kbps = 0, rx_kbps = 0, error_per_sec = 0, "
                             "transfer_stats = " + five(ts) + ", nodes = " + five(node) + " }";
  // Builds a document with `n` complete finger entries, so that the count is the single thing that
  // can be wrong with it; 5 is the accepted length, 4 and 6 fail with different texts.
  auto fingers = [&](int n) {
    std::string s = "v = { fingers = [";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + finger;
    return s + "] }";
  };
  struct Case {
    std::string got;
    std::string want;
  };
  // Structs read from a table by field name or from an array by position. Unknown table keys are
  // skipped, missing fields are errors. Elements are read before a surplus is noticed, so `["a",
  // 0.2, 9]` reports the string and not the length 3. A date-time counts as its text, which suits
  // a string and fails for u8 with a string message. 9223372036854775807 is the largest signed
  // 64-bit integer and fits u64, while -4 has no unsigned form.
  const Case cases[] = {
      {err_of<std::uint8_t>("v = 300"), "invalid value: integer `300`, expected u8"},
      {err_of<std::uint8_t>("v = -1"), "invalid value: integer `-1`, expected u8"},
      {err_of<std::uint8_t>("v = 1.0"), "invalid type: floating point `1.0`, expected u8"},
      {err_of<std::uint8_t>("v = \"7\""), "invalid type: string \"7\", expected u8"},
      {err_of<std::uint16_t>("v = 65536"), "invalid value: integer `65536`, expected u16"},
      {err_of<std::uint32_t>("v = true"), "invalid type: boolean `true`, expected u32"},
      {err_of<std::string>("v = 5"), "invalid type: integer `5`, expected a string"},
      {err_of<std::string>("v = 1979-05-27T07:32:00Z"), ""},
      {err_of<std::uint8_t>("v = 1979-05-27T07:32:00Z"), "invalid type: string \"1979-05-27T07:32:00Z\", expected u8"},
      {err_of<MitParams>("v = { joints = [{ kp = 1, kd = 2, comment = \"x\" }], comment = [1, { a = 2 }] }"), ""},
      {err_of<MitParams>("v = { other = 1 }"), "missing field `joints`"},
      {err_of<MitParams>("v = 3"), "invalid type: integer `3`, expected struct MitParams"},
      {err_of<MitParams>("v = { joints = { kp = 1 } }"), "invalid type: map, expected a sequence"},
      {err_of<MitParam>("v = [1.5]"), "invalid length 1, expected struct MitParam with 2 elements"},
      {err_of<MitParam>("v = [1.5, 0.2, 9]"), "invalid length 3, expected fewer elements in array"},
      {err_of<MitParam>("v = [\"a\", 0.2, 9]"), "invalid type: string \"a\", expected f32"},
      {err_of<MitParam>("v = { kp = 1 }"), "missing field `kd`"},
      {err_of<gen::upgrade_count::UpgradeCount>("v = [1, 2]"), "invalid length 2, expected struct UpgradeCount with 3 elements"},
      {err_of<HandDiag>(fingers(4)), "invalid length 4, expected an array of length 5"},
      {err_of<HandDiag>(fingers(6)), "invalid length 6, expected fewer elements in array"},
      {err_of<HandDiag>("v = { fingers = 1 }"), "invalid type: integer `1`, expected an array of length 5"},
      {err_of<HandDiag>(fingers(5)), ""},
      {err_of<NodeDiag>("v = { node_type = 1, online = true, ms_since_last_response = 0, request_total = 0, "
                        "response_ok_total = 0, timeout_total = 0, response_rate_pct = 0, request_per_sec = 0 }"),
       "invalid type: boolean `true`, expected u8"},
      {err_of<gen::error_log::ErrorLog>("v = { entries = [[1, 2, 3, 9223372036854775807]] }"), ""},
      {err_of<gen::error_log::ErrorLog>("v = { entries = [[1, 2, 3, -4]] }"), "invalid value: integer `-4`, expected u64"},
      {err_of<gen::control_mode_vec::ControlModeVec>("v = { joints = [] }"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ParamFromToml, NumbersWidenAndNarrowAsStored) {
  EXPECT_EQ(read<std::string>("v = 1979-05-27T07:32:00Z"), "1979-05-27T07:32:00Z");
  // One joint is a table and the other an array. 1e40 lies beyond the float maximum of about
  // 3.4e38 and becomes infinity with its sign kept, rather than an error; the integer 3 is taken
  // as 3.0.
  const auto mp = read<MitParams>("v = { joints = [{ kp = 3, kd = 1e40 }, [-1e40, nan]] }");
  ASSERT_EQ(mp.joints.size(), 2u);
  EXPECT_EQ(mp.joints[0].kp, 3.0f);
  EXPECT_EQ(mp.joints[0].kd, std::numeric_limits<float>::infinity());
  EXPECT_EQ(mp.joints[1].kp, -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(mp.joints[1].kd));
  // Built in code rather than parsed, so the sign bit under test comes from the double itself and
  // not from how a parser reads a nan.
  toml::array neg_nan{-std::numeric_limits<double>::quiet_NaN(), 0.5};
  const auto neg = *dv::param_from_toml_value<MitParam>(neg_nan);
  EXPECT_TRUE(std::isnan(neg.kp));
  EXPECT_TRUE(std::signbit(neg.kp));
  const auto plain = read<MitParam>("v = [1.5, 0.2]");
  EXPECT_EQ(plain.kp, 1.5f);
  EXPECT_EQ(plain.kd, 0.2f);
}

TEST(Matrix3Value, NineNumbersOrNothing) {
  // The parsed table ends with the lambda, so callers depend on the result holding its own nine
  // numbers.
  auto m = [](const std::string& doc) {
    const toml::table t = toml::parse(doc);
    return dv::read_matrix3_value(tovi_sdk::params::ParamValue(*t.get("v")));
  };
  const auto id = m("v = [1, 0, 0, 0, 1, 0, 0, 0, 1]");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(m("v = [0.5, 2, 0, 0, 1, 0, 0, 0, -3.25]")->at(8), -3.25);
  // Refused shapes: eight or ten elements, three nested rows, a scalar, and nine elements of which
  // one is a string or a boolean. Text and truth values are not converted to numbers.
  for (const char* bad : {"v = [1.0, 0, 0, 0, 1, 0, 0, 0]", "v = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]",
                          "v = [1, 0, 0, 0, \"1\", 0, 0, 0, 1]", "v = [1, 0, 0, 0, 1, 0, 0, 0, 1, 0]", "v = 1",
                          "v = [1, 0, 0, 0, true, 0, 0, 0, 1]"}) {
    EXPECT_FALSE(m(bad)) << bad;
  }
  EXPECT_FALSE(dv::read_matrix3_value(std::nullopt));
}

TEST(RestDetector, StillSamplesAccumulateRestAndAJoltRestartsIt) {
  dv::RestDetector d;
  double rest = -1;
  // Samples run from 0.00 to 1.00 s and the first one starts the rest at zero, so after 101
  // samples the result is the last time minus the first, 1.0 s.
  for (int i = 0; i <= 100; ++i) {
    rest = dv::update_rest_detector(d, i * 0.01, 0.1);
    if (i == 0) {
      EXPECT_EQ(rest, 0.0);
    }
  }
  EXPECT_NEAR(rest, 1.0, 1e-9);
  // One jolt lifts the window mean above the threshold until it has left the window.
  EXPECT_EQ(dv::update_rest_detector(d, 1.01, 10.0), 0.0);
  // At 1.26 the jolt is 0.25 s old and still counted: 26 samples, one of 10.0 and 25 of 0.1, have
  // a mean of about 0.48.
  for (int k = 102; k <= 126; ++k) EXPECT_EQ(dv::update_rest_detector(d, k * 0.01, 0.1), 0.0) << k;
  // 1.27 - 1.01 > 0.25: the jolt has left and a new rest starts at this sample.
  EXPECT_EQ(dv::update_rest_detector(d, 1.27, 0.1), 0.0);
  // Rest is measured from timestamps and not from sample counts: one sample half a second later
  // gives 1.77 - 1.27 = 0.5.
  EXPECT_NEAR(dv::update_rest_detector(d, 1.77, 0.1), 0.5, 1e-9);

  dv::RestDetector edge;
  // A steady 0.2 yields no rest in any of the 60 samples, while 0.1 did above, so 0.2 itself does
  // not count as still.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(dv::update_rest_detector(edge, i * 0.01, 0.2), 0.0) << i;
}

TEST(RestDetector, AFrozenClockKeepsTheWindowBounded) {
  dv::RestDetector d;
  // With the time stuck at 7.0 no sample grows old enough to leave, so age alone would let the
  // window reach 5000 entries; the sample cap has to bound it.
  for (int i = 0; i < 5000; ++i) dv::update_rest_detector(d, 7.0, 0.05);
  EXPECT_LE(d.window.size(), dv::kRestWindowMaxSamples);
  EXPECT_TRUE(d.resting);
  // Dropping samples for the cap leaves the start of the rest at 7.0, hence 0.1 s at time 7.1.
  EXPECT_NEAR(dv::update_rest_detector(d, 7.1, 0.05), 0.1, 1e-9);
}

TEST(AlgorithmDataError, DisplayTexts) {
  using K = dv::AlgorithmDataError::Kind;
  // The soft-limit text is fixed, while the other two kinds end with the detail string.
  EXPECT_EQ((dv::AlgorithmDataError{K::SoftLimitExceeded, {}}).to_string(),
            "algorithm data event exceeds the 900 KiB soft limit");
  EXPECT_EQ((dv::AlgorithmDataError{K::UnexpectedActionSet, "x"}).to_string(), "unexpected calibration action set: x");
  EXPECT_EQ((dv::AlgorithmDataError{K::GzipEncode, "disk"}).to_string(), "gzip encode failed: disk");
}

}  // namespace
