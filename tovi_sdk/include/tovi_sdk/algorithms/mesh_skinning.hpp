#pragma once
// The built-in skinned hand mesh of each side and the skinner that poses it after a hand
// skeleton's joint positions.
//
//   const HandMesh& mesh = hand_mesh(HandSide::Left);        // built once, kept for the process
//   MeshSkinner skin(mesh, HandSide::Left);
//   auto vertices = skin.skin(joint_positions);             // 21 positions, wrist frame
//
// The left mesh is built-in data (scripts/gen_hand_mesh.py); the right mesh is its mirror in x.
// Counts, bone indices, bone names and the wrist bone are checked when the library is built,
// so building a mesh or a skinner cannot fail. All arithmetic is in 32-bit floats; 4 x 4
// matrices are column-major. Skinning allocates nothing: it overwrites the skinner's buffers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_sdk/users/hand_side.hpp"

namespace tovi_sdk::algorithms::mesh_skinning {

using users::HandSide;
using Vec3f = std::array<float, 3>;
using Quatf = std::array<float, 4>;  // x, y, z, w
using Mat4f = std::array<float, 16>;  // column-major

inline constexpr std::size_t MESH_VERTEX_COUNT = 2187;
inline constexpr std::size_t MESH_BONE_COUNT = 25;
inline constexpr std::size_t MESH_INDEX_COUNT = 12954;
inline constexpr std::size_t SKELETON_JOINT_COUNT = 21;

/// The bone driven by each skeleton joint (wrist, then 4 per digit thumb .. pinky); empty: none.
extern const std::array<std::string_view, SKELETON_JOINT_COUNT> SKELETON_JOINT_BONES;
/// (bone, the next bone along its digit, which gives the bone's direction).
extern const std::array<std::pair<std::string_view, std::string_view>, 19> BONE_AIM_CHILD;
/// (tip bone, the bone whose rotation it takes).
extern const std::array<std::pair<std::string_view, std::string_view>, 5> TIP_BONE_SOURCE;

struct HandMesh {
  std::vector<Vec3f> positions;                      // rest positions, MESH_VERTEX_COUNT
  std::vector<std::array<std::uint16_t, 4>> joints;  // bone indices per vertex
  std::vector<std::array<float, 4>> weights;         // their weights, summing to 1
  std::vector<Mat4f> inverse_bind_matrices;          // per bone
  std::vector<std::uint16_t> indices;                // triangle list
  std::vector<std::int16_t> parents;                 // -1: none
  std::vector<Vec3f> bind_translations;
  std::vector<Quatf> bind_rotations;
  std::vector<std::string> bone_names;
  Mat4f mesh_bind_matrix{};
};

/// The side's mesh, built on first use.
const HandMesh& hand_mesh(HandSide side);

/// Per-task skinning state; the buffers are reused from frame to frame.
class MeshSkinner {
 public:
  MeshSkinner(const HandMesh& mesh, HandSide side);

  /// Poses the mesh so that its bones follow `joints` (skeleton joint positions in the wrist
  /// frame) and gives every vertex in the wrist frame. The view stays valid until the next call.
  std::span<const Vec3f> skin(std::span<const Vec3f, SKELETON_JOINT_COUNT> joints);
  /// The bones posed after `joints`, without the vertices; then posed_vertex(v) is vertex v as
  /// skin() gives it (for callers that need only some vertices). v < MESH_VERTEX_COUNT.
  void pose(std::span<const Vec3f, SKELETON_JOINT_COUNT> joints);
  Vec3f posed_vertex(std::size_t v) const;

  std::optional<std::size_t> bone_index(std::string_view name) const;

  /// Skeleton (wrist frame) to mesh coordinates and back, per side.
  static Vec3f to_mesh(HandSide side, const Vec3f& p);
  static Vec3f from_mesh(HandSide side, const Vec3f& p);

 private:
  const HandMesh* mesh_;
  HandSide side_;
  std::vector<std::string_view> names_;
  std::array<std::optional<std::size_t>, MESH_BONE_COUNT> aim_child_{};
  std::array<std::optional<std::size_t>, MESH_BONE_COUNT> tip_source_{};
  std::array<std::optional<std::size_t>, SKELETON_JOINT_COUNT> joint_bone_{};
  std::size_t wrist_ = 0;
  std::array<Vec3f, MESH_BONE_COUNT> bind_pos_{};
  std::array<Quatf, MESH_BONE_COUNT> bind_rot_{};
  Mat4f inverse_mesh_bind_{};
  std::array<Vec3f, MESH_BONE_COUNT> pos_{};
  std::array<Quatf, MESH_BONE_COUNT> rot_{};
  std::array<Mat4f, MESH_BONE_COUNT> skinning_{};
  std::vector<Vec3f> out_;
};

}  // namespace tovi_sdk::algorithms::mesh_skinning
