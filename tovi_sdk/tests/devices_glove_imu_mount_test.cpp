// The IMU-mount lookup: stored values of every shape, the built-in default files byte for byte,
// and the log line that tells where each value came from.
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tovi_core/codec/toml.hpp"
#include "tovi_core/log.hpp"
#include "tovi_sdk/devices/tovi_glove/imu_mount.hpp"
#include "tovi_sim/log_capture.hpp"

namespace {

namespace im = tovi_sdk::devices::tovi_glove::imu_mount;
using tovi_sdk::devices::tovi_glove::HandSide;
using tovi_sdk::params::kDeviceKindGlove;
using tovi_sdk::params::SdkParamStore;

// The serial GLV-7 is fixed here because the expected log lines name it. The capture is a member,
// so it is already recording when a test body makes its first lookup.
class ImuMount : public ::testing::Test {
 protected:
  // A store whose persisted layer holds `toml_text` as written.
  static std::shared_ptr<SdkParamStore> store_with(const std::string& toml_text) {
    // Text that does not parse fails the test but still yields a store with an empty table, so the
    // result is not dereferenced without a value.
    auto t = tovi_core::codec::toml_codec::parse_table(toml_text);
    EXPECT_TRUE(t) << toml_text;
    return std::make_shared<SdkParamStore>("GLV-7", kDeviceKindGlove, std::string("u_a"), t ? *t : toml::table{}, false);
  }
  // The lookup's lines since the last call, as "LEVEL message".
  std::vector<std::string> logs() {
    // The target between the level and the message is the marker: what stands before it is kept as
    // the level, what follows as the message, and lines from other targets are dropped.
    const std::string tag = " " + std::string(im::kImuMountTarget) + ": ";
    std::vector<std::string> out;
    const auto all = capture_.lines();
    for (std::size_t i = seen_; i < all.size(); ++i)
      if (auto at = all[i].find(tag); at != std::string::npos) out.push_back(all[i].substr(0, at) + " " + all[i].substr(at + tag.size()));
    // Moves past the lines just examined, so each call reports only what was logged since the one
    // before. A test that skips a call sees the older lines in the next one.
    seen_ = all.size();
    return out;
  }

  tovi_sim::LogCapture capture_{tovi_core::log::LogLevel::Trace};
  std::size_t seen_ = 0;
};

const std::string kBuiltInLeft =
    "INFO imu_mount: thumb.r_dh_imu <- built-in left-hand default (glove GLV-7 not calibrated; run "
    "calibrate_imu_mount for best accuracy)";

// Nine values in row order, compared without a tolerance, so the parsed defaults must give exactly
// these doubles.
constexpr im::MountValues kLeftThumbDh = {-0.2928049378697419, -0.7371964340071903, 0.6089389838449982,
                                          0.765821152694487,   -0.5621323183770169, -0.31229027958258226,
                                          0.5725235632223217,  0.3748982186182838,  0.7291557414106081};
constexpr im::MountValues kRightThumbDh = {-0.23252999123074608, 0.9088019107032008,  -0.34642299329063064,
                                           0.9239032631701236,   0.31768498520555755, 0.2132580842044249,
                                           0.3038627378962844,   -0.2704724334884349, -0.9135163376979187};

TEST_F(ImuMount, DefaultFilesAreTheShippedBytes) {
  const struct {
    HandSide side;
    std::size_t size;
    std::string first_line;
  } files[] = {
      {HandSide::Left, 2677,
       "# imu_mount left-hand default extrinsics (IMU mounting constants for the EMF-IMU fusion). Source: reference "
       "left glove, calibrated 2026-09-30.\r\n"},
      {HandSide::Right, 2661,
       "# imu_mount right-hand default extrinsics (IMU mounting constants for the EMF-IMU fusion). Source: reference "
       "right glove, calibrated 2026-09-30.\r\n"},
  };
  for (const auto& f : files) {
    const std::string_view text = im::default_imu_mount_text(f.side);
    // The size also guards the line endings. Turning the 26 CRLF pairs into single LFs would
    // shrink the left file from 2677 to 2651 bytes.
    EXPECT_EQ(text.size(), f.size);
    EXPECT_EQ(text.substr(0, f.first_line.size()), f.first_line);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') continue;
      ++lines;
      // The test for i > 0 comes first so that an LF at the very start is reported and not looked
      // up at index -1.
      EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at byte " << i;
    }
    EXPECT_EQ(lines, 26u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // Every default rotation is proper and orthonormal to the precision the files write.
    for (const char* d : {"thumb", "index", "middle", "ring", "pinky"})
      for (const char* leaf : {"r_dh_imu", "r_rx_imu"}) {
        // The empty store forces the built-in value, so this checks the embedded file through the
        // same lookup that callers use.
        auto v = im::read_imu_mount_param(*store_with(""), f.side, fmt::format("{}.{}", d, leaf));
        ASSERT_TRUE(v) << d << "." << leaf;
        const auto m = im::matrix3_from_values(*v);
        for (int i = 0; i < 3; ++i)
          for (int j = 0; j < 3; ++j) {
            double dot = 0;
            // Dot product of rows i and j. For an orthonormal matrix it is 1 when a row meets
            // itself and 0 for two different rows.
            for (int k = 0; k < 3; ++k) dot += m[i][k] * m[j][k];
            EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-9) << d << "." << leaf;
          }
        // Orthonormal rows alone would also allow a mirroring with determinant -1, so the
        // determinant, expanded along the first row, has to be +1.
        const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        EXPECT_NEAR(det, 1.0, 1e-9);
      }
  }
  // The metadata line is a literal string holding the JSON object.
  auto doc = tovi_core::codec::toml_codec::parse_table(im::default_imu_mount_text(HandSide::Right));
  ASSERT_TRUE(doc);
  // If meta were missing or a table, value_or would give the empty string and the comparison would
  // fail. The quotes inside the JSON must come through unescaped.
  EXPECT_EQ(doc->at_path("imu_mount.meta").value_or(std::string()),
            R"j({"source": "reference right glove, calibrated 2026-09-30", "thumb_r_dh_imu": "thumb pinch calibration (calibrate_imu_mount thumb_pinch)"})j");
}

