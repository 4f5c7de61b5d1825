// The built-in hand meshes and taxel map, checked from the arrays the library holds, and the
// skinner posing them: the bind pose gives the rest mesh, a bent finger moves only its own
// vertices, the right side is the left one mirrored.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tovi_sdk/algorithms/mesh_skinning.hpp"
#include "tovi_sdk/algorithms/tactile_point_cloud.hpp"

namespace {

namespace ms = tovi_sdk::algorithms::mesh_skinning;
namespace tpc = tovi_sdk::algorithms::tactile_point_cloud;
using ms::HandSide;
using ms::Vec3f;

constexpr std::array<HandSide, 2> kSides{HandSide::Left, HandSide::Right};

// Each first operand is widened to double before the subtraction, so the difference of two floats
// is not rounded to float precision; the tests compare these distances with limits as small as
// 1e-6.
double dist(const Vec3f& a, const Vec3f& b) {
  return std::hypot(double(a[0]) - b[0], double(a[1]) - b[1], double(a[2]) - b[2]);
}

// Distance from p to the segment a-b, and the closest point.
std::pair<double, std::array<double, 3>> segment_distance(const Vec3f& p, const Vec3f& a, const Vec3f& b) {
  std::array<double, 3> ab{double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
  std::array<double, 3> ap{double(p[0]) - a[0], double(p[1]) - a[1], double(p[2]) - a[2]};
  // t is the projection of p onto a-b as a fraction of its length, clamped so that points past an
  // end measure to that end. With a = (0,0,0), b = (2,0,0), p = (3,1,0), t is 6/4 = 1.5, clamped
  // to 1, so c = (2,0,0) and the distance is 1. The squared length is the divisor, so a and b must
  // differ.
  const double t = std::clamp((ab[0] * ap[0] + ab[1] * ap[1] + ab[2] * ap[2]) /
                                  (ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2]),
                              0.0, 1.0);
  std::array<double, 3> c{a[0] + t * ab[0], a[1] + t * ab[1], a[2] + t * ab[2]};
  return {std::hypot(p[0] - c[0], p[1] - c[1], p[2] - c[2]), c};
}

// Throws on an unknown name instead of returning an index past the end, so a renamed bone stops
// the test before any array is read with a bad index. The index found here is also valid in the
// bind arrays and matches the values in m.joints.
std::size_t bone(const ms::HandMesh& m, std::string_view name) {
  auto it = std::find(m.bone_names.begin(), m.bone_names.end(), name);
  if (it == m.bone_names.end()) throw std::runtime_error("no bone " + std::string(name));
  return static_cast<std::size_t>(it - m.bone_names.begin());
}

// The bone segments: each bone to the next bone along its digit.
struct Segment {
  // Index into bone_names, not a position in the list of segments.
  std::size_t bone;
  std::string digit;
  Vec3f a, b;
};
std::vector<Segment> segments(const ms::HandMesh& m) {
  std::vector<Segment> out;
  for (const auto& [from, to] : ms::BONE_AIM_CHILD) {
    const std::string name(from);
    // Cuts at the first hyphen: "index-finger-metacarpal" gives "index" and "thumb-phalanx-distal"
    // gives "thumb". The taxel test compares these short names with its own digit table.
    const std::string digit = name.substr(0, name.find('-'));
    out.push_back({bone(m, from), digit, m.bind_translations[bone(m, from)], m.bind_translations[bone(m, to)]});
  }
  return out;
}

// A bone's distance: to its segment, or to its point when it has none (tips, wrist).
double bone_distance(const ms::HandMesh& m, const std::vector<Segment>& segs, const Vec3f& p, std::size_t b) {
  for (const auto& s : segs)
    if (s.bone == b) return segment_distance(p, s.a, s.b).first;
  return dist(p, m.bind_translations[b]);
}

TEST(GloveHandMesh, CountsBoneNamesAndBindData) {
  const auto& m = ms::hand_mesh(HandSide::Left);
  EXPECT_EQ(m.positions.size(), ms::MESH_VERTEX_COUNT);
  EXPECT_EQ(m.indices.size(), ms::MESH_INDEX_COUNT);
  EXPECT_EQ(m.inverse_bind_matrices.size(), ms::MESH_BONE_COUNT);
  // The comparison is order-sensitive on purpose: joint indices in the skin weights refer to
  // positions in this list, so two swapped names would attach vertices to the wrong bone even
  // though the set of names is the same.
  const std::vector<std::string> names{
      "middle-finger-metacarpal", "middle-finger-phalanx-proximal", "middle-finger-phalanx-intermediate",
      "middle-finger-phalanx-distal", "middle-finger-tip", "ring-finger-metacarpal", "ring-finger-phalanx-proximal",
      "ring-finger-phalanx-intermediate", "ring-finger-phalanx-distal", "ring-finger-tip", "index-finger-metacarpal",
      "index-finger-phalanx-proximal", "index-finger-phalanx-intermediate", "index-finger-phalanx-distal",
      "index-finger-tip", "thumb-metacarpal", "thumb-phalanx-proximal", "thumb-phalanx-distal", "thumb-tip",
      "pinky-finger-metacarpal", "pinky-finger-phalanx-proximal", "pinky-finger-phalanx-intermediate",
      "pinky-finger-phalanx-distal", "pinky-finger-tip", "wrist"};
  EXPECT_EQ(m.bone_names, names);
  // No bone has a parent, so each bind rotation and translation is already a transform in mesh
  // space. The inverse-bind test below relies on this and multiplies no chain of parents.
  EXPECT_EQ(m.parents, std::vector<std::int16_t>(25, -1));
  EXPECT_EQ(m.mesh_bind_matrix, (ms::Mat4f{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
}

TEST(GloveHandMesh, WeightsAreFourNonNegativeSummingToOneHeaviestOnANearBone) {
  const auto& m = ms::hand_mesh(HandSide::Left);
  const auto segs = segments(m);
  for (std::size_t v = 0; v < m.positions.size(); ++v) {
    const auto& w = m.weights[v];
    double sum = 0;
    for (float x : w) {
      EXPECT_GE(x, 0.0f) << v;
      sum += x;
    }
    EXPECT_NEAR(sum, 1.0, 1e-6) << v;
    // joints and weights are parallel: the slot with the largest weight gives the slot of the bone
    // index. On a tie max_element takes the first slot.
    const std::size_t heaviest = m.joints[v][std::max_element(w.begin(), w.end()) - w.begin()];
    std::vector<std::pair<double, std::size_t>> near;
    // Ranks all bones by distance to this vertex; the pair sorts by distance first and by bone
    // index on a tie.
    for (std::size_t b = 0; b < ms::MESH_BONE_COUNT; ++b) near.push_back({bone_distance(m, segs, m.positions[v], b), b});
    std::sort(near.begin(), near.end());
    // Either of the two nearest bones may carry the largest weight, because a vertex close to a
    // joint lies about equally far from the bones that meet there.
    EXPECT_TRUE(heaviest == near[0].second || heaviest == near[1].second) << "vertex " << v;
  }
}

TEST(GloveHandMesh, InverseBindTimesBindWorldIsIdentityOnBothSides) {
  for (HandSide side : kSides) {
    const auto& m = ms::hand_mesh(side);
    for (std::size_t b = 0; b < ms::MESH_BONE_COUNT; ++b) {
      auto q = m.bind_rotations[b];
      // The rotation formula below holds for unit quaternions, and stored floats are only near
      // unit length, so q is normalised in double first. The component order is x, y, z, w.
      const double n = std::sqrt(double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3]);
      const double x = q[0] / n, y = q[1] / n, z = q[2] / n, w = q[3] / n;
      const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                              {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                              {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
      // The bind transform as a row-major 4x4 for column vectors: rotation in the upper left,
      // translation in the last column, 1 in the corner.
      double bw[4][4] = {};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) bw[i][j] = r[i][j];
        bw[i][3] = m.bind_translations[b][static_cast<std::size_t>(i)];
      }
      bw[3][3] = 1;
      const auto& ibm = m.inverse_bind_matrices[b];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          double s = 0;
          // The inverse bind matrix is stored by columns, so row i, column k sits at k * 4 + i and
          // its translation at 12, 13 and 14, while bw is indexed row first. Reading ibm by rows
          // would multiply by the transpose and fail for any bone with a translation.
          for (int k = 0; k < 4; ++k) s += ibm[static_cast<std::size_t>(k * 4 + i)] * bw[k][j];
          EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-5) << m.bone_names[b] << " side " << int(side);
        }
    }
  }
}

TEST(GloveHandMesh, TrianglesFormAnOrientedSurfaceUsingEveryVertexOnBothSides) {
  for (HandSide side : kSides) {
    const auto& m = ms::hand_mesh(side);
    // Holds edges with their direction. Triangles (0,1,2) and (2,1,3) share an edge as 1-2 and
    // 2-1, which is accepted; (0,1,2) and (1,2,3) would both insert 1-2, meaning one of them is
    // flipped. Edges with a single triangle pass, so the surface may be open.
    std::set<std::pair<std::uint16_t, std::uint16_t>> directed;
    std::vector<bool> used(m.positions.size());
    for (std::size_t i = 0; i < m.indices.size(); i += 3) {
      const std::uint16_t t[3] = {m.indices[i], m.indices[i + 1], m.indices[i + 2]};
      ASSERT_TRUE(t[0] != t[1] && t[1] != t[2] && t[0] != t[2]) << i;
      const auto &a = m.positions[t[0]], &b = m.positions[t[1]], &c = m.positions[t[2]];
      const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
      const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
      // The length of the cross product is twice the triangle's area. This catches corners that
      // have different indices but lie on one point or one line, which the index test above lets
      // through.
      EXPECT_GT(std::hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]), 1e-10)
          << "degenerate triangle at " << i;
      // Each edge in at most two triangles, of opposite winding: a directed edge occurs once.
      for (int k = 0; k < 3; ++k) EXPECT_TRUE(directed.insert({t[k], t[(k + 1) % 3]}).second) << "edge at " << i;
      for (auto x : t) used[x] = true;
    }
    // An unused vertex would still be skinned, yet no triangle would show it.
    EXPECT_EQ(std::count(used.begin(), used.end(), false), 0);
  }
}

