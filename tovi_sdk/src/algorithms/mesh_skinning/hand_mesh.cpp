// The two built-in hand meshes and the taxel map: the left mesh from the generated arrays, the
// right one mirrored in x. The stored arrays are checked here, when the library is compiled.
#include <array>
#include <cstdint>
#include <string_view>

#include "tovi_sdk/algorithms/mesh_skinning.hpp"
#include "tovi_sdk/algorithms/tactile_point_cloud.hpp"

namespace tovi_sdk::algorithms::mesh_skinning {

namespace data {
#include "hand_mesh_data.inc"
}  // namespace data

namespace {

// The copy loops below find their data by computed offset, so these sizes keep them in bounds:
// vertex v owns positions v * 3 to v * 3 + 2, and joints and weights v * 4 to v * 4 + 3.
static_assert(data::kPositions.size() == MESH_VERTEX_COUNT * 3, "positions count mismatch");
static_assert(data::kJoints.size() == MESH_VERTEX_COUNT * 4, "joints count mismatch");
static_assert(data::kWeights.size() == MESH_VERTEX_COUNT * 4, "weights count mismatch");
static_assert(data::kInverseBindMatrices.size() == MESH_BONE_COUNT * 16, "IBM count mismatch");
static_assert(data::kIndices.size() == MESH_INDEX_COUNT, "indices count mismatch");
static_assert(data::kParents.size() == MESH_BONE_COUNT, "parents count mismatch");
static_assert(data::kBindTranslations.size() == MESH_BONE_COUNT * 3, "bind_translations count mismatch");
static_assert(data::kBindRotations.size() == MESH_BONE_COUNT * 4, "bind_rotations count mismatch");
// Three parallel arrays: index t means the same taxel in each, and taxel_map joins them into one
// entry.
static_assert(data::kTaxelVertices.size() == tactile_point_cloud::TAXEL_POINT_COUNT &&
                  data::kTaxelZoneIndices.size() == tactile_point_cloud::TAXEL_POINT_COUNT &&
                  data::kTaxelZones.size() == tactile_point_cloud::TAXEL_POINT_COUNT,
              "taxel map count mismatch");

// The names are views into kBoneNames, not copies. "wrist\nthumb-tip\n" gives "wrist", "thumb-tip"
// and then empty names for the remaining bones; surplus lines are ignored.
// names_complete_and_unique turns both cases into a build error.
constexpr std::array<std::string_view, MESH_BONE_COUNT> split_names() {
  std::array<std::string_view, MESH_BONE_COUNT> out{};
  std::string_view rest = data::kBoneNames;
  for (auto& n : out) {
    const auto nl = rest.find('\n');
    n = rest.substr(0, nl);
    // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the whole
    // rest and repeat the last name.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  return out;
}
constexpr auto kNames = split_names();

// Counts newlines rather than names, so the last name needs its newline too. The count catches
// surplus lines that split_names drops; the empty test catches a blank line.
constexpr bool names_complete_and_unique() {
  std::size_t lines = 0;
  for (char c : data::kBoneNames) lines += c == '\n';
  if (lines != MESH_BONE_COUNT) return false;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i].empty()) return false;
    for (std::size_t j = i + 1; j < kNames.size(); ++j)
      if (kNames[i] == kNames[j]) return false;
  }
  return true;
}
static_assert(names_complete_and_unique(), "one bone name per line, no name twice");

constexpr bool has_bone(std::string_view name) {
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}
// MeshSkinner would otherwise fall back to bone 0 as the wrist.
static_assert(has_bone("wrist"), "wrist bone not found");

// MeshSkinner composes the bones' world matrices in one forward pass, so a parent must be done
// before its children. -1 marks a root; bone 0 has no earlier bone and so must be one. Strictly
// earlier also excludes cycles.
constexpr bool parents_earlier() {
  for (std::size_t b = 0; b < MESH_BONE_COUNT; ++b)
    if (data::kParents[b] != -1 && (data::kParents[b] < 0 || static_cast<std::size_t>(data::kParents[b]) >= b))
      return false;
  return true;
}
static_assert(parents_earlier(), "a parent bone is an earlier bone");

// MeshSkinner::posed_vertex uses a joint value as an index without testing it. Entries with zero
// weight have to be in range here as well.
constexpr bool joints_in_range() {
  for (auto j : data::kJoints)
    if (j >= MESH_BONE_COUNT) return false;
  for (auto i : data::kIndices)
    if (i >= MESH_VERTEX_COUNT) return false;
  return true;
}
static_assert(joints_in_range(), "bone and vertex indices in range");

