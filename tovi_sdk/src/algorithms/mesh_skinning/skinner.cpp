// Linear blend skinning of the hand mesh after the skeleton's joint positions: every frame
// starts from the bind pose; driven bones take the joint positions, each bone turns along the
// shortest arc from its bind direction to its current one, tips take their distal bone's turn.
#include <cmath>

#include "tovi_sdk/algorithms/mesh_skinning.hpp"

namespace tovi_sdk::algorithms::mesh_skinning {

namespace {

// A shorter vector gives no usable direction.
constexpr float kDegenerate = 1e-6f;
// Applied to the cross product of two unit vectors: at or below this length they count as parallel
// and give no rotation axis.
constexpr float kNoAxis = 1.1920929e-7f;

Vec3f sub(const Vec3f& a, const Vec3f& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float dot(const Vec3f& a, const Vec3f& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3f cross(const Vec3f& a, const Vec3f& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float length(const Vec3f& a) { return std::sqrt(dot(a, a)); }

// Normalised a, or none when its length is at most 1e-6.
bool normalise(Vec3f& a) {
  const float n = length(a);
  // Written as a negated comparison so that a NaN length is refused too. On false, a is left as it
  // was.
  if (!(n > kDegenerate)) return false;
  a = {a[0] / n, a[1] / n, a[2] / n};
  return true;
}

Quatf normalised(const Quatf& q) {
  const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // A zero or NaN length yields the identity instead of a division by zero.
  if (!(n > 0.0f)) return {0, 0, 0, 1};
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// Hamilton product a ⊗ b (b applied first).
Quatf mul(const Quatf& a, const Quatf& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1], a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3], a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// The shortest-arc rotation taking unit a to unit d.
Quatf shortest_arc(const Vec3f& a, const Vec3f& d) {
  const float c = dot(a, d);
  Vec3f axis = cross(a, d);
  const float n = length(axis);
  // Rounding can push c just past 1 or -1, where acos returns NaN. Opposite vectors also end here
  // with the identity, as they have no unique axis; pose sorts out nearly opposite ones
  // beforehand.
  if (!(n > kNoAxis) || c >= 1.0f || c <= -1.0f) return {0, 0, 0, 1};
  axis = {axis[0] / n, axis[1] / n, axis[2] / n};
  // For a = (1, 0, 0) and d = (0, 1, 0), c is 0, the axis is (0, 0, 1) and half is 45 degrees,
  // giving (0, 0, 0.707, 0.707): 90 degrees about z.
  const float half = std::acos(c) / 2.0f;
  const float s = std::sin(half);
  return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(half)};
}

// T(t) · R(q) for a unit q, column-major.
Mat4f transform(const Quatf& q, const Vec3f& t) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  return {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0,
          2 * (x * y - z * w),     1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0,
          2 * (x * z + y * w),     2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0,
          t[0],                    t[1],                t[2],                    1};
}

// Entry (r, c) sits at c * 4 + r. The result applies b first, then a.
Mat4f product(const Mat4f& a, const Mat4f& b) {
  Mat4f out{};
  for (std::size_t c = 0; c < 4; ++c)
    for (std::size_t r = 0; r < 4; ++r) {
      float s = 0;
      for (std::size_t k = 0; k < 4; ++k) s += a[k * 4 + r] * b[c * 4 + k];
      out[c * 4 + r] = s;
    }
  return out;
}

// Each branch divides by four times a component that is well away from zero. For 180 degrees about
// x the diagonal is 1, -1, -1: the trace is -1, the second branch gets s = 4 and q = (1, 0, 0, 0).
// The upper 3x3 part must be a pure rotation.
Quatf matrix_quat(const Mat4f& m) {
  const float m00 = m[0], m11 = m[5], m22 = m[10];
  const float m21 = m[6], m12 = m[9], m02 = m[8], m20 = m[2], m10 = m[1], m01 = m[4];
  const float tr = m00 + m11 + m22;
  Quatf q;
  if (tr > 0) {
    const float s = std::sqrt(tr + 1.0f) * 2;
    q = {(m21 - m12) / s, (m02 - m20) / s, (m10 - m01) / s, 0.25f * s};
  } else if (m00 > m11 && m00 > m22) {
    const float s = std::sqrt(1.0f + m00 - m11 - m22) * 2;
    q = {0.25f * s, (m01 + m10) / s, (m02 + m20) / s, (m21 - m12) / s};
  } else if (m11 > m22) {
    const float s = std::sqrt(1.0f + m11 - m00 - m22) * 2;
    q = {(m01 + m10) / s, 0.25f * s, (m12 + m21) / s, (m02 - m20) / s};
  } else {
    const float s = std::sqrt(1.0f + m22 - m00 - m11) * 2;
    q = {(m02 + m20) / s, (m12 + m21) / s, 0.25f * s, (m10 - m01) / s};
  }
  return normalised(q);
}

}  // namespace

// from_mesh undoes this exactly. On the left, (1, 2, 3) becomes (1, 3, -2) and comes back as (1,
// 2, 3). The right-hand mapping is its own inverse, so both functions share that line.
Vec3f MeshSkinner::to_mesh(HandSide side, const Vec3f& p) {
  if (side == HandSide::Right) return {-p[0], p[2], p[1]};
  return {p[0], p[2], -p[1]};
}

Vec3f MeshSkinner::from_mesh(HandSide side, const Vec3f& p) {
  if (side == HandSide::Right) return {-p[0], p[2], p[1]};
  return {p[0], -p[2], p[1]};
}

// Keeps only a pointer to the mesh, which must outlive the skinner; the meshes from hand_mesh do.
MeshSkinner::MeshSkinner(const HandMesh& mesh, HandSide side) : mesh_(&mesh), side_(side) {
  // Must come first: bone_index searches names_, and the lookups below depend on it.
  for (const auto& n : mesh.bone_names) names_.emplace_back(n);
  for (const auto& [bone, child] : BONE_AIM_CHILD) {
    auto b = bone_index(bone), c = bone_index(child);
    if (b && c) aim_child_[*b] = c;
  }
  for (const auto& [tip, source] : TIP_BONE_SOURCE) {
    auto b = bone_index(tip), s = bone_index(source);
    if (b && s) tip_source_[*b] = s;
  }
  for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j)
    if (!SKELETON_JOINT_BONES[j].empty()) joint_bone_[j] = bone_index(SKELETON_JOINT_BONES[j]);
  wrist_ = bone_index("wrist").value_or(0);  // the stored names hold "wrist" (checked at build time)

