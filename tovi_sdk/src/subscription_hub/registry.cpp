#include "tovi_sdk/subscription_hub/registry.hpp"
#include "tovi_core/platform/shared_mutex.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

namespace tovi_sdk::subscription_hub {

namespace {

using Deps = std::vector<std::string_view>;
const std::vector<std::uint8_t> kGetSet{kOpGet, kOpSet};
const std::vector<std::uint8_t> kGet{kOpGet};
const std::vector<std::uint8_t> kSub{kOpSub};

VirtualTopicSpec param(std::string_view name, std::uint16_t schema, bool internal) {
  return VirtualTopicSpec{std::nullopt, name, {}, {}, kGetSet, std::nullopt, schema, internal, false};
}

VirtualTopicSpec topic(std::string_view name, Deps required, std::uint16_t schema, bool internal,
                       std::string_view spawn, Deps optional = {}, bool global = false,
                       std::optional<std::uint64_t> period = std::nullopt) {
  return VirtualTopicSpec{period, name, std::move(required), std::move(optional), kSub, spawn, schema, internal, global};
}

std::vector<VirtualTopicSpec> glove_specs() {
  const Deps fused{"hand_joint_angles", "kf_imu/thumb", "kf_imu/index", "kf_imu/middle",
                   "kf_imu/ring",       "kf_imu/pinky", "kf_imu/palm",  "hand_side"};
  std::vector<VirtualTopicSpec> v{
      param("visualization.waist_to_wrist_offset.position", 0x0015, false),
      param("visualization.waist_to_wrist_offset.rpy", 0x0015, false),
      param("calibration.hand_model_path", 0x000C, false),
      param("imu_mount.thumb.r_dh_imu", 0x0015, true),
      param("imu_mount.thumb.r_rx_imu", 0x0015, true),
      param("imu_mount.index.r_dh_imu", 0x0015, true),
      param("imu_mount.index.r_rx_imu", 0x0015, true),
      param("imu_mount.middle.r_dh_imu", 0x0015, true),
      param("imu_mount.middle.r_rx_imu", 0x0015, true),
      param("imu_mount.ring.r_dh_imu", 0x0015, true),
      param("imu_mount.ring.r_rx_imu", 0x0015, true),
      param("imu_mount.pinky.r_dh_imu", 0x0015, true),
      param("imu_mount.pinky.r_rx_imu", 0x0015, true),
      param("imu_mount.palm.b_palm", 0x0015, true),
      param("imu_mount.palm.b_palm_emf", 0x0015, true),
      param("imu_mount.palm.b_palm_planted", 0x0015, true),
      param("imu_mount.meta", 0x000C, true),
      param("calibration.tip_offsets", 0x0015, false),
      param("hand_model_content", 0x000C, false),
      param("algorithms.tactile_binary.sensitivity", 0x000A, false),
      topic("emf_poses", {"emf_raw_data", "emf_calib_data", "hand_side"}, 0x8001, false, "emf_poses",
            {"emf_spatial_calib_data"}),
      topic("emf_poses_structural", {"emf_poses", "emf_spatial_calib_data", "hand_side"}, 0x8001, true,
            "emf_poses_structural"),
      topic("tf_static", {"hand_side"}, 0x8004, false, "tf_static", {}, true, 1000),
  };
  v.push_back(topic("imu_data/palm", {"imu_raw/palm"}, 0x0105, false, "imu_data"));
  v.push_back(topic("imu_data/thumb", {"imu_raw/thumb"}, 0x0105, false, "imu_data"));
  v.push_back(topic("imu_data/index", {"imu_raw/index"}, 0x0105, false, "imu_data"));
  v.push_back(topic("imu_data/middle", {"imu_raw/middle"}, 0x0105, false, "imu_data"));
  v.push_back(topic("imu_data/ring", {"imu_raw/ring"}, 0x0105, false, "imu_data"));
  v.push_back(topic("imu_data/pinky", {"imu_raw/pinky"}, 0x0105, false, "imu_data"));
  v.push_back(topic("tip_poses", {"hand_joint_angles", "hand_side"}, 0x8003, false, "tip_poses"));
  v.push_back(topic("kf_imu/index", {"imu_raw/index", "hand_side"}, 0x0105, true, "kf_imu/index"));
  v.push_back(topic("kf_imu/thumb", {"imu_raw/thumb", "hand_side"}, 0x0105, true, "kf_imu/thumb"));
  v.push_back(topic("kf_imu/middle", {"imu_raw/middle", "hand_side"}, 0x0105, true, "kf_imu/middle"));
  v.push_back(topic("kf_imu/ring", {"imu_raw/ring", "hand_side"}, 0x0105, true, "kf_imu/ring"));
  v.push_back(topic("kf_imu/pinky", {"imu_raw/pinky", "hand_side"}, 0x0105, true, "kf_imu/pinky"));
  v.push_back(topic("kf_imu/palm", {"imu_raw/palm", "hand_side"}, 0x0105, true, "kf_imu/palm"));
  v.push_back(topic("synthesized/hand_joint_angles", fused, 0x8008, true, "synthesized/hand_joint_angles"));
  v.push_back(topic("synthesized/hand_skeleton", fused, 0x8006, true, "synthesized/hand_skeleton"));
  v.push_back(topic("synthesized/tip_poses", fused, 0x8003, true, "synthesized/tip_poses"));
  v.push_back(topic("hand_joint_angles", {"emf_poses", "hand_side"}, 0x8005, false, "hand_joint_angles"));
  v.push_back(topic("hand_skeleton", {"hand_joint_angles", "hand_side"}, 0x8006, false, "hand_skeleton"));
  v.push_back(topic("tactile_zones_cache", {"tactile_zones"}, 0x0102, true, "tactile_zones_cache"));
  v.push_back(topic("tactile_point_cloud", {"hand_skeleton", "tactile_zones_cache", "hand_side"}, 0x8007, false,
                    "tactile_point_cloud"));
  v.push_back(topic("tactile_residual", {"tactile", "hand_joint_angles"}, 0x8102, false, "tactile_residual"));
  v.push_back(topic("tactile_binary", {"tactile_residual"}, 0x8101, false, "tactile_binary"));
  v.push_back(topic("tf", {"imu_data/palm", "hand_side"}, 0x8004, false, "tf", {}, true));
  return v;
}

std::vector<VirtualTopicSpec> example_specs() {
  return {topic("example", {"test_sub"}, 0x9001, false, "example")};
}

std::vector<VirtualTopicSpec> hand2_specs() {
  std::vector<VirtualTopicSpec> v{
      topic("joint_states", {"realtime_stream"}, 0x014A, false, "joint_states"),
      topic("joint_diagnostics", {"realtime_stream"}, 0x014C, false, "joint_diagnostics"),
      topic("diagnostics", {}, 0x8009, false, "diagnostics", {}, false, 1000),
  };
  for (std::string_view n : {"fingertip/thumb/info", "fingertip/index/info", "fingertip/middle/info",
                             "fingertip/ring/info", "fingertip/pinky/info"}) {
    v.push_back(VirtualTopicSpec{std::nullopt, n, {"fingertip_info_req", "fingertip_info_chunk"}, {}, kGet,
                                 std::nullopt, 0x014E, false, false});
  }
  v.push_back(topic("fingertip/thumb/image", {"fingertip/thumb/data"}, 0x8103, true, "fingertip/thumb/image"));
  v.push_back(topic("fingertip/index/image", {"fingertip/index/data"}, 0x8103, true, "fingertip/index/image"));
  v.push_back(topic("fingertip/middle/image", {"fingertip/middle/data"}, 0x8103, true, "fingertip/middle/image"));
  v.push_back(topic("fingertip/ring/image", {"fingertip/ring/data"}, 0x8103, true, "fingertip/ring/image"));
  v.push_back(topic("fingertip/pinky/image", {"fingertip/pinky/data"}, 0x8103, true, "fingertip/pinky/image"));
  return v;
}

std::optional<ResolvedStream> hand2_resolver(std::string_view name) {
  if (name == "realtime_stream" || name == "joint_states" || name == "joint_diagnostics") {
    return ResolvedStream{"realtime_stream", "realtime_stream"};
  }
  return std::nullopt;
}

const std::vector<VirtualTopicTable>& tables() {
  static const std::vector<VirtualTopicTable>* t = new std::vector<VirtualTopicTable>{
      {kKindGlove, glove_specs(), nullptr},
      {kKindExample, example_specs(), nullptr},
      {kKindHand2, hand2_specs(), &hand2_resolver},
  };
  return *t;
}

const VirtualTopicTable* table_of(std::uint8_t kind) {
  for (const auto& t : tables()) {
    if (t.kind == kind) return &t;
  }
  return nullptr;
}

}  // namespace

std::span<const VirtualTopicTable> virtual_topic_registry() { return tables(); }

std::span<const VirtualTopicSpec> virtual_topic_specs_for_kind(std::uint8_t kind) {
  const auto* t = table_of(kind);
  if (!t) return {};
  return t->specs;
}

const VirtualTopicSpec* find_virtual_spec(std::uint8_t kind, std::string_view name) {
  for (const auto& s : virtual_topic_specs_for_kind(kind)) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<ResolvedStream> resolve_kind_stream(std::uint8_t kind, std::string_view name) {
  const auto* t = table_of(kind);
  if (!t || !t->resolver) return std::nullopt;
  return t->resolver(name);
}

bool is_global_topic(std::string_view name) {
  bool any = false;
  for (const auto& t : tables()) {
    for (const auto& s : t.specs) {
      if (s.name != name || !s.global || !spec_allows_subscribe(s)) continue;
      if (s.internal) return false;
      any = true;
    }
  }
  return any;
}

bool topic_allows_op(const VirtualTopicSpec& spec, std::uint8_t op) {
  return std::find(spec.ops.begin(), spec.ops.end(), op) != spec.ops.end();
}

bool has_virtual_topic(std::uint8_t kind, std::string_view name) { return find_virtual_spec(kind, name) != nullptr; }

bool is_parameter_topic(std::uint8_t kind, std::string_view name) {
  const auto* s = find_virtual_spec(kind, name);
  return s && (spec_allows_get(*s) || spec_allows_set(*s)) && !spec_allows_subscribe(*s);
}

TopicEntry topic_entry_of(const VirtualTopicSpec& spec) {
  return TopicEntry{std::string(spec.name), spec.schema_id, spec_allows_subscribe(spec), spec_allows_publish(spec),
                    spec.global, 0};
}

ResourceEntry resource_entry_of(const VirtualTopicSpec& spec) {
  return ResourceEntry{std::string(spec.name),     spec.schema_id,        spec_allows_get(spec),
                       spec_allows_set(spec),      spec_allows_subscribe(spec), spec_allows_publish(spec),
                       spec_allows_action(spec),   0};
}

namespace {
template <class Fn>
struct BindingTable {
  tovi_core::platform::SharedMutex mu;
  std::map<std::pair<std::uint8_t, std::string>, Fn> map;

  Fn bind(std::uint8_t kind, std::string_view name, Fn fn) {
    std::unique_lock lk(mu);
    auto key = std::make_pair(kind, std::string(name));
    Fn old;
    if (auto it = map.find(key); it != map.end()) old = std::move(it->second);
    if (fn) {
      map[key] = std::move(fn);
    } else {
      map.erase(key);
    }
    return old;
  }
  Fn find(std::uint8_t kind, std::string_view name) {
    std::shared_lock lk(mu);
    auto it = map.find(std::make_pair(kind, std::string(name)));
    return it == map.end() ? Fn{} : it->second;
  }
};

BindingTable<VirtualTopicSpawnFn>& spawn_table() {
  static auto* t = new BindingTable<VirtualTopicSpawnFn>();
  return *t;
}
BindingTable<SplitterCtor>& splitter_table() {
  static auto* t = new BindingTable<SplitterCtor>();
  return *t;
}
}  // namespace

VirtualTopicSpawnFn bind_spawn_fn(std::uint8_t kind, std::string_view name, VirtualTopicSpawnFn fn) {
  return spawn_table().bind(kind, name, std::move(fn));
}
VirtualTopicSpawnFn bound_spawn_fn(std::uint8_t kind, std::string_view name) { return spawn_table().find(kind, name); }
SplitterCtor bind_splitter(std::uint8_t kind, std::string_view name, SplitterCtor ctor) {
  return splitter_table().bind(kind, name, std::move(ctor));
}
SplitterCtor bound_splitter(std::uint8_t kind, std::string_view name) { return splitter_table().find(kind, name); }

VirtualTopicSpawnFn spawn_fn_for(std::uint8_t kind, const VirtualTopicSpec& spec) {
  if (!spec.spawn) return {};
  return bound_spawn_fn(kind, *spec.spawn);
}

}  // namespace tovi_sdk::subscription_hub
