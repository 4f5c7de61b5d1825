/*
 * Finds the nine numbers of a 3x3 IMU mounting matrix for a glove, first in the device's parameter
 * store and then in a TOML text built in for each hand. Both sources use the same
 * "imu_mount.<name>" key and pass the same shape check, so callers get either nine numbers or
 * nothing. The conversions between matrix and flat values share one row-by-row order, which must
 * stay the same in both directions.
 */
#include "tovi_sdk/devices/tovi_glove/imu_mount.hpp"

#include <string>

#include "tovi_core/codec/toml.hpp"
#include "tovi_core/log.hpp"

namespace tovi_sdk::devices::tovi_glove::imu_mount {

namespace detail {
// Embedded from tovi_sdk/data/tovi_glove (cmake/builtin_data.cmake).
std::string_view builtin_left_imu_mount();
std::string_view builtin_right_imu_mount();
}  // namespace detail

namespace {

// Accepts an array of exactly nine numbers. Integers are widened to double, so a matrix written as
// 1, 0, 0 works like 1.0, 0.0, 0.0; a single element of another type rejects the whole array.
std::optional<MountValues> usable(const toml::node& node) {
  const toml::array* a = node.as_array();
  if (a == nullptr || a->size() != 9) return std::nullopt;
  MountValues out{};
  for (std::size_t i = 0; i < 9; ++i) {
    const toml::node& e = *a->get(i);
    if (const auto* f = e.as_floating_point())
      out[i] = f->get();
    else if (const auto* n = e.as_integer())
      out[i] = static_cast<double>(n->get());
    else
      return std::nullopt;
  }
  return out;
}

// Walks the dotted key one table at a time. For "imu_mount.palm" the first dot is at 9, so
// "imu_mount" is looked up, start becomes 10, and "palm" is the last segment, whose node goes to
// usable(). A missing segment or a non-table on the way gives nullopt.
std::optional<MountValues> from_default(std::string_view text, std::string_view key) {
  auto doc = tovi_core::codec::toml_codec::parse_table(text);
  if (!doc) return std::nullopt;
  const toml::node* at = &*doc;
  for (std::size_t start = 0;;) {
    const auto dot = key.find('.', start);
    const std::string segment(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    const toml::table* t = at->as_table();
    if (t == nullptr) return std::nullopt;
    at = t->get(segment);
    if (at == nullptr) return std::nullopt;
    if (dot == std::string_view::npos) return usable(*at);
    start = dot + 1;
  }
}

}  // namespace

params::ParamValue matrix3_to_param_value(const Matrix3& m) {
  toml::array a;
  a.reserve(9);
  for (const auto& row : m)
    for (double v : row) a.push_back(v);
  return params::ParamValue(a);
}

Matrix3 matrix3_from_values(const MountValues& v) {
  return {{{v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]}}};
}

std::string_view default_imu_mount_text(HandSide side) {
  return side == HandSide::Left ? detail::builtin_left_imu_mount() : detail::builtin_right_imu_mount();
}

std::optional<MountValues> read_imu_mount_param(const params::SdkParamStore& store, HandSide side,
                                                std::string_view name) {
  const std::string key = "imu_mount." + std::string(name);
  if (auto stored = store.get(key)) {
    // A stored value of the wrong shape does not end the search: it falls through to the built-in
    // default, just like an absent key.
    if (auto v = usable(stored->node())) {
      TOVI_LOG_INFO(kImuMountTarget, "imu_mount: {} <- user store params/{}.toml", name, store.device_sn());
      return v;
    }
  }
  auto v = from_default(default_imu_mount_text(side), key);
  if (v)
    TOVI_LOG_INFO(kImuMountTarget,
                  "imu_mount: {} <- built-in {}-hand default (glove {} not calibrated; run calibrate_imu_mount for best "
                  "accuracy)",
                  name, side == HandSide::Left ? "left" : "right", store.device_sn());
  return v;
}

}  // namespace tovi_sdk::devices::tovi_glove::imu_mount