  std::array<Mat4f, MESH_BONE_COUNT> world{};
  for (std::size_t b = 0; b < MESH_BONE_COUNT; ++b) {
    world[b] = transform(normalised(mesh.bind_rotations[b]), mesh.bind_translations[b]);
    const auto parent = mesh.parents[b];
    // The parent's matrix is already a world matrix here, because parents come earlier; a root
    // keeps its local transform.
    if (parent >= 0 && static_cast<std::size_t>(parent) < b)
      world[b] = product(world[static_cast<std::size_t>(parent)], world[b]);
    bind_pos_[b] = {world[b][12], world[b][13], world[b][14]};
    bind_rot_[b] = matrix_quat(world[b]);
  }
  // The mesh bind matrix is stored as the identity (checked when the library is built), and
  // mirroring keeps it so: its inverse is the identity.
  inverse_mesh_bind_ = transform({0, 0, 0, 1}, {0, 0, 0});
  out_.resize(mesh.positions.size());
}

std::optional<std::size_t> MeshSkinner::bone_index(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return i;
  return std::nullopt;
}

// Positions come straight from the joints and are not passed down the parent chain. A bone without
// a joint stays at its bind position.
void MeshSkinner::pose(std::span<const Vec3f, SKELETON_JOINT_COUNT> joints) {
  pos_ = bind_pos_;
  rot_ = bind_rot_;
  // Finished for the whole hand before any rotation, since a bone's direction needs its child's
  // new position.
  for (std::size_t j = 0; j < SKELETON_JOINT_COUNT; ++j)
    if (joint_bone_[j]) pos_[*joint_bone_[j]] = to_mesh(side_, joints[j]);

  for (std::size_t b = 0; b < MESH_BONE_COUNT; ++b) {
    if (b == wrist_) {
      rot_[b] = bind_rot_[b];
    } else if (aim_child_[b]) {
      const std::size_t c = *aim_child_[b];
      Vec3f a = sub(bind_pos_[c], bind_pos_[b]);
      Vec3f d = sub(pos_[c], pos_[b]);
      // Both vectors must be normalised before the dot product is read. Below -0.99, about 172
      // degrees apart, the arc's axis becomes unstable, so the bone keeps its bind rotation.
      if (!normalise(a) || !normalise(d) || dot(a, d) < -0.99f) {
        rot_[b] = bind_rot_[b];
      } else {
        // The arc is applied after the bind rotation, in mesh axes, so the bone's own bind twist
        // is carried along.
        rot_[b] = mul(shortest_arc(a, d), normalised(bind_rot_[b]));
      }
    } else if (tip_source_[b]) {
      // Bones are handled by index, so the tip gets this frame's rotation only if its source has
      // the lower index.
      rot_[b] = rot_[*tip_source_[b]];
    }
  }
  // The inverse bind matrix takes a vertex from the bind pose into the bone's space; the bone's
  // current transform then places it.
  for (std::size_t b = 0; b < MESH_BONE_COUNT; ++b)
    skinning_[b] =
        product(inverse_mesh_bind_, product(transform(normalised(rot_[b]), pos_[b]), mesh_->inverse_bind_matrices[b]));
}

// Uses the matrices of the last pose call, so pose must run first, and v must be a valid vertex.
// Weights are used as stored: bones placing the vertex at x = 1 and x = 2 with weights 0.75 and
// 0.25 give 1.25.
Vec3f MeshSkinner::posed_vertex(std::size_t v) const {
  const Vec3f& p = mesh_->positions[v];
  Vec3f acc{0, 0, 0};
  for (std::size_t k = 0; k < 4; ++k) {
    const float w = mesh_->weights[v][k];
    if (w == 0.0f) continue;
    const Mat4f& s = skinning_[mesh_->joints[v][k]];
    for (std::size_t r = 0; r < 3; ++r) acc[r] += w * (s[r] * p[0] + s[4 + r] * p[1] + s[8 + r] * p[2] + s[12 + r]);
  }
  return from_mesh(side_, acc);
}

// The span views out_, which the next call overwrites; a caller that needs the frame longer must
// copy it.
std::span<const Vec3f> MeshSkinner::skin(std::span<const Vec3f, SKELETON_JOINT_COUNT> joints) {
  pose(joints);
  for (std::size_t v = 0; v < mesh_->positions.size(); ++v) out_[v] = posed_vertex(v);
  return out_;
}

}  // namespace tovi_sdk::algorithms::mesh_skinning