TEST(GloveHandMesh, EveryVertexLiesWithin15MillimetresOfABoneSegment) {
  for (HandSide side : kSides) {
    const auto& m = ms::hand_mesh(side);
    const auto segs = segments(m);
    for (std::size_t v = 0; v < m.positions.size(); ++v) {
      double best = 1e9;
      for (const auto& s : segs) best = std::min(best, segment_distance(m.positions[v], s.a, s.b).first);
      EXPECT_LE(best, 0.015) << "vertex " << v << " side " << int(side);
    }
  }
}

TEST(GloveHandMesh, TaxelsSitOnThePalmSideOfTheirZonesDigit) {
  const auto& m = ms::hand_mesh(HandSide::Left);
  const auto segs = segments(m);
  const auto& map = tpc::taxel_map();
  // Exclusive upper limits for zone_index, by zone number. They are larger than the counts
  // expected at the end, for instance 308 against 288 for the palm, so some zone indices have no
  // taxel and the indices of a zone need not be contiguous.
  const std::array<std::size_t, 6> lengths{308, 50, 45, 60, 54, 55};
  // Indexed by zone number. The entry "palm" matches no segment's digit; zone 0 is handled by
  // separate branches below.
  const std::array<std::string, 6> digits{"palm", "thumb", "index", "middle", "ring", "pinky"};
  std::array<std::size_t, 6> counts{};
  std::set<std::uint16_t> vertices;
  std::map<int, std::set<std::uint16_t>> zone_indices;
  int last_zone = 0;
  for (std::size_t t = 0; t < map.size(); ++t) {
    const auto& e = map[t];
    // An assertion that ends the test, because the zone then indexes arrays of six elements. The
    // vertex check further down ends it for the same reason before positions is read.
    ASSERT_LE(e.zone, 5);
    EXPECT_GE(e.zone, last_zone) << "taxels grouped by zone";
    last_zone = e.zone;
    ++counts[e.zone];
    EXPECT_TRUE(vertices.insert(e.vertex).second) << "vertex " << e.vertex << " twice";
    EXPECT_TRUE(zone_indices[e.zone].insert(e.zone_index).second) << "zone index twice, taxel " << t;
    EXPECT_LT(e.zone_index, lengths[e.zone]) << t;
    ASSERT_LT(e.vertex, m.positions.size());
    const Vec3f& p = m.positions[e.vertex];
    // Nearest segment of the zone's own bones (the palm's: the finger metacarpals).
    double best = 1e9, best_any = 1e9;
    std::array<double, 3> closest{};
    std::string nearest_digit;
    for (const auto& s : segs) {
      auto [d, c] = segment_distance(p, s.a, s.b);
      if (d < best_any) best_any = d, nearest_digit = s.digit;
      // The palm has no digit of its own, so the metacarpals of the four fingers stand for it. The
      // suffix leaves out "thumb-metacarpal", which has no "-finger-" part. best_any is tracked
      // apart from this, over all segments, to find the digit that is really nearest.
      const bool own = e.zone == 0 ? m.bone_names[s.bone].ends_with("-finger-metacarpal") : s.digit == digits[e.zone];
      if (own && d < best) best = d, closest = c;
    }
    EXPECT_GT(p[2] - closest[2], 0.0) << "taxel " << t << " is not on the palm side";  // mesh +z faces the palm
    if (e.zone != 0) {
      EXPECT_EQ(nearest_digit, digits[e.zone]) << "taxel " << t;
    }
  }
  EXPECT_EQ(counts, (std::array<std::size_t, 6>{288, 41, 43, 58, 52, 44}));
}

