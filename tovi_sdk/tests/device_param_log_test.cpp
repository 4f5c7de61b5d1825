// Value texts of the parameter log: compact JSON, cut by characters, bulky values by length.
#include <gtest/gtest.h>

#include <string>

#include "tovi_core/schemas/generated/mit_params.hpp"
#include "tovi_sdk/log/param_log.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

namespace plog = tovi_sdk::log::param_log;
using plog::ParamClass;

// `n` counts copies of `s`, not bytes: a two-byte character repeated 300 times gives 300
// characters in 600 bytes, which lets the cases below tell the two apart.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParamLogValue, KnownValuesAreCutAfter512CharactersNotBytes) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The limit applies to the rendered JSON, quotes included: 510 letters make exactly 512
  // characters and stay whole, while 511 make 513, so the opening quote and 511 letters are kept
  // and the full length follows the ellipsis.
  const Case cases[] = {
      {"abc", "\"abc\""},
      {repeat("a", 510), "\"" + repeat("a", 510) + "\""},
      {repeat("a", 511), "\"" + repeat("a", 511) + "\u2026(513 chars)"},
      {repeat("\u00e9", 300), "\"" + repeat("\u00e9", 300) + "\""},
      {repeat("\u4e2d", 600), "\"" + repeat("\u4e2d", 511) + "\u2026(602 chars)"},
  };
  for (const auto& c : cases) EXPECT_EQ(plog::render_param_value(ParamClass::Known, c.value), c.want) << c.value.size();
  EXPECT_EQ(plog::render_param_value(ParamClass::Bulky, repeat("x", 48211)), "(48213 chars)");
  tovi_core::schemas::generated::mit_params::MitParams mp;
  mp.joints.push_back({1.5f, 0.25f});
  EXPECT_EQ(plog::render_param_value(ParamClass::Known, mp), "{\"joints\":[{\"kp\":1.5,\"kd\":0.25}]}");
}

TEST(ParamLogValue, NothingIsShownWhenTheLogIsOffOrThePathIsOther) {
  const std::string v = "abc";
  // Has to run before the capture below is installed, as that gives the log a receiver.
  EXPECT_FALSE(plog::param_log_value("hand_side", v));  // no logger installed
  tovi_sim::LogCapture on(tovi_core::log::LogLevel::Info);
  EXPECT_EQ(plog::param_log_value("hand_side", v), "\"abc\"");
  EXPECT_EQ(plog::param_log_value("calibration.hand_model_path", v), "\"abc\"");
  // Bulky by its path: the length shown is that of the JSON text, three letters and two quotes.
  EXPECT_EQ(plog::param_log_value("x.zone_map", v), "(5 chars)");
  EXPECT_FALSE(plog::param_log_value("settings.gain", v));
  tovi_core::log::set_max_level(tovi_core::log::LogLevel::Warn);
  EXPECT_FALSE(plog::param_log_value("hand_side", v));
}

}  // namespace
