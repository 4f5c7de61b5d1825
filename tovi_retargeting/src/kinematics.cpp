/*
 * Parses URDF text into a flat link and joint tree, then computes link poses, positions and
 * Jacobians from it. build_hand_model stores joints with parents before children, which lets
 * forward kinematics run as one loop without recursion. order_joints_by_fingers renumbers the
 * joint vector in place, so indices or joint vectors made before it no longer fit the model.
 * link_jacobian_from_state reads the KinematicState that forward kinematics filled, so both must
 * use the same model and the same joint values.
 */
#include "tovi_retargeting/kinematics.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

#include "tovi_core/urdf/urdf.hpp"

namespace tovi_retargeting {
namespace {

const char* joint_type_name(tovi_core::urdf::JointType t) {
  using JT = tovi_core::urdf::JointType;
  switch (t) {
    case JT::Revolute: return "Revolute";
    case JT::Continuous: return "Continuous";
    case JT::Prismatic: return "Prismatic";
    case JT::Fixed: return "Fixed";
    case JT::Floating: return "Floating";
    case JT::Planar: return "Planar";
  }
  return "Spherical";
}

}  // namespace

// Same rotation order as a URDF rpy: roll about x, then pitch about y, then yaw about z, all about
// fixed axes. Half angles are used because a quaternion stores half the rotation. Eigen's
// constructor takes w first.
Eigen::Quaterniond quaternion_from_rpy(double r, double p, double y) {
  const double sr = std::sin(r / 2), cr = std::cos(r / 2), sp = std::sin(p / 2), cp = std::cos(p / 2),
               sy = std::sin(y / 2), cy = std::cos(y / 2);
  return Eigen::Quaterniond(cr * cp * cy + sr * sp * sy,   // w
                            sr * cp * cy - cr * sp * sy,   // x
                            cr * sp * cy + sr * cp * sy,   // y
                            cr * cp * sy - sr * sp * cy);  // z
}

// Accepts fixed and revolute joints and returns an error for other types. Each link may have one
// parent joint at most, and the joints must form one tree. Actuated joints are numbered in walk
// order here; finger order comes later.
RResult<HandKinematicModel> build_hand_model(std::string_view urdf_text, std::string_view hand_side) {
  namespace urdf = tovi_core::urdf;
  auto parsed = urdf::parse_urdf(urdf_text);
  if (!parsed) return fail(RetargetError::urdf(parsed.error()));
  const urdf::Robot& robot = parsed.value();

  HandKinematicModel m;
  m.hand_side = std::string(hand_side);
  for (const auto& l : robot.links) {
    // The size is read before the push, so it equals the position the name is about to get.
    // emplace keeps the first index if a name repeats.
    m.link_index.emplace(l.name, m.link_names.size());
    m.link_names.push_back(l.name);
  }
  const std::size_t link_count = m.link_names.size();

  std::vector<KinematicJoint> doc_joints;
  doc_joints.reserve(robot.joints.size());
  for (const auto& j : robot.joints) {
    KinematicJoint kj;
    kj.name = j.name;
    auto p = m.link_index.find(j.parent);
    if (p == m.link_index.end()) return fail(RetargetError::urdf(fmt::format("unknown parent link '{}'", j.parent)));
    auto c = m.link_index.find(j.child);
    if (c == m.link_index.end()) return fail(RetargetError::urdf(fmt::format("unknown child link '{}'", j.child)));
    kj.parent_link = p->second;
    kj.child_link = c->second;
    kj.origin_rotation = quaternion_from_rpy(j.origin.rpy[0], j.origin.rpy[1], j.origin.rpy[2]);
    kj.origin_translation = Eigen::Vector3d(j.origin.xyz[0], j.origin.xyz[1], j.origin.xyz[2]);
    if (j.type == urdf::JointType::Fixed) {
      kj.actuated = false;
    } else if (j.type == urdf::JointType::Revolute) {
      const Eigen::Vector3d axis(j.axis[0], j.axis[1], j.axis[2]);
      const double norm = axis.norm();
      // Written as a negated comparison so that a NaN norm is rejected along with a near-zero one,
      // before the division below.
      if (!(norm >= 1e-10)) return fail(RetargetError::urdf(fmt::format("zero axis vector on joint '{}'", j.name)));
      kj.actuated = true;
      kj.axis = axis / norm;
    } else {
      return fail(
          RetargetError::urdf(fmt::format("unsupported joint type {} on '{}'", joint_type_name(j.type), j.name)));
    }
    doc_joints.push_back(std::move(kj));
  }
  // Limits are kept by document position so the walk can fetch them through the same index as
  // doc_joints. A joint without a limit element stays at (0, 0).
  std::vector<std::pair<double, double>> doc_limits(robot.joints.size(), {0.0, 0.0});
  for (std::size_t i = 0; i < robot.joints.size(); ++i) {
    if (robot.joints[i].limit) doc_limits[i] = {robot.joints[i].limit->lower, robot.joints[i].limit->upper};
  }

  std::vector<int> parent_count(link_count, 0);
  for (const auto& j : doc_joints) {
    // Rejecting a second parent here also guarantees that the walk below enters a link at most
    // once and therefore ends.
    if (++parent_count[j.child_link] == 2) {
      return fail(RetargetError::urdf(fmt::format("link '{}' has multiple parent joints", m.link_names[j.child_link])));
    }
  }
  // The first link without a parent becomes the root. Another parentless link is not rejected
  // here, but its joints would stay unvisited and fail the count check after the walk. A pure
  // cycle leaves no candidate at all.
  std::optional<std::size_t> root;
  for (std::size_t i = 0; i < link_count; ++i) {
    if (parent_count[i] == 0) {
      root = i;
      break;
    }
  }
  if (!root) return fail(RetargetError::urdf("no root link found"));
  m.root_link = *root;

  // Children keep document order, which fixes the order of the walk and so the first numbering of
  // the actuated joints.
  std::vector<std::vector<std::size_t>> children(link_count);
  for (std::size_t i = 0; i < doc_joints.size(); ++i) children[doc_joints[i].parent_link].push_back(i);

  // Depth-first pre-order walk with an explicit stack (no recursion on input depth).
  m.link_parent.assign(link_count, std::nullopt);
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // (link, next child position)
  stack.emplace_back(*root, 0);
  while (!stack.empty()) {
    // These references point into the stack, so they must not be used after the pop or the
    // emplace_back further down, which may move its storage.
    auto& [link, next] = stack.back();
    if (next >= children[link].size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t ji = children[link][next++];
    KinematicJoint j = doc_joints[ji];
    if (j.actuated) {
      j.actuated_index = m.actuated_names.size();
      m.actuated_names.push_back(j.name);
      m.actuated_limits.push_back(doc_limits[ji]);
    }
    const std::size_t child = j.child_link;
    // The joint's future position is recorded before the push. Links that are never a child, such
    // as the root, keep an empty parent, and this ends the upward walks.
    m.link_parent[child] = m.joints.size();
    m.joints.push_back(std::move(j));
    stack.emplace_back(child, 0);
  }
  // Joints in a separate tree or a detached cycle are never reached, so a shortfall in the count
  // exposes them.
  if (m.joints.size() < doc_joints.size()) return fail(RetargetError::urdf("URDF is not a single connected tree"));

  // Each chain is gathered from the link up to the root and then reversed, so it lists actuated
  // indices from root to link. Fixed joints are passed through but not listed.
  m.link_chains.assign(link_count, {});
  for (std::size_t l = 0; l < link_count; ++l) {
    std::vector<std::size_t> chain;
    std::optional<std::size_t> pj = m.link_parent[l];
    while (pj) {
      const KinematicJoint& j = m.joints[*pj];
      if (j.actuated) chain.push_back(j.actuated_index);
      pj = m.link_parent[j.parent_link];
    }
    m.link_chains[l].assign(chain.rbegin(), chain.rend());
  }
  return m;
}

// An exact name wins; otherwise the hand side is put in front. With side "left", a lookup of
// "palm" tries "palm" and then "left_palm".
RResult<std::size_t> find_link(const HandKinematicModel& m, std::string_view name) {
  auto it = m.link_index.find(std::string(name));
  if (it != m.link_index.end()) return it->second;
  it = m.link_index.find(fmt::format("{}_{}", m.hand_side, name));
  if (it != m.link_index.end()) return it->second;
  return fail(RetargetError::link_not_found(std::string(name)));
}

// Climbs from the link towards the root and returns the nearest actuated joint, stepping over
// fixed ones. The joint that carries the link itself counts too.
RResult<std::size_t> actuated_ancestor(const HandKinematicModel& m, std::string_view name) {
  auto link = find_link(m, name);
  if (!link) return fail(std::move(link).error());
  std::optional<std::size_t> pj = m.link_parent[link.value()];
  while (pj) {
    const KinematicJoint& j = m.joints[*pj];
    if (j.actuated) return j.actuated_index;
    pj = m.link_parent[j.parent_link];
  }
  return fail(RetargetError::urdf(fmt::format("link '{}' has no actuated ancestor joint", name)));
}

// Numbers joints by going through the tips in the given order and along each chain from root to
// tip. If the first chain has 4 joints, they become 0 to 3 and the next finger starts at 4. The
// model changes only after both checks pass, so an error leaves it as it was.
RResult<tovi_core::Unit> order_joints_by_fingers(HandKinematicModel& m, const std::array<std::string, 5>& tips) {
  const std::size_t n = m.actuated_count();
  std::vector<std::optional<std::size_t>> new_index(n);
  std::size_t c = 0;
  for (const auto& tip : tips) {
    auto link = find_link(m, tip);
    if (!link) return fail(std::move(link).error());
    for (std::size_t a : m.link_chains[link.value()]) {
      // A joint above two fingers would need two numbers, so a shared actuated joint makes the
      // whole ordering fail.
      if (new_index[a]) {
        return fail(RetargetError::urdf(fmt::format("joint '{}' shared by multiple finger chains", m.actuated_names[a])));
      }
      new_index[a] = c++;
    }
  }
  // c counts distinct joints, since repeats were rejected. Equality with n therefore means each
  // new_index entry is filled and can be dereferenced below.
  if (c != n) {
    return fail(RetargetError::urdf(
        fmt::format("finger chains cover {}/{} actuated joints; URDF/link_naming mismatch", c, n)));
  }
  std::vector<std::string> names(n);
  std::vector<std::pair<double, double>> limits(n);
  for (std::size_t a = 0; a < n; ++a) {
    names[*new_index[a]] = std::move(m.actuated_names[a]);
    limits[*new_index[a]] = m.actuated_limits[a];
  }
  m.actuated_names = std::move(names);
  m.actuated_limits = std::move(limits);
  // Joints and chains both hold old indices, so both must be remapped together with the names and
  // limits; missing one would pair angles with the wrong joint.
  for (auto& j : m.joints) {
    if (j.actuated) j.actuated_index = *new_index[j.actuated_index];
  }
  for (auto& chain : m.link_chains) {
    for (auto& a : chain) a = *new_index[a];
  }
  return tovi_core::Unit{};
}

// q must hold one angle in radians per actuated joint; the length cannot be checked here. The root
// keeps the default LinkPose, and each later pose builds on a parent already written by an earlier
// pass of the loop. Reusing s lets repeated calls keep their storage.
void forward_kinematics_into(const HandKinematicModel& m, const double* q, KinematicState& s) {
  s.link_poses.assign(m.link_names.size(), LinkPose{});
  s.joint_frames.assign(m.actuated_count(), JointFrame{});
  for (const auto& j : m.joints) {
    const LinkPose& p = s.link_poses[j.parent_link];
    const Eigen::Vector3d o = p.translation + p.rotation * j.origin_translation;
    const Eigen::Quaterniond f = p.rotation * j.origin_rotation;
    LinkPose child;
    child.translation = o;
    if (j.actuated) {
      const double angle = q[j.actuated_index];
      // The axis is rotated by the frame before the joint's own turn. Turning about an axis leaves
      // that axis unchanged, so the result also holds after the turn.
      s.joint_frames[j.actuated_index] = JointFrame{f * j.axis, o};
      const double sh = std::sin(angle / 2);
      child.rotation = f * Eigen::Quaterniond(std::cos(angle / 2), j.axis.x() * sh, j.axis.y() * sh, j.axis.z() * sh);
    } else {
      child.rotation = f;
    }
    s.link_poses[j.child_link] = child;
  }
}

KinematicState forward_kinematics(const HandKinematicModel& m, const double* q) {
  KinematicState s;
  forward_kinematics_into(m, q, s);
  return s;
}

// Each column is the velocity of the link origin per unit of joint speed: axis cross lever arm.
// For an axis along z at the origin and a link at (1, 0, 0) it is (0, 1, 0). Joints outside the
// link's chain cannot move it, so their columns stay zero.
void link_jacobian_from_state(const HandKinematicModel& m, const KinematicState& s, std::size_t link, Jacobian& jac) {
  jac.setZero(3, static_cast<Eigen::Index>(m.actuated_count()));
  const Eigen::Vector3d& p = s.link_poses[link].translation;
  for (std::size_t a : m.link_chains[link]) {
    const JointFrame& f = s.joint_frames[a];
    jac.col(static_cast<Eigen::Index>(a)) = f.axis.cross(p - f.origin);
  }
}

namespace {
// Guards the raw pointer that forward kinematics reads without a length.
void check_q(const HandKinematicModel& m, const std::vector<double>& q) {
  if (q.size() != m.actuated_count()) {
    throw std::invalid_argument(fmt::format("joint vector has {} entries, model has {}", q.size(), m.actuated_count()));
  }
}
}  // namespace

std::vector<Eigen::Vector3d> link_positions(const HandKinematicModel& m, const std::vector<double>& q,
                                            const std::vector<std::size_t>& links) {
  check_q(m, q);
  const KinematicState s = forward_kinematics(m, q.data());
  std::vector<Eigen::Vector3d> out;
  out.reserve(links.size());
  for (std::size_t l : links) out.push_back(s.link_poses[l].translation);
  return out;
}

std::vector<Jacobian> link_jacobians(const HandKinematicModel& m, const std::vector<double>& q,
                                     const std::vector<std::size_t>& links) {
  check_q(m, q);
  const KinematicState s = forward_kinematics(m, q.data());
  std::vector<Jacobian> out(links.size());
  // One forward pass serves the whole list of links.
  for (std::size_t i = 0; i < links.size(); ++i) link_jacobian_from_state(m, s, links[i], out[i]);
  return out;
}

}  // namespace tovi_retargeting