TEST(GloveHandMesh, RightMeshIsTheLeftMirroredInX) {
  const auto& l = ms::hand_mesh(HandSide::Left);
  const auto& r = ms::hand_mesh(HandSide::Right);
  for (std::size_t v = 0; v < l.positions.size(); ++v)
    EXPECT_EQ(r.positions[v], (Vec3f{-l.positions[v][0], l.positions[v][1], l.positions[v][2]})) << v;
  // Equal joint indices work on both sides because only coordinates are mirrored; the bones keep
  // their order.
  EXPECT_EQ(r.joints, l.joints);
  EXPECT_EQ(r.weights, l.weights);
  for (std::size_t b = 0; b < ms::MESH_BONE_COUNT; ++b) {
    const auto& lt = l.bind_translations[b];
    const auto& lq = l.bind_rotations[b];
    EXPECT_EQ(r.bind_translations[b], (Vec3f{-lt[0], lt[1], lt[2]}));
    // Mirroring in x keeps the part of the rotation axis along x and reverses the turn about the
    // other two, so y and z change sign. As these are pure sign changes, exact comparison is right
    // here.
    EXPECT_EQ(r.bind_rotations[b], (ms::Quatf{lq[0], -lq[1], -lq[2], lq[3]}));
  }
  // A mirror turns triangles inside out, so the second and third index are swapped to keep the
  // faces pointing outwards: (4,7,9) on the left must be (4,9,7) on the right.
  for (std::size_t i = 0; i < l.indices.size(); i += 3)
    EXPECT_EQ((std::array{r.indices[i], r.indices[i + 1], r.indices[i + 2]}),
              (std::array{l.indices[i], l.indices[i + 2], l.indices[i + 1]}));
}

