/*
 * Derives one bounding plane per finger from a hand URDF, so that a position can be tested against
 * what that finger can reach. The joint tree is validated first; each chain is then posed over a
 * grid of joint angles, and the lowest projection of its end point on a chosen normal fixes the
 * plane's offset. All planes live in the frame of the emf_tx_base_fixed joint, so points given to
 * reach_plane_accepts must be in that frame too. If any step fails, build_emf_reach_geometry logs
 * a warning and returns a default geometry instead of an error.
 */
#include "tovi_sdk/devices/tovi_glove/emf_reach.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"

namespace tovi_sdk::devices::tovi_glove::emf_reach {

namespace {

using namespace urdf_joints;
using tovi_core::make_err;
using tovi_core::urdf::JointType;

constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::handlers::emf_poses";

// Right-hand joint limits in degrees. Entries follow the order of the movable joints in
// finger_reach_chains, so the two must change together.
constexpr std::array<std::array<float, 2>, 5> kThumbRange{{{-45, 45}, {-35, 50}, {-65, 60}, {-15, 100}, {-15, 95}}};
constexpr std::array<std::array<float, 2>, 4> kFingerRange{{{-10, 89.5f}, {-30, 45}, {0.5f, 89.5f}, {0.5f, 89.5f}}};
// True marks joints whose angle changes sign on the other hand; these tables share the index order
// of the ranges.
constexpr std::array<bool, 5> kThumbMirror{true, true, false, true, true};
constexpr std::array<bool, 4> kFingerMirror{true, false, true, true};

float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length(const Vec3f& a) { return std::sqrt(dot(a, a)); }
Vec3f scaled(const Vec3f& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }

}  // namespace

// The order matters: index 0 must be the thumb, since the range tables and the plane construction
// treat k == 0 specially, and planes are stored under the same index.
const std::array<FingerChain, 5>& finger_reach_chains() {
  // Never destroyed: the hub's workers may still build reach geometry while the process exits.
  static const auto* const chains = new std::array<FingerChain, 5>{
      FingerChain{"thumb_metacarpal_fixed",
                  {"thumb_cmc_rot", "thumb_cmc_flex", "thumb_cmc_abd", "thumb_mcp", "thumb_ip"},
                  {"thumb_tip_fixed", "thumb_rx_coil_fixed"}},
      FingerChain{"index_finger_metacarpal_fixed",
                  {"index_finger_mcp_flex", "index_finger_mcp_abd", "index_finger_pip", "index_finger_dip"},
                  {"index_finger_tip_fixed", "index_rx_coil_fixed"}},
      FingerChain{"middle_finger_metacarpal_fixed",
                  {"middle_finger_mcp_flex", "middle_finger_mcp_abd", "middle_finger_pip", "middle_finger_dip"},
                  {"middle_finger_tip_fixed", "middle_rx_coil_fixed"}},
      FingerChain{"ring_finger_metacarpal_fixed",
                  {"ring_finger_mcp_flex", "ring_finger_mcp_abd", "ring_finger_pip", "ring_finger_dip"},
                  {"ring_finger_tip_fixed", "ring_rx_coil_fixed"}},
      FingerChain{"pinky_metacarpal_fixed",
                  {"pinky_mcp_flex", "pinky_mcp_abd", "pinky_pip", "pinky_dip"},
                  {"pinky_tip_fixed", "pinky_rx_coil_fixed"}},
  };
  return *chains;
}

bool reach_plane_accepts(const EmfReachPlane& plane, const Vec3f& p) {
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
  // The slack also admits points up to 0.01 behind the plane, given a unit normal.
  return dot(plane.normal, p) + plane.offset >= -0.01f;
}

// Samples a joint's range at its ends and quarter points, adding the zero pose when it lies in
// range and is not already there. The right index finger's first joint spans -10 to 89.5 degrees,
// giving -10, 14.875, 39.75, 64.625, 89.5 and then 0. Results are in radians.
std::vector<float> reach_joint_candidates(std::size_t k, std::size_t j, HandSide side) {
  const auto range = k == 0 ? kThumbRange.at(j) : kFingerRange.at(j);
  const bool mirror = k == 0 ? kThumbMirror.at(j) : kFingerMirror.at(j);
  float lo = range[0] * 0.017453292f, hi = range[1] * 0.017453292f;
  if (side != HandSide::Right && mirror) {
    // Negating a range also swaps its ends: -35 to 50 becomes -50 to 35, which keeps lo below hi.
    const float l = lo;
    lo = -hi;
    hi = -l;
  }
  std::vector<float> s{lo, lo + 0.25f * (hi - lo), 0.5f * (hi + lo), lo + 0.75f * (hi - lo), hi};
  if (lo <= 0 && 0 <= hi && std::none_of(s.begin(), s.end(), [](float v) { return std::fabs(v) < 1e-6f; })) {
    s.push_back(0);
  }
  return s;
}

// Returns the smallest projection of the chain's end point on the normal over the full product of
// candidates. The grid grows quickly: the thumb has 5 * 6 * 6 * 6 * 6 = 6480 poses and each other
// finger 900, which is why the transforms are resolved beforehand.
Checked<float> min_reach_projection(const JointIndex& index, const FingerChain& chain,
                                    std::span<const std::vector<float>> candidates, const Vec3f& normal, const Vec3f& o,
                                    const Quatf& q_inv, std::size_t* evaluations) {
  // The fixed arrays below hold five joints, so other shapes must leave here; chain_pose is called
  // to obtain its own error where it has one.
  if (candidates.size() != chain.movable.size() || candidates.size() > 5) {
    std::vector<float> first;
    for (const auto& c : candidates) first.push_back(c.empty() ? 0.0f : c.front());
    auto t = chain_pose(index, chain, first);
    return make_err(t ? std::string("too many movable joints") : t.error());
  }
  for (const auto& c : candidates)
    if (c.empty()) return std::numeric_limits<float>::infinity();
  // Every combination's chain_pose, with each joint's transform at each candidate resolved once:
  // the same transforms composed in the same order, and the first error is chain_pose's.
  auto resolve = [&](std::string_view name, float angle) -> Checked<Transform3f> {
    auto j = require_joint(index, name);
    if (!j) return make_err(j.error());
    return joint_transform(**j, angle);
  };
  auto base = resolve(chain.name, 0);
  if (!base) return make_err(base.error());
  std::array<std::vector<Transform3f>, 5> moved;
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    for (float a : candidates[j]) {
      auto t = resolve(chain.movable[j], a);
      if (!t) return make_err(t.error());
      moved[j].push_back(*t);
    }
  }
  std::vector<Transform3f> tail;
  for (auto f : chain.fixed) {
    auto t = resolve(f, 0);
    if (!t) return make_err(t.error());
    tail.push_back(*t);
  }
  float lowest = std::numeric_limits<float>::infinity();
  const std::size_t depth = candidates.size();
  std::array<std::size_t, 5> at{};
  // Odometer over the candidate lists, first joint slowest.
  for (;;) {
    Transform3f t = *base;
    for (std::size_t j = 0; j < depth; ++j) t = compose(t, moved[j][at[j]]);
    for (const auto& f : tail) t = compose(t, f);
    if (evaluations) ++*evaluations;
    const float s = dot(normal, point_in_frame(t.translation, o, q_inv));
    // NaN projections are skipped, so if no pose gives a usable number the result stays infinite.
    if (!std::isnan(s)) lowest = std::min(lowest, s);
    std::size_t j = depth;
    while (j > 0) {
      --j;
      // Advances the last joint and carries leftwards on wrap. For lists of 2 and 3 entries the
      // indices run 00, 01, 02, 10, 11, 12; then the first joint wraps and the search ends.
      if (++at[j] < candidates[j].size()) break;
      at[j] = 0;
      if (j == 0) return lowest;
    }
    // A chain without movable joints has exactly one pose, and the carry loop above never runs for
    // it.
    if (depth == 0) return lowest;
  }
}

