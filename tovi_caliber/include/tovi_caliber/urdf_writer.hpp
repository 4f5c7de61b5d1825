// The calibrated hand description: the built-in right-hand description with the joint origins and
// bone/palm visuals replaced from a fitted skeleton, everything else copied byte for byte.
#pragma once

#include "tovi_caliber/math.hpp"
#include "tovi_caliber/skeleton.hpp"

#include <tovi_core/result.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovi_caliber {

struct OriginOverride {
  std::optional<Vec3> xyz;  // metres
  std::optional<Vec3> rpy;  // radians
};

struct VisualOverride {
  OriginOverride origin;
  std::optional<double> length;  // metres
};

using JointOverrides = std::map<std::string, OriginOverride, std::less<>>;
using VisualOverrides = std::map<std::pair<std::string, std::string>, VisualOverride, std::less<>>;

JointOverrides joint_overrides(const HandModel& model);
VisualOverrides visual_overrides(const HandModel& model);

/// v + 0.0 in fixed-point with 10 decimals.
std::string format_urdf_number(double v);
std::string format_urdf_triple(const Vec3& v);

/// The unescaped value of the first attribute `name` of a start or empty tag ("<origin xyz=... />").
std::optional<std::string> read_attribute(std::string_view tag, std::string_view name);
/// A new empty origin element with exactly xyz then rpy, from the override or the tag's own values.
std::string rewrite_origin(std::string_view tag, const OriginOverride& ov);

/// Streams `description` through the overrides of `model`.
tovi_core::Result<std::string, std::string> write_calibrated_urdf_from(std::string_view description,
                                                                       const HandModel& model);
/// The calibrated, transmitter-rooted right-hand description of a fitted model.
tovi_core::Result<std::string, std::string> write_calibrated_urdf(const HandModel& model);

}  // namespace tovi_caliber