// The 21 skeleton joint positions (wrist frame) that put every driven bone at its bind position.
std::array<Vec3f, 21> bind_skeleton(HandSide side) {
  const auto& m = ms::hand_mesh(side);
  std::array<Vec3f, 21> j{};
  for (std::size_t i = 0; i < 21; ++i) {
    // An empty name marks a joint that drives no bone. It gets the thumb metacarpal's position, so
    // no joint is left at the zero the array starts with.
    const auto name = ms::SKELETON_JOINT_BONES[i];
    const Vec3f p = name.empty() ? m.bind_translations[bone(m, "thumb-metacarpal")] : m.bind_translations[bone(m, name)];
    j[i] = ms::MeshSkinner::from_mesh(side, p);
  }
  return j;
}

TEST(GloveHandMesh, BindPoseSkeletonReproducesTheRestMesh) {
  for (HandSide side : kSides) {
    const auto& m = ms::hand_mesh(side);
    ms::MeshSkinner skin(m, side);
    const auto joints = bind_skeleton(side);
    const auto out = skin.skin(joints);
    ASSERT_EQ(out.size(), m.positions.size());
    for (std::size_t v = 0; v < out.size(); ++v) {
      const Vec3f want = ms::MeshSkinner::from_mesh(side, m.positions[v]);
      // The limit is 0.01 mm, which leaves room for float rounding in the matrix products but not
      // for a wrong axis or a missing bind transform.
      EXPECT_LE(dist(out[v], want), 1e-5) << "vertex " << v << " side " << int(side);
    }
  }
}

