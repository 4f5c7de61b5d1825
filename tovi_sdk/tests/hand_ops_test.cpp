// Helpers of the hand operations: their error texts, the optional byte-list lookups and the
// mount matrix as a parameter value.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tovi_sdk/devices/tovi_glove/imu_mount.hpp"
#include "tovi_sdk/devices/tovi_hand_2/hand_ops.hpp"

namespace tovi_sdk::devices::tovi_hand_2::hand_ops {
using tovi_glove::imu_mount::Matrix3;
using tovi_glove::imu_mount::matrix3_to_param_value;
namespace {

// The text field holds the bare message, and to_string puts the words for the error kind in front
// of it. Both are checked because either may reach a user or a log.
TEST(HandOps, Errors) {
  const SdkError b = batch_reply_error("control_mode", "non-joint NID");
  EXPECT_EQ(b.kind, SdkErrorKind::DeserializeError);
  EXPECT_EQ(b.text, "SET control_mode: invalid batch reply (non-joint NID)");
  EXPECT_EQ(b.to_string(), "Deserialization error: SET control_mode: invalid batch reply (non-joint NID)");
  const SdkError p = position_mode_unsupported_error("set_control_mode");
  EXPECT_EQ(p.kind, SdkErrorKind::UnsupportedOperation);
  EXPECT_EQ(p.to_string(),
            "Unsupported operation: set_control_mode: the connected firmware does not support position mode; upgrade "
            "the firmware");
}

TEST(HandOps, OptionalBytes) {
  const std::optional<std::vector<std::uint8_t>> absent;
  const std::optional<std::vector<std::uint8_t>> empty = std::vector<std::uint8_t>{};
  const std::optional<std::vector<std::uint8_t>> some = std::vector<std::uint8_t>{0, 3, 255};
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end. A missing list and an empty one must give the same answer for each byte value.
  for (int v = 0; v < 256; ++v) {
    EXPECT_FALSE(optional_bytes_contain(absent, static_cast<std::uint8_t>(v)));
    EXPECT_FALSE(optional_bytes_contain(empty, static_cast<std::uint8_t>(v)));
    EXPECT_EQ(optional_bytes_contain(some, static_cast<std::uint8_t>(v)), v == 0 || v == 3 || v == 255) << v;
  }
  EXPECT_EQ(optional_byte_at(absent, 0), std::nullopt);
  // A stored 0 comes back as an optional holding 0, which is different from no value at all.
  EXPECT_EQ(optional_byte_at(some, 0), std::optional<std::uint8_t>(0));
  EXPECT_EQ(optional_byte_at(some, 2), std::optional<std::uint8_t>(255));
  EXPECT_EQ(optional_byte_at(some, 3), std::nullopt);  // past the end: none, never a wild read
  EXPECT_EQ(optional_byte_at(empty, 0), std::nullopt);
}

TEST(HandOps, Matrix3ParamValue) {
  const Matrix3 id = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(matrix3_to_param_value(id), params::ParamValue::f64_list({1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}));
  // The nine values are laid out row by row. The identity matrix looks the same when transposed,
  // so only this one would reveal swapped rows and columns.
  const Matrix3 m = {{{1.5, -2, 3}, {4, 5, 6}, {7, 8, 9.25}}};
  const auto v = matrix3_to_param_value(m);
  const toml::array* a = v.node().as_array();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->size(), 9u);
  const double want[9] = {1.5, -2, 3, 4, 5, 6, 7, 8, 9.25};
  for (std::size_t i = 0; i < 9; ++i) {
    // The node type needs its own check, because toml++ also converts an integer node when asked
    // for a double, and the value comparison alone would then pass.
    ASSERT_TRUE((*a)[i].is_floating_point()) << i;  // floats even for whole numbers
    EXPECT_EQ((*a)[i].value<double>(), want[i]) << i;
  }
}

}  // namespace
}  // namespace tovi_sdk::devices::tovi_hand_2::hand_ops
