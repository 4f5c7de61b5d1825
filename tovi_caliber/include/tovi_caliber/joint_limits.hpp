// The joint-limit table of the 21 hand joint angles.
#pragma once

#include <tovi_core/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovi_caliber {

struct JointLimit {
  double lower = 0.0;
  double upper = 0.0;
  friend bool operator==(const JointLimit&, const JointLimit&) = default;
};

/// Per finger (thumb, index, middle, ring, pinky) the (lower, upper) pairs in radians, in joint order.
using JointLimits = std::vector<std::vector<JointLimit>>;

/// The built-in table (degrees; tovi_caliber/data/joint_limits.json).
extern const std::string_view BUILTIN_JOINT_LIMITS_JSON;

tovi_core::Result<JointLimits, std::string> load_joint_limits(std::string_view json_text);

/// Bounds of (finger f, joint k); an index outside the table is a contract violation.
double joint_lower(const JointLimits& limits, std::size_t f, std::size_t k);
double joint_upper(const JointLimits& limits, std::size_t f, std::size_t k);

/// angle - lower when angle < lower, else 0.0 (a NaN angle gives 0.0).
double hyperextension_margin(const JointLimits& limits, std::size_t f, std::size_t k, double angle);

}  // namespace tovi_caliber
