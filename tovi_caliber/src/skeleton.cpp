/*
 * Turns the JSON text of a hand skeleton into a HandModel, and gives back the base pose in the
 * document's own direction. The Json* structs mirror the document, and constexpr descriptor tables
 * tie each key to a member offset, built from the innermost record outwards. parse_skeleton
 * decodes the whole text first, then copies the wanted numbers with finger_model and inverts the
 * emfBase pose with invert_pose. emf_base_pose runs the same inversion on a finished model.
 * Lengths pass through unscaled; the division by 1000 happens in urdf_writer.cpp.
 */
#include "tovi_caliber/skeleton.hpp"

#include <cstddef>
#include <optional>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/record_table.hpp"

namespace tovi_caliber {

namespace {

// The document as the reader sees it: one record per JSON object, fields in key order (the
// order of the array form). Values read and not used are kept here all the same, so that a
// malformed one is refused.
using Triple = std::array<double, 3>;

struct JsonMetacarpal {
  Triple pos{};
  Triple rpy{};
};
struct JsonBones {
  double proximal = 0, middle = 0, distal = 0;
};
struct JsonCouplingK {
  double K_FLEX = 0, K_ABD = 0, K_CROSS = 0;
};
struct JsonFinger {
  JsonMetacarpal metacarpal;
  JsonBones bones;
  Triple coilOffset{};
  // Left empty when the key is absent, in which case finger_model does not touch emf_rx_rpy and
  // the FingerModel default stands.
  std::optional<Triple> coilRPY;
};
struct JsonThumbFinger {
  JsonMetacarpal metacarpal;
  JsonBones bones;
  Triple coilOffset{};
  std::optional<Triple> coilRPY;
  // Decoded, so its type is checked, but neither this nor couplingK reaches the HandModel:
  // finger_model reads only members that both finger structs share.
  std::optional<double> cmcRotOffset;
  std::optional<JsonCouplingK> couplingK;
};
struct JsonFingerSet {
  JsonThumbFinger thumb;
  JsonFinger index, middle, ring, pinky;
};
struct JsonEmfBase {
  Triple pos{};
  Triple rpy{};
};
struct JsonOverrides {
  JsonEmfBase emfBase;
  JsonFingerSet fingers;
};
struct JsonMeta {
  std::string hand;
  std::optional<std::string> data_dir;
};
struct JsonSkeleton {
  JsonOverrides overrides;
  std::optional<JsonMeta> meta;
  bool metadata = false;  // any value; skipped
};

using namespace tovi_core::codec;

// Used for nested objects such as metacarpal and bones as well as for triples. What sets it apart
// from kOptionalField is the lack of kDefaultWhenMissing, so it belongs on keys the document has
// to supply.
constexpr std::uint8_t kTripleField = kCountExtraElements;
constexpr std::uint8_t kOptionalField = kDefaultWhenMissing | kCountExtraElements;
constexpr TypeDesc kTriple = array_of<double, 3>(kF64Desc);
constexpr TypeDesc kOptTriple = optional_of<Triple>(kTriple);
constexpr TypeDesc kOptF64 = optional_of<double>(kF64Desc);
constexpr TypeDesc kOptText = optional_of<std::string>(kStringDesc);
// A second accepted spelling of the coilRPY key; both fill the same member.
constexpr std::string_view kCoilRpyAliases[] = {"coilRpy"};

// The type descriptor and the offset are given separately in these written-out entries, so both
// have to be changed together when a member changes its type or name.
constexpr FieldDesc kJsonMetacarpalFields[] = {
    {.name = "pos", .type = &kTriple, .offset = offsetof(JsonMetacarpal, pos), .flags = kTripleField},
    {.name = "rpy", .type = &kTriple, .offset = offsetof(JsonMetacarpal, rpy), .flags = kTripleField},
};
// The t_JsonMetacarpal descriptor used by the finger tables comes from this macro, so a nested
// record has to be registered above any table that points at it.
TOVI_RECORD(JsonMetacarpal, kJsonMetacarpalFields, {.codecs = kJsonDecode})

constexpr FieldDesc kJsonBonesFields[] = {
    TOVI_FIELD(JsonBones, proximal, kF64Desc),
    TOVI_FIELD(JsonBones, middle, kF64Desc),
    TOVI_FIELD(JsonBones, distal, kF64Desc),
};
TOVI_RECORD(JsonBones, kJsonBonesFields, {.codecs = kJsonDecode})

constexpr FieldDesc kJsonCouplingKFields[] = {
    TOVI_FIELD(JsonCouplingK, K_FLEX, kF64Desc),
    TOVI_FIELD(JsonCouplingK, K_ABD, kF64Desc),
    TOVI_FIELD(JsonCouplingK, K_CROSS, kF64Desc),
};
TOVI_RECORD(JsonCouplingK, kJsonCouplingKFields, {.codecs = kJsonDecode})
constexpr TypeDesc kOptCouplingK = optional_of<JsonCouplingK>(t_JsonCouplingK);

// The four keys every finger has.
#define TOVI_FINGER_FIELDS(F)                                                                              \
  {.name = "metacarpal", .type = &t_JsonMetacarpal, .offset = offsetof(F, metacarpal), .flags = kTripleField}, \
      {.name = "bones", .type = &t_JsonBones, .offset = offsetof(F, bones), .flags = kTripleField},            \
      {.name = "coilOffset", .type = &kTriple, .offset = offsetof(F, coilOffset), .flags = kTripleField},      \
      {.name = "coilRPY", .type = &kOptTriple, .offset = offsetof(F, coilRPY), .aliases = kCoilRpyAliases,     \
       .flags = kOptionalField}

// offsetof is taken on the macro's argument, so the same four entries give correct offsets for
// JsonFinger here and for JsonThumbFinger below, as long as both structs use the same names and
// types for these members.
constexpr FieldDesc kJsonFingerFields[] = {TOVI_FINGER_FIELDS(JsonFinger)};
TOVI_RECORD(JsonFinger, kJsonFingerFields, {.codecs = kJsonDecode})

constexpr FieldDesc kJsonThumbFingerFields[] = {
    TOVI_FINGER_FIELDS(JsonThumbFinger),
    {.name = "cmcRotOffset", .type = &kOptF64, .offset = offsetof(JsonThumbFinger, cmcRotOffset),
     .flags = kOptionalField},
    {.name = "couplingK", .type = &kOptCouplingK, .offset = offsetof(JsonThumbFinger, couplingK),
     .flags = kOptionalField},
};
TOVI_RECORD(JsonThumbFinger, kJsonThumbFingerFields, {.codecs = kJsonDecode})
#undef TOVI_FINGER_FIELDS

constexpr FieldDesc kJsonFingerSetFields[] = {
    {.name = "thumb", .type = &t_JsonThumbFinger, .offset = offsetof(JsonFingerSet, thumb), .flags = kTripleField},
    {.name = "index", .type = &t_JsonFinger, .offset = offsetof(JsonFingerSet, index), .flags = kTripleField},
    {.name = "middle", .type = &t_JsonFinger, .offset = offsetof(JsonFingerSet, middle), .flags = kTripleField},
    {.name = "ring", .type = &t_JsonFinger, .offset = offsetof(JsonFingerSet, ring), .flags = kTripleField},
    {.name = "pinky", .type = &t_JsonFinger, .offset = offsetof(JsonFingerSet, pinky), .flags = kTripleField},
};
TOVI_RECORD(JsonFingerSet, kJsonFingerSetFields, {.codecs = kJsonDecode})

constexpr FieldDesc kJsonEmfBaseFields[] = {
    {.name = "pos", .type = &kTriple, .offset = offsetof(JsonEmfBase, pos), .flags = kTripleField},
    {.name = "rpy", .type = &kTriple, .offset = offsetof(JsonEmfBase, rpy), .flags = kTripleField},
};
TOVI_RECORD(JsonEmfBase, kJsonEmfBaseFields, {.codecs = kJsonDecode})

constexpr FieldDesc kJsonOverridesFields[] = {
    {.name = "emfBase", .type = &t_JsonEmfBase, .offset = offsetof(JsonOverrides, emfBase), .flags = kTripleField},
    {.name = "fingers", .type = &t_JsonFingerSet, .offset = offsetof(JsonOverrides, fingers), .flags = kTripleField},
};
TOVI_RECORD(JsonOverrides, kJsonOverridesFields, {.codecs = kJsonDecode})

constexpr FieldDesc kJsonMetaFields[] = {
    TOVI_FIELD(JsonMeta, hand, kStringDesc),
    {.name = "data_dir", .type = &kOptText, .offset = offsetof(JsonMeta, data_dir), .flags = kOptionalField},
};
TOVI_RECORD(JsonMeta, kJsonMetaFields, {.codecs = kJsonDecode})
constexpr TypeDesc kOptMeta = optional_of<JsonMeta>(t_JsonMeta);

// Only overrides feeds the model. The meta object may be absent, and its contents are decoded
// without being read afterwards.
constexpr FieldDesc kJsonSkeletonFields[] = {
    {.name = "overrides", .type = &t_JsonOverrides, .offset = offsetof(JsonSkeleton, overrides), .flags = kTripleField},
    {.name = "meta", .type = &kOptMeta, .offset = offsetof(JsonSkeleton, meta), .flags = kOptionalField},
    {.name = "metadata", .type = &kBoolDesc, .offset = offsetof(JsonSkeleton, metadata), .flags = kSkipValue},
};
TOVI_RECORD(JsonSkeleton, kJsonSkeletonFields, {.codecs = kJsonDecode})

Vec3 vec3(const Triple& t) { return {t[0], t[1], t[2]}; }

template <class F>
FingerModel finger_model(const F& f) {
  // Members not assigned below keep the defaults of FingerModel; the metacarpal rpy, for one, is
  // decoded but not carried over.
  FingerModel out;
  out.meta_pos = vec3(f.metacarpal.pos);
  // The order is relied on elsewhere: urdf_writer.cpp indexes bones as 0 proximal, 1 middle, 2
  // distal.
  out.bones = {f.bones.proximal, f.bones.middle, f.bones.distal};
  out.emf_rx_pos = vec3(f.coilOffset);
  if (f.coilRPY) out.emf_rx_rpy = vec3(*f.coilRPY);
  return out;
}

// (pos, rpy) -> the inverse pose (-R^T p, rpy(R^T)).
EmfBasePose invert_pose(const Vec3& pos, const Vec3& rpy) {
  // A rotation matrix is orthonormal, so its transpose is its inverse. Solving y = R x + p for x
  // gives x = R^T y - R^T p, hence the negated position. With a yaw of 90 degrees and p = (1, 0,
  // 0), R^T p is (0, -1, 0) and the inverse position is (0, 1, 0).
  const Mat3 r = rpy_to_matrix(rpy);
  const Mat3 rt = r.transpose();
  return {-(rt * pos), matrix_to_rpy(rt)};
}

}  // namespace

tovi_core::Result<HandModel, SkeletonError> parse_skeleton(std::string_view text) {
  auto doc = tovi_core::codec::from_json<JsonSkeleton>(text);
  // Any decoding failure ends here with the reader's message, so a caller gets a whole model or
  // none.
  if (!doc) return tovi_core::make_err(SkeletonError{doc.error().to_string()});
  const JsonFingerSet& f = doc->overrides.fingers;
  HandModel model;
  model.thumb = finger_model(f.thumb);
  // Slots 0 to 3 are index, middle, ring and pinky. The name arrays in urdf_writer.cpp follow the
  // same order, so the two must change together.
  model.fingers = {finger_model(f.index), finger_model(f.middle), finger_model(f.ring), finger_model(f.pinky)};
  // The document gives the base pose one way round and the model stores its inverse; copying
  // emfBase straight across would swap the two frames.
  const EmfBasePose inv = invert_pose(vec3(doc->overrides.emfBase.pos), vec3(doc->overrides.emfBase.rpy));
  model.emf_tx_pos = inv.pos;
  model.emf_tx_rpy = inv.rpy;
  return model;
}

// Inverting twice returns the starting pose, so this recovers the document's emfBase up to
// rounding. The angles can come back as another triple for the same rotation.
EmfBasePose emf_base_pose(const HandModel& model) { return invert_pose(model.emf_tx_pos, model.emf_tx_rpy); }

}  // namespace tovi_caliber