TEST(GloveHandMesh, SkeletonAndMeshCoordinatesConvertBothWaysPerSide) {
  const Vec3f p{1, 2, 3};
  // Left maps (x, y, z) to (x, z, -y), right maps it to (-x, z, y). The right mapping is its own
  // inverse, which is why the same numbers appear for both directions. Only swaps and sign changes
  // are involved, so the round trip is exact.
  EXPECT_EQ(ms::MeshSkinner::to_mesh(HandSide::Left, p), (Vec3f{1, 3, -2}));
  EXPECT_EQ(ms::MeshSkinner::to_mesh(HandSide::Right, p), (Vec3f{-1, 3, 2}));
  EXPECT_EQ(ms::MeshSkinner::from_mesh(HandSide::Left, p), (Vec3f{1, -3, 2}));
  EXPECT_EQ(ms::MeshSkinner::from_mesh(HandSide::Right, p), (Vec3f{-1, 3, 2}));
  for (HandSide side : kSides) EXPECT_EQ(ms::MeshSkinner::from_mesh(side, ms::MeshSkinner::to_mesh(side, p)), p);
}

// Turns the joints after `from` of one finger (wrist frame) about the axis through joint `from`.
void bend(std::array<Vec3f, 21>& j, std::size_t from, std::size_t last, double angle) {
  const Vec3f o = j[from];
  const double c = std::cos(angle), s = std::sin(angle);
  for (std::size_t i = from + 1; i <= last; ++i) {  // about the wrist frame's x axis (across the palm)
    const double y = j[i][1] - o[1], z = j[i][2] - o[2];
    // x is kept and the offset from joint `from` is turned, so bone lengths do not change. An
    // offset of (0, 0, -0.04) turned by -0.6 becomes about (0, -0.023, -0.033): a negative angle
    // moves a joint lying at -z towards -y, the palm side.
    j[i] = {j[i][0], float(o[1] + c * y - s * z), float(o[2] + s * y + c * z)};
  }
}

void write_ply(const std::filesystem::path& path, std::span<const Vec3f> v, const std::vector<std::uint16_t>& idx) {
  std::ofstream f(path);
  f << "ply\nformat ascii 1.0\nelement vertex " << v.size()
    << "\nproperty float x\nproperty float y\nproperty float z\nelement face " << idx.size() / 3
    << "\nproperty list uchar int vertex_indices\nend_header\n";
  for (const auto& p : v) f << p[0] << ' ' << p[1] << ' ' << p[2] << '\n';
  for (std::size_t i = 0; i < idx.size(); i += 3) f << "3 " << idx[i] << ' ' << idx[i + 1] << ' ' << idx[i + 2] << '\n';
}

TEST(GloveHandMesh, BentIndexFingerMovesItsOwnVerticesOnly) {
  const auto& m = ms::hand_mesh(HandSide::Left);
  ms::MeshSkinner skin(m, HandSide::Left);
  auto joints = bind_skeleton(HandSide::Left);
  const std::vector<Vec3f> rest(skin.skin(joints).begin(), skin.skin(joints).end());
  // The order matters: the first call also moves joint 6, and the second then turns about its new
  // position. Joints 7 and 8 end up turned by -1.4 in total relative to joint 6.
  bend(joints, 5, 8, -0.6);  // index MCP, towards the palm
  bend(joints, 6, 8, -0.8);  // index PIP
  const auto posed = skin.skin(joints);
  // Despite its name this is the distal phalanx, not the "index-finger-tip" bone; pinky_tip below
  // is the real tip bone.
  const std::size_t tip = bone(m, "index-finger-phalanx-distal");
  const std::size_t pinky_tip = bone(m, "pinky-finger-tip");
  double moved_tip = 0, moved_elsewhere = 0;
  for (std::size_t v = 0; v < rest.size(); ++v) {
    const double d = dist(rest[v], posed[v]);
    const auto& w = m.weights[v];
    const std::size_t heaviest = m.joints[v][std::max_element(w.begin(), w.end()) - w.begin()];
    if (heaviest == tip) moved_tip = std::max(moved_tip, d);
    // Vertices led by other bones are counted in neither group, so the test says nothing about the
    // rest of the index finger or the neighbouring fingers.
    if (heaviest == pinky_tip || heaviest == bone(m, "wrist")) moved_elsewhere = std::max(moved_elsewhere, d);
  }
  EXPECT_GT(moved_tip, 0.02);
  EXPECT_LE(moved_elsewhere, 1e-6);
  // Flexion about the MCP pulls the finger towards the palm side (wrist frame -y, mesh +z).
  const Vec3f tip_joint = joints[8];
  // joints[8] comes from bend(), not from the skinner, so this checks the sign of the angles used
  // above against a fresh, unbent skeleton.
  EXPECT_LT(tip_joint[1], bind_skeleton(HandSide::Left)[8][1]);

  // The posed mesh, to look at beside the generator's rest mesh (build tree only).
  std::filesystem::create_directories(TOVI_MESH_PLY_DIR);
  write_ply(std::filesystem::path(TOVI_MESH_PLY_DIR) / "hand_mesh_posed_left.ply", posed, m.indices);
}

