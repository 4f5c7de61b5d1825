/*
 * Turns a JSON table of joint bounds in degrees into per-finger lists of limits in radians, and
 * answers lookups on those lists. Descriptor tables drive the decoding into plain structs, which
 * load_joint_limits then flattens; the position in each list becomes the joint index k. The
 * lookups share one range check.
 */
#include "tovi_caliber/joint_limits.hpp"

#include "tovi_caliber/error.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <optional>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/record_table.hpp"

namespace tovi_caliber {

namespace {

// Pi / 180: a bound of 90 becomes about 1.5708.
constexpr double kDegToRad = 0.017453292519943295;

// The table as the reader sees it (degrees); other keys ("description", "unit") are skipped.
struct JointBound {
  double lower = 0, upper = 0;
};
// One set serves the four fingers other than the thumb; load_joint_limits copies it to each of
// them.
struct FourFingerLimits {
  JointBound mcp_flex, mcp_abd, pip, dip;
};
struct ThumbLimits {
  // May be absent from the JSON, in which case load_joint_limits uses -45 to 45 degrees.
  std::optional<JointBound> cmc_rot;
  JointBound cmc_flex, cmc_abd, mcp, ip;
};
struct JointLimitsTable {
  FourFingerLimits four_finger;
  ThumbLimits thumb;
};

using namespace tovi_core::codec;

constexpr FieldDesc kJointBoundFields[] = {
    TOVI_FIELD(JointBound, lower, kF64Desc),
    TOVI_FIELD(JointBound, upper, kF64Desc),
};
// The tables below use t_JointBound as the type of their own fields, so this description has to
// come before them.
TOVI_RECORD(JointBound, kJointBoundFields, {.codecs = kJsonDecode})
constexpr TypeDesc kOptBound = optional_of<JointBound>(t_JointBound);

constexpr FieldDesc kFourFingerLimitsFields[] = {
    TOVI_FIELD(FourFingerLimits, mcp_flex, t_JointBound),
    TOVI_FIELD(FourFingerLimits, mcp_abd, t_JointBound),
    TOVI_FIELD(FourFingerLimits, pip, t_JointBound),
    TOVI_FIELD(FourFingerLimits, dip, t_JointBound),
};
TOVI_RECORD(FourFingerLimits, kFourFingerLimitsFields, {.codecs = kJsonDecode})

constexpr FieldDesc kThumbLimitsFields[] = {
    {.name = "cmc_rot", .type = &kOptBound, .offset = offsetof(ThumbLimits, cmc_rot), .flags = kDefaultWhenMissing},
    TOVI_FIELD(ThumbLimits, cmc_flex, t_JointBound),
    TOVI_FIELD(ThumbLimits, cmc_abd, t_JointBound),
    TOVI_FIELD(ThumbLimits, mcp, t_JointBound),
    TOVI_FIELD(ThumbLimits, ip, t_JointBound),
};
TOVI_RECORD(ThumbLimits, kThumbLimitsFields, {.codecs = kJsonDecode})

constexpr FieldDesc kJointLimitsTableFields[] = {
    TOVI_FIELD(JointLimitsTable, four_finger, t_FourFingerLimits),
    TOVI_FIELD(JointLimitsTable, thumb, t_ThumbLimits),
};
TOVI_RECORD(JointLimitsTable, kJointLimitsTableFields, {.codecs = kJsonDecode})

JointLimit radians(const JointBound& b) { return {b.lower * kDegToRad, b.upper * kDegToRad}; }

}  // namespace

tovi_core::Result<JointLimits, std::string> load_joint_limits(std::string_view json_text) {
  auto t = tovi_core::codec::from_json<JointLimitsTable>(json_text);
  if (!t) return tovi_core::make_err(fmt::format("invalid joint limits JSON: {}", t.error().to_string()));
  const FourFingerLimits& ff = t->four_finger;
  // This order gives k its meaning for fingers 1 to 4: 0 is mcp_flex, 1 mcp_abd, 2 pip, 3 dip.
  const std::vector<JointLimit> four{radians(ff.mcp_flex), radians(ff.mcp_abd), radians(ff.pip), radians(ff.dip)};
  const ThumbLimits& th = t->thumb;
  // Five entries instead of four, led by cmc_rot, so the same k means another joint on the thumb
  // (finger 0): k = 2 is cmc_abd here but pip on the others. The fallback is already in radians
  // and must not pass through radians().
  const std::vector<JointLimit> thumb{
      th.cmc_rot ? radians(*th.cmc_rot) : JointLimit{-0.7853981633974483, 0.7853981633974483},
      radians(th.cmc_flex), radians(th.cmc_abd), radians(th.mcp), radians(th.ip)};
  return JointLimits{thumb, four, four, four, four};
}

namespace {
const JointLimit& at(const JointLimits& limits, std::size_t f, std::size_t k) {
  // f is tested first, so limits[f] is not read for a finger that does not exist.
  if (f >= limits.size() || k >= limits[f].size()) {
    contract_violation(fmt::format("joint limit index out of range: finger {} joint {}", f, k));
  }
  return limits[f][k];
}
}  // namespace

double joint_lower(const JointLimits& limits, std::size_t f, std::size_t k) { return at(limits, f, k).lower; }
double joint_upper(const JointLimits& limits, std::size_t f, std::size_t k) { return at(limits, f, k).upper; }

// Gives how far angle lies below the lower bound, as a negative number, or 0. With a lower bound
// of -0.17, an angle of -0.20 gives -0.03 and -0.10 gives 0. The upper bound plays no part.
double hyperextension_margin(const JointLimits& limits, std::size_t f, std::size_t k, double angle) {
  const double lo = at(limits, f, k).lower;
  return angle < lo ? angle - lo : 0.0;
}

}  // namespace tovi_caliber