TEST_F(ImuMount, NothingStoredGivesTheSidesDefaultWithItsLine) {
  EXPECT_EQ(im::read_imu_mount_param(*store_with(""), HandSide::Left, "thumb.r_dh_imu"), kLeftThumbDh);
  // Reading the log after each lookup consumes its line, so the right-hand check below sees its
  // own line only.
  EXPECT_EQ(logs(), std::vector<std::string>{kBuiltInLeft});
  EXPECT_EQ(im::read_imu_mount_param(*store_with(""), HandSide::Right, "thumb.r_dh_imu"), kRightThumbDh);
  EXPECT_EQ(logs(), std::vector<std::string>{"INFO imu_mount: thumb.r_dh_imu <- built-in right-hand default (glove "
                                             "GLV-7 not calibrated; run calibrate_imu_mount for best accuracy)"});
  auto planted = im::read_imu_mount_param(*store_with(""), HandSide::Right, "palm.b_palm_planted");
  ASSERT_TRUE(planted);
  // The first and last of the nine values are enough to show that the array was not shifted or
  // cut.
  EXPECT_EQ((*planted)[0], 0.9977916470218883);
  EXPECT_EQ((*planted)[8], -0.23470600215642745);
}

TEST_F(ImuMount, IntegerIdentityFromTheStoreIsUsedAsFloats) {
  // TOML keeps integers and floats as distinct types, so 1 and 0 have to be converted on the way
  // to doubles.
  auto store = store_with("[imu_mount.thumb]\nr_dh_imu = [1, 0, 0, 0, 1, 0, 0, 0, 1]\n");
  auto v = im::read_imu_mount_param(*store, HandSide::Left, "thumb.r_dh_imu");
  EXPECT_EQ(v, (im::MountValues{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(logs(), std::vector<std::string>{"INFO imu_mount: thumb.r_dh_imu <- user store params/GLV-7.toml"});
  // A value set through the store's own API is read back the same way.
  auto set = store_with("");
  // The store takes the full key with the imu_mount prefix, while the lookup takes the name
  // without it. The matrix is flattened row by row, so {0, -1, 0} becomes the first three values.
  ASSERT_TRUE(set->set("imu_mount.index.r_rx_imu", im::matrix3_to_param_value({{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}})));
  EXPECT_EQ(im::read_imu_mount_param(*set, HandSide::Right, "index.r_rx_imu"), (im::MountValues{0, -1, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(logs(), std::vector<std::string>{"INFO imu_mount: index.r_rx_imu <- user store params/GLV-7.toml"});
}

TEST_F(ImuMount, UnusableStoredShapesFallBackToTheDefault) {
  // TOML source text for each rejected shape: arrays of eight, ten or no elements, arrays of nine
  // with one element that is not a number, and values that are no array at all.
  const char* values[] = {
      "[1, 0, 0, 0, 1, 0, 0, 0]",
      "[1, 0, 0, 0, 1, 0, 0, 0, 1, 0]",
      "[1, 0, 0, 0, 1, 0, 0, 0, 'x']",
      "[1, 0, 0, 0, 1, 0, 0, 0, true]",
      "[1, 0, 0, 0, 1, 0, 0, 0, [1]]",
      "[]",
      "'identity'",
      "9",
      "{ a = 1 }",
  };
  for (const char* v : values) {
    auto store = store_with(fmt::format("[imu_mount.thumb]\nr_dh_imu = {}\n", v));
    EXPECT_EQ(im::read_imu_mount_param(*store, HandSide::Left, "thumb.r_dh_imu"), kLeftThumbDh) << v;
    // The fallback logs the same line as an empty store, and nothing else from this target tells
    // that a stored value was passed over.
    EXPECT_EQ(logs(), std::vector<std::string>{kBuiltInLeft}) << v;
    // The lookup only reads: an unusable value is ignored, not deleted or overwritten by the
    // default.
    EXPECT_TRUE(store->get("imu_mount.thumb.r_dh_imu")) << "the stored value stays: " << v;
  }
}

TEST_F(ImuMount, KeysWithoutADefaultGiveNoneAndNoLine) {
  // Each name misses in its own way: a palm key without a default, a table or a string in place of
  // a matrix, a path one level too deep, a wrong case, an unknown part, or empty path segments.
  const char* names[] = {"palm.b_palm", "palm.b_palm_emf", "meta",  "thumb", "thumb.r_dh_imu.x", "thumb.R_DH_IMU",
                         "wrist.r_dh_imu", "",              ".",     "..",    "thumb..r_dh_imu",  "palm"};
  for (auto side : {HandSide::Left, HandSide::Right})
    for (const char* n : names) {
      EXPECT_FALSE(im::read_imu_mount_param(*store_with(""), side, n)) << n;
      EXPECT_TRUE(logs().empty()) << n;
    }
  // A stored palm rotation is read like any other.
  auto store = store_with("[imu_mount.palm]\nb_palm = [0.0, 1.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 1.0]\n");
  // This key has no built-in default, as the loop above shows, so a stored value must be usable
  // without one.
  EXPECT_EQ(im::read_imu_mount_param(*store, HandSide::Left, "palm.b_palm"), (im::MountValues{0, 1, 0, -1, 0, 0, 0, 0, 1}));
}

}  // namespace