Checked<EmfReachGeometry> reach_geometry_from_urdf(std::string_view text, HandSide side, std::size_t* evaluations) {
  auto robot = tovi_core::urdf::parse_urdf(text);
  if (!robot) return make_err(fmt::format("failed to parse hand URDF: {}", robot.error()));
  auto idx = index_joints(*robot);
  if (!idx) return make_err(idx.error());
  const JointIndex& index = *idx;
#define TOVI_REACH_TRY(expr)                     \
  do {                                           \
    if (auto r_ = (expr); !r_) return make_err(r_.error()); \
  } while (0)
  auto tx = require_joint(index, "emf_tx_base_fixed");
  if (!tx) return make_err(tx.error());
  TOVI_REACH_TRY(require_fixed_joint(**tx));
  TOVI_REACH_TRY(require_parent_wrist(**tx));
  const auto& chains = finger_reach_chains();
  for (const auto& c : chains) {
    auto base = require_joint(index, c.name);
    if (!base) return make_err(base.error());
    TOVI_REACH_TRY(require_fixed_joint(**base));
    TOVI_REACH_TRY(require_parent_wrist(**base));
    // Holds the link reached so far; each following joint must have it as parent, which proves
    // that the chain is unbroken from the wrist to its last fixed joint.
    auto child = joint_child_link(**base);
    if (!child) return make_err(child.error());
    for (auto m : c.movable) {
      auto j = require_joint(index, m);
      if (!j) return make_err(j.error());
      if ((*j)->type != JointType::Revolute && (*j)->type != JointType::Continuous) {
        return make_err(fmt::format("required movable joint '{}' must be revolute or continuous, got {}", m,
                                    joint_type_name((*j)->type)));
      }
      TOVI_REACH_TRY(require_parent_link(**j, *child));
      child = joint_child_link(**j);
      if (!child) return make_err(child.error());
    }
    for (auto f : c.fixed) {
      auto j = require_joint(index, f);
      if (!j) return make_err(j.error());
      TOVI_REACH_TRY(require_fixed_joint(**j));
      TOVI_REACH_TRY(require_parent_link(**j, *child));
      child = joint_child_link(**j);
      if (!child) return make_err(child.error());
    }
  }
  auto o = joint_origin_xyz(**tx);
  if (!o) return make_err(o.error());
  auto q = joint_origin_rotation(**tx);
  if (!q) return make_err(q.error());
  // The conjugate, which is the inverse for a unit quaternion stored with its scalar last.
  const Quatf q_inv{-(*q)[0], -(*q)[1], -(*q)[2], (*q)[3]};
  EmfReachGeometry g;
  for (std::size_t k = 0; k < chains.size(); ++k) {
    const auto& c = chains[k];
    std::vector<float> zeros(c.movable.size(), 0.0f);
    auto end = chain_pose(index, c, zeros);
    if (!end) return make_err(end.error());
    // Dereferenced directly because the validation loop already found this joint.
    auto base = joint_transform(**require_joint(index, c.name), 0);
    if (!base) return make_err(base.error());
    const Vec3f pe = point_in_frame(end->translation, *o, q_inv), pb = point_in_frame(base->translation, *o, q_inv);
    const Vec3f d{pe[0] - pb[0], pe[1] - pb[1], pe[2] - pb[2]};
    // Reach direction of the zero pose, from the finger's base to its end point, flattened by
    // dropping Y.
    Vec3f r{d[0], 0, d[2]};
    const float rl = length(r);
    // Written as a negation so that a NaN length is rejected as well.
    if (!(rl > 1e-6f)) return make_err(fmt::format("finger chain '{}' has no TX XZ reach direction", c.name));
    r = scaled(r, 1 / rl);
    Vec3f n = r;
    if (k != 0) {
      const float nl = length(r);
      if (!(nl > 1e-6f)) return make_err(std::string("cannot normalize zero-length plane normal"));
      const Vec3f nr = scaled(r, 1 / nl);
      // The thumb keeps the flat direction as its normal. For the others the normal tilts from it
      // towards the reach vector with Y negated, by at most 0.2094 rad (12 degrees). With d = (0,
      // -3, 4) the flat direction is (0, 0, 1), the target (0, 0.6, 0.8) lies about 36.9 degrees
      // away, and the capped normal is about (0, 0.208, 0.978).
      Vec3f t{d[0], -d[1], d[2]};
      const float tl = length(t);
      if (!(tl > 1e-6f)) return make_err(std::string("cannot normalize zero-length plane tilt target"));
      t = scaled(t, 1 / tl);
      // Rounding can push the dot product just past 1, where acos would return NaN.
      const float cth = std::clamp(dot(nr, t), -1.0f, 1.0f);
      const float alpha = std::acos(cth);
      n = nr;
      if (alpha > 1e-6f) {
        // The part of the target perpendicular to the flat direction; normalized, it gives the
        // axis along which the tilt is applied.
        Vec3f u{t[0] - cth * nr[0], t[1] - cth * nr[1], t[2] - cth * nr[2]};
        const float ul = length(u);
        if (ul > 1e-6f) {
          u = scaled(u, 1 / ul);
          const float phi = std::min(alpha, 0.20943952f);
          Vec3f m{nr[0] * std::cos(phi) + u[0] * std::sin(phi), nr[1] * std::cos(phi) + u[1] * std::sin(phi),
                  nr[2] * std::cos(phi) + u[2] * std::sin(phi)};
          n = scaled(m, 1 / length(m));
        }
      }
    }
    std::vector<std::vector<float>> cand;
    for (std::size_t j = 0; j < c.movable.size(); ++j) cand.push_back(reach_joint_candidates(k, j, side));
    auto m = min_reach_projection(index, c, cand, n, *o, q_inv, evaluations);
    if (!m) return make_err(m.error());
    if (!std::isfinite(*m)) return make_err(fmt::format("finger chain '{}' produced no finite sampled reachability points", c.name));
    // Places the plane so that the lowest sampled point scores exactly 0 for the thumb and 0.02
    // for the others. A finger minimum of -0.03 gives an offset of 0.05, so with the slack in
    // reach_plane_accepts projections down to -0.06 pass.
    g.planes[k] = EmfReachPlane{n, (k == 0 ? 0.0f : 0.02f) - *m};
  }
#undef TOVI_REACH_TRY
  // Set only after all five planes are filled; one failing chain discards the whole geometry.
  g.available = true;
  return g;
}

EmfReachGeometry build_emf_reach_geometry(params::SdkParamStore& store, HandSide side) {
  // Without an explicit path this picks the user's model or the built-in one, and leaves
  // hand_model_content unwritten.
  auto urdf = hand_model::default_hand_urdf(store, side, std::nullopt);
  Checked<EmfReachGeometry> g = urdf ? reach_geometry_from_urdf(*urdf->urdf, side)
                                     : Checked<EmfReachGeometry>(make_err(urdf.error().to_string()));
  if (g) return *g;
  TOVI_LOG_WARN(kTarget,
                "The selected hand URDF cannot be used for EMF pose correction: {}. Verify the selected URDF or "
                "recalibrate; standard position handling remains active.",
                g.error());
  return EmfReachGeometry{};
}

}  // namespace tovi_sdk::devices::tovi_glove::emf_reach
