#include "tovi_caliber/skeleton.hpp"

#include "json_reader.hpp"

namespace tovi_caliber {

namespace {

constexpr std::string_view kBuiltinSkeleton = R"json({
  "overrides": {
    "emfBase": {
      "pos": [0.000, -30.000, -45.000],
      "rpy": [0.000, 0.000, 0.000]
    },
    "fingers": {
      "thumb": {
        "metacarpal": {
          "pos": [34.434, 0.000, -28.893],
          "rpy": [0.000, -0.061, 0.000]
        },
        "bones": {
          "proximal": 40.000,
          "middle": 34.000,
          "distal": 30.000
        },
        "coilOffset": [-2.000, -3.000, 15.000],
        "coilRPY": [0.000, 0.000, -0.400]
      },
      "index": {
        "metacarpal": {
          "pos": [29.434, 0.000, -91.917],
          "rpy": [0.000, 0.000, 0.000]
        },
        "bones": {
          "proximal": 44.100,
          "middle": 22.800,
          "distal": 26.000
        },
        "coilOffset": [0.000, -5.000, 15.000],
        "coilRPY": [0.000, 0.000, 0.000]
      },
      "middle": {
        "metacarpal": {
          "pos": [0.000, 0.000, -89.544],
          "rpy": [0.000, 0.000, 0.000]
        },
        "bones": {
          "proximal": 45.500,
          "middle": 26.000,
          "distal": 27.500
        },
        "coilOffset": [0.000, -5.000, 15.000],
        "coilRPY": [0.000, 0.000, 0.000]
      },
      "ring": {
        "metacarpal": {
          "pos": [-13.712, 0.000, -84.429],
          "rpy": [0.000, 0.000, 0.000]
        },
        "bones": {
          "proximal": 45.700,
          "middle": 26.000,
          "distal": 26.800
        },
        "coilOffset": [0.000, -5.000, 15.000],
        "coilRPY": [0.000, 0.000, 0.000]
      },
      "pinky": {
        "metacarpal": {
          "pos": [-34.001, 0.000, -74.281],
          "rpy": [0.000, 0.000, 0.000]
        },
        "bones": {
          "proximal": 33.000,
          "middle": 18.000,
          "distal": 26.000
        },
        "coilOffset": [0.000, -5.000, 15.000],
        "coilRPY": [0.000, 0.000, 0.000]
      }
    }
  },
  "meta": {
    "hand": "right",
    "data_dir": "data"
  },
  "metadata": {
    "provenance": {
      "hand": "right",
      "data_dir": "data"
    }
  }
})json";

using json::Field;
using json::Value;

void read_metacarpal(const Value& v, FingerModel& out) {
  json::read_record(v, "JsonMetacarpal",
                    {{{"pos"}, true, false, [&](const Value& e) { out.meta_pos = json::read_triple(e); }},
                     {{"rpy"}, true, false, [&](const Value& e) { (void)json::read_triple(e); }}});
}

void read_bones(const Value& v, FingerModel& out) {
  json::read_record(v, "JsonBones",
                    {{{"proximal"}, true, false, [&](const Value& e) { out.bones[0] = json::read_f64(e); }},
                     {{"middle"}, true, false, [&](const Value& e) { out.bones[1] = json::read_f64(e); }},
                     {{"distal"}, true, false, [&](const Value& e) { out.bones[2] = json::read_f64(e); }}});
}

void read_coupling(const Value& v) {
  json::read_record(v, "JsonCouplingK",
                    {{{"K_FLEX"}, true, false, [](const Value& e) { (void)json::read_f64(e); }},
                     {{"K_ABD"}, true, false, [](const Value& e) { (void)json::read_f64(e); }},
                     {{"K_CROSS"}, true, false, [](const Value& e) { (void)json::read_f64(e); }}});
}