// Entries 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, hence i % 5. MeshSkinner relies on
// this: it sets the inverse to the identity without inverting anything.
constexpr bool mesh_bind_is_identity() {
  for (std::size_t i = 0; i < 16; ++i)
    if (data::kMeshBindMatrix[i] != (i % 5 == 0 ? 1.0f : 0.0f)) return false;
  return true;
}
static_assert(mesh_bind_is_identity(), "the mesh bind matrix is stored as the identity");

// Zones 0 to 5 are the ones zone_values knows. The index within a zone is tested in
// TaxelCloud::update, against the span it reads.
constexpr bool taxels_in_range() {
  for (std::size_t t = 0; t < tactile_point_cloud::TAXEL_POINT_COUNT; ++t) {
    if (data::kTaxelVertices[t] >= MESH_VERTEX_COUNT || data::kTaxelZones[t] > 5) return false;
    // Zones may repeat or be skipped but not go back: 0, 0, 1, 3 passes and 0, 1, 0 fails.
    if (t > 0 && data::kTaxelZones[t] < data::kTaxelZones[t - 1]) return false;
  }
  return true;
}
static_assert(taxels_in_range(), "taxel vertices in range, taxels grouped by zone");

// A template because the two tables differ in length. An unknown name would not stop MeshSkinner,
// which skips such a pair and leaves the bone at its bind rotation.
template <class Names>
constexpr bool tables_name_bones(const Names& names) {
  for (const auto& [a, b] : names)
    if (!has_bone(a) || !has_bone(b)) return false;
  return true;
}

HandMesh left_mesh() {
  HandMesh m;
  m.positions.resize(MESH_VERTEX_COUNT);
  m.joints.resize(MESH_VERTEX_COUNT);
  m.weights.resize(MESH_VERTEX_COUNT);
  for (std::size_t v = 0; v < MESH_VERTEX_COUNT; ++v) {
    for (std::size_t k = 0; k < 3; ++k) m.positions[v][k] = data::kPositions[v * 3 + k];
    for (std::size_t k = 0; k < 4; ++k) {
      m.joints[v][k] = data::kJoints[v * 4 + k];
      m.weights[v][k] = data::kWeights[v * 4 + k];
    }
  }
  m.inverse_bind_matrices.resize(MESH_BONE_COUNT);
  m.bind_translations.resize(MESH_BONE_COUNT);
  m.bind_rotations.resize(MESH_BONE_COUNT);
  for (std::size_t b = 0; b < MESH_BONE_COUNT; ++b) {
    for (std::size_t k = 0; k < 16; ++k) m.inverse_bind_matrices[b][k] = data::kInverseBindMatrices[b * 16 + k];
    for (std::size_t k = 0; k < 3; ++k) m.bind_translations[b][k] = data::kBindTranslations[b * 3 + k];
    for (std::size_t k = 0; k < 4; ++k) m.bind_rotations[b][k] = data::kBindRotations[b * 4 + k];
    // Appended in bone order, so a name's place in the list is the bone's index, as
    // MeshSkinner::bone_index expects.
    m.bone_names.emplace_back(kNames[b]);
  }
  m.indices.assign(data::kIndices.begin(), data::kIndices.end());
  m.parents.assign(data::kParents.begin(), data::kParents.end());
  for (std::size_t i = 0; i < 16; ++i) m.mesh_bind_matrix[i] = data::kMeshBindMatrix[i];
  return m;
}

// X = diag(-1, 1, 1): a position p becomes X p, a rotation R becomes X R X (the quaternion
// (x, -y, -z, w)) and a transform T becomes X T X, which negates the entries of row 0 and of
// column 0 except the corner. Mirroring turns the winding over: each triangle's last two
// indices are swapped.
HandMesh mirrored(const HandMesh& left) {
  // Joints, weights, parents and names stay as copied, and so does the vertex order, which is why
  // one taxel map serves both hands.
  HandMesh m = left;
  for (auto& p : m.positions) p[0] = -p[0];
  for (auto& t : m.bind_translations) t[0] = -t[0];
  // A turn of 90 degrees about z, (0, 0, 0.707, 0.707), becomes (0, 0, -0.707, 0.707), a turn of
  // -90 degrees; a turn about x is unchanged.
  for (auto& q : m.bind_rotations) q = {q[0], -q[1], -q[2], q[3]};
  // In column-major order the negated entries are 1, 2, 3 and 4, 8, 12; entry 12 is the x
  // translation.
  auto mirror4 = [](Mat4f& a) {
    for (std::size_t c = 0; c < 4; ++c)
      for (std::size_t r = 0; r < 4; ++r)
        if ((r == 0) != (c == 0)) a[c * 4 + r] = -a[c * 4 + r];
  };
  for (auto& ibm : m.inverse_bind_matrices) mirror4(ibm);
  mirror4(m.mesh_bind_matrix);
  for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) std::swap(m.indices[i + 1], m.indices[i + 2]);
  return m;
}

}  // namespace