TEST(GloveHandMesh, NearlyReversedBoneKeepsItsBindRotation) {
  // A mesh whose every vertex follows the middle finger's intermediate bone alone: the bone sits
  // at its bind position, so its vertices move only when the bone turns.
  ms::HandMesh m = ms::hand_mesh(HandSide::Left);
  const auto inter = static_cast<std::uint16_t>(bone(m, "middle-finger-phalanx-intermediate"));
  for (std::size_t v = 0; v < m.positions.size(); ++v) {
    m.joints[v] = {inter, inter, inter, inter};
    // One full weight keeps the sum at 1, and the zero weights make the other three slots
    // irrelevant.
    m.weights[v] = {1, 0, 0, 0};
  }
  ms::MeshSkinner skin(m, HandSide::Left);
  const double deg = std::acos(-1.0) / 180;
  // Folded back by 175 degrees (a·d < -0.99): no turn; by 170 degrees: the bone turns.
  for (const auto& [angle, turns] : {std::pair{175.0, false}, std::pair{-175.0, false}, std::pair{170.0, true}}) {
    auto joints = bind_skeleton(HandSide::Left);
    // For a bone square to the x axis, a·d is the cosine of the angle: cos 175° is about -0.996,
    // past the -0.99 limit, while cos 170° is about -0.985 and still turns the bone. The negative
    // angle covers folding the other way.
    bend(joints, 10, 12, angle * deg);
    const auto out = skin.skin(joints);
    double moved = 0;
    for (std::size_t v = 0; v < out.size(); ++v)
      moved = std::max(moved, dist(out[v], ms::MeshSkinner::from_mesh(HandSide::Left, m.positions[v])));
    if (turns) {
      EXPECT_GT(moved, 1e-3) << angle;
    } else {
      EXPECT_LE(moved, 1e-5) << angle;
    }
  }
}

}  // namespace

// The cloud poses only its taxels' vertices: each point is exactly the vertex of the whole
// skinned mesh, on both sides and in a bent pose.
TEST(GloveHandMesh, TaxelCloudPointsAreTheSkinnedMeshVertices) {
  for (HandSide side : {HandSide::Left, HandSide::Right}) {
    auto joints = bind_skeleton(side);
    bend(joints, 5, 8, -0.6);
    bend(joints, 6, 8, -0.8);
    ms::MeshSkinner skin(ms::hand_mesh(side), side);
    const std::vector<Vec3f> whole(skin.skin(joints).begin(), skin.skin(joints).end());
    tpc::TaxelCloud cloud(side);
    tpc::TactileZones zones;
    cloud.update(joints, zones);
    const auto msg = cloud.message({}, "wrist");
    // Ends the test on a wrong size, since the loop below copies raw bytes at offsets worked out
    // from these two constants.
    ASSERT_EQ(msg.data.size(), tpc::TAXEL_POINT_COUNT * tpc::POINT_STRIDE);
    for (std::size_t t = 0; t < tpc::TAXEL_POINT_COUNT; ++t) {
      float xyz[3];
      // The message data is plain bytes, so the floats are copied out rather than read through a
      // cast pointer. x, y and z are the first three floats of each point, and points start
      // POINT_STRIDE bytes apart.
      std::memcpy(xyz, msg.data.data() + t * tpc::POINT_STRIDE, sizeof xyz);
      const Vec3f& want = whole[tpc::taxel_map()[t].vertex];
      // No tolerance: the cloud has to give the same floats as the skinner, so a change to the
      // arithmetic of one that rounds differently shows up here.
      for (int k = 0; k < 3; ++k) EXPECT_EQ(xyz[k], want[k]) << "taxel " << t;
    }
  }
}