FingerModel read_finger(const Value& v, bool thumb) {
  FingerModel out;
  std::vector<Field> fields{
      {{"metacarpal"}, true, false, [&](const Value& e) { read_metacarpal(e, out); }},
      {{"bones"}, true, false, [&](const Value& e) { read_bones(e, out); }},
      {{"coilOffset"}, true, false, [&](const Value& e) { out.emf_rx_pos = json::read_triple(e); }},
      {{"coilRPY", "coilRpy"}, false, true, [&](const Value& e) { out.emf_rx_rpy = json::read_triple(e); }},
  };
  if (thumb) {
    fields.push_back({{"cmcRotOffset"}, false, true, [](const Value& e) { (void)json::read_f64(e); }});
    fields.push_back({{"couplingK"}, false, true, [](const Value& e) { read_coupling(e); }});
  }
  json::read_record(v, thumb ? "JsonThumbFinger" : "JsonFinger", fields);
  return out;
}

void read_fingers(const Value& v, HandModel& out) {
  json::read_record(v, "JsonFingerSet",
                    {{{"thumb"}, true, false, [&](const Value& e) { out.thumb = read_finger(e, true); }},
                     {{"index"}, true, false, [&](const Value& e) { out.fingers[0] = read_finger(e, false); }},
                     {{"middle"}, true, false, [&](const Value& e) { out.fingers[1] = read_finger(e, false); }},
                     {{"ring"}, true, false, [&](const Value& e) { out.fingers[2] = read_finger(e, false); }},
                     {{"pinky"}, true, false, [&](const Value& e) { out.fingers[3] = read_finger(e, false); }}});
}

void read_emf_base(const Value& v, Vec3& pos, Vec3& rpy) {
  json::read_record(v, "JsonEmfBase",
                    {{{"pos"}, true, false, [&](const Value& e) { pos = json::read_triple(e); }},
                     {{"rpy"}, true, false, [&](const Value& e) { rpy = json::read_triple(e); }}});
}

void read_overrides(const Value& v, HandModel& out, Vec3& base_pos, Vec3& base_rpy) {
  json::read_record(v, "JsonOverrides",
                    {{{"emfBase"}, true, false, [&](const Value& e) { read_emf_base(e, base_pos, base_rpy); }},
                     {{"fingers"}, true, false, [&](const Value& e) { read_fingers(e, out); }}});
}

void read_meta(const Value& v) {
  json::read_record(v, "JsonMeta",
                    {{{"hand"}, true, false, [](const Value& e) { (void)json::read_string(e); }},
                     {{"data_dir"}, false, true, [](const Value& e) { (void)json::read_string(e); }}});
}

// (pos, rpy) -> the inverse pose (-R^T p, rpy(R^T)).
EmfBasePose invert_pose(const Vec3& pos, const Vec3& rpy) {
  const Mat3 r = rpy_to_matrix(rpy);
  const Mat3 rt = r.transpose();
  return {-(rt * pos), matrix_to_rpy(rt)};
}

}  // namespace

std::string_view builtin_skeleton_json() { return kBuiltinSkeleton; }

tovi_core::Result<HandModel, SkeletonError> parse_skeleton(std::string_view text) {
  try {
    rapidjson::Document doc;
    json::parse_document(text, doc);
    HandModel model;
    Vec3 base_pos = Vec3::Zero(), base_rpy = Vec3::Zero();
    json::read_record(doc, "JsonSkeleton",
                      {{{"overrides"}, true, false, [&](const Value& e) { read_overrides(e, model, base_pos, base_rpy); }},
                       {{"meta"}, false, true, [](const Value& e) { read_meta(e); }},
                       {{"metadata"}, false, true, [](const Value&) {}}});
    const EmfBasePose inv = invert_pose(base_pos, base_rpy);
    model.emf_tx_pos = inv.pos;
    model.emf_tx_rpy = inv.rpy;
    return model;
  } catch (const json::ReadError& e) {
    return tovi_core::make_err(SkeletonError{e.what()});
  }
}

EmfBasePose emf_base_pose(const HandModel& model) { return invert_pose(model.emf_tx_pos, model.emf_tx_rpy); }

}  // namespace tovi_caliber