// The place in the array is the joint's index in the positions given to MeshSkinner::pose, so the
// order matters: joint 5 places the index finger's proximal bone. The constructor skips an empty
// name. No metacarpal is listed, so those bones turn but keep their bind position.
const std::array<std::string_view, SKELETON_JOINT_COUNT> SKELETON_JOINT_BONES{
    "wrist",
    "",
    "thumb-phalanx-proximal",
    "thumb-phalanx-distal",
    "thumb-tip",
    "index-finger-phalanx-proximal",
    "index-finger-phalanx-intermediate",
    "index-finger-phalanx-distal",
    "index-finger-tip",
    "middle-finger-phalanx-proximal",
    "middle-finger-phalanx-intermediate",
    "middle-finger-phalanx-distal",
    "middle-finger-tip",
    "ring-finger-phalanx-proximal",
    "ring-finger-phalanx-intermediate",
    "ring-finger-phalanx-distal",
    "ring-finger-tip",
    "pinky-finger-phalanx-proximal",
    "pinky-finger-phalanx-intermediate",
    "pinky-finger-phalanx-distal",
    "pinky-finger-tip",
};

// Joins string literals, so f must itself be a literal. Each use yields four pairs; four fingers
// and the three thumb pairs make the 19 entries.
#define TOVI_DIGIT_AIM(f)                                                    \
  std::pair{f "-metacarpal", f "-phalanx-proximal"},                         \
      std::pair{f "-phalanx-proximal", f "-phalanx-intermediate"},           \
      std::pair{f "-phalanx-intermediate", f "-phalanx-distal"},             \
      std::pair{f "-phalanx-distal", f "-tip"}
// Each pair is a bone and the bone it points at; MeshSkinner::pose turns the first towards the
// second.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kAimChild{
    std::pair{"thumb-metacarpal", "thumb-phalanx-proximal"}, std::pair{"thumb-phalanx-proximal", "thumb-phalanx-distal"},
    std::pair{"thumb-phalanx-distal", "thumb-tip"},          TOVI_DIGIT_AIM("index-finger"),
    TOVI_DIGIT_AIM("middle-finger"),                         TOVI_DIGIT_AIM("ring-finger"),
    TOVI_DIGIT_AIM("pinky-finger"),
};
#undef TOVI_DIGIT_AIM
// A tip has no further bone to aim at, so it takes the rotation of the second bone in its pair.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTipSource{
    std::pair{"thumb-tip", "thumb-phalanx-distal"},
    std::pair{"index-finger-tip", "index-finger-phalanx-distal"},
    std::pair{"middle-finger-tip", "middle-finger-phalanx-distal"},
    std::pair{"ring-finger-tip", "ring-finger-phalanx-distal"},
    std::pair{"pinky-finger-tip", "pinky-finger-phalanx-distal"},
};
static_assert(tables_name_bones(kAimChild) && tables_name_bones(kTipSource), "the bone tables name stored bones");
const std::array<std::pair<std::string_view, std::string_view>, 19> BONE_AIM_CHILD = kAimChild;
const std::array<std::pair<std::string_view, std::string_view>, 5> TIP_BONE_SOURCE = kTipSource;

// Never destroyed: tasks on the hub's threads may still skin a frame while the process exits.
const HandMesh& hand_mesh(HandSide side) {
  // Both meshes are built once, on the first call for either side, and concurrent first calls wait
  // for it. The right one is made from the left, so this order must stay.
  static const HandMesh* left = new HandMesh(left_mesh());
  static const HandMesh* right = new HandMesh(mirrored(*left));
  return side == HandSide::Right ? *right : *left;
}

}  // namespace tovi_sdk::algorithms::mesh_skinning

namespace tovi_sdk::algorithms::tactile_point_cloud {

// The map is generated with the mesh whose vertices it names.
const TaxelMap& taxel_map() {
  // Built once on first use and kept until the process ends, so TaxelCloud can hold a plain
  // pointer to it.
  static const TaxelMap* map = [] {
    auto* m = new TaxelMap{};
    for (std::size_t t = 0; t < TAXEL_POINT_COUNT; ++t)
      (*m)[t] = {mesh_skinning::data::kTaxelVertices[t], mesh_skinning::data::kTaxelZoneIndices[t],
                 mesh_skinning::data::kTaxelZones[t]};
    return m;
  }();
  return *map;
}

}  // namespace tovi_sdk::algorithms::tactile_point_cloud
