// Retargeting configuration: a small schema layer over yaml-cpp so that the
// document rules (required keys, defaults, duplicates, ignored keys) and their
// texts are ours, not the YAML library's.

#include "tovi_retargeting/config.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <stdexcept>

#include "tovi_retargeting/builtin_data.hpp"

namespace tovi_retargeting {
namespace {

// Thrown by the readers below at whatever depth a rule is broken and turned into
// RetargetError::Yaml in read_raw_config; a reader called outside that try block would let it
// escape.
struct SchemaError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return {};
  return fmt::format(" at line {} column {}", m.line + 1, m.column + 1);
}

std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null: return "null";
    case YAML::NodeType::Scalar: return fmt::format("'{}'", n.Scalar());
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "an undefined value";
  }
}

// For lp_alpha: abc the text starts "retarget.lp_alpha: invalid type: 'abc', expected a number",
// followed by the position. Callers rely on this never returning: they use the node right after
// the check, without an else branch.
[[noreturn]] void type_error(const std::string& path, const YAML::Node& n, const char* expected) {
  throw SchemaError(fmt::format("{}: invalid type: {}, expected {}{}", path, describe(n), expected, where(n)));
}

std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// One mapping of the schema. An empty (null) value reads as an empty mapping.
class MapReader {
 public:
  // Collects the pairs up front, so a repeated key fails even if no reader asks for it. Unknown
  // keys are stored but never looked up, which is how they come to be ignored.
  MapReader(const YAML::Node& node, std::string path) : path_(std::move(path)) {
    if (node.IsNull()) return;
    // The parameter has been moved from by now, so the message has to use path_. The root mapping
    // has an empty path and is called "document" instead.
    if (!node.IsMap()) type_error(path_.empty() ? "document" : path_, node, "a mapping");
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (!it->first.IsScalar()) continue;  // non-text keys name no field: ignored
      const std::string key = it->first.Scalar();
      for (const auto& e : entries_) {
        if (e.first == key) throw SchemaError(fmt::format("duplicate field `{}`", key));
      }
      entries_.emplace_back(key, it->second);
    }
  }

  // Absence and null differ here: a missing key gives nullopt, while a key written without a value
  // gives a null node. Each caller decides what null means.
  std::optional<YAML::Node> get(const std::string& key) const {
    for (const auto& e : entries_) {
      if (e.first == key) return e.second;
    }
    return std::nullopt;
  }

  YAML::Node required(const std::string& key) const {
    auto n = get(key);
    if (!n) throw SchemaError(fmt::format("missing field `{}`", key));
    return *n;
  }

  std::string path(const std::string& key) const { return join(path_, key); }

  std::string str(const std::string& key) const { return as_string(required(key), path(key)); }

  // An absent key leaves out untouched, so the default already stored there stands; count and flag
  // work the same way. A key present with a null value is a type error, not a request for the
  // default.
  void num(const std::string& key, double& out) const {
    if (auto n = get(key)) out = as_double(*n, path(key));
  }
  void count(const std::string& key, std::uint64_t& out) const {
    if (auto n = get(key)) out = as_u64(*n, path(key));
  }
  void flag(const std::string& key, bool& out) const {
    if (auto n = get(key)) {
      bool v = false;
      // The yaml-cpp decoder also takes words such as yes, no, on and off, not just true and
      // false.
      if (!n->IsScalar() || !YAML::convert<bool>::decode(*n, v)) type_error(path(key), *n, "a boolean");
      out = v;
    }
  }

  // Any scalar passes, so an unquoted 12 reads as the text "12"; null, sequences and mappings are
  // refused.
  static std::string as_string(const YAML::Node& n, const std::string& path) {
    if (!n.IsScalar()) type_error(path, n, "a string");
    return n.Scalar();
  }
  static double as_double(const YAML::Node& n, const std::string& path) {
    double v = 0;
    if (!n.IsScalar() || !YAML::convert<double>::decode(n, v)) type_error(path, n, "a number");
    return v;
  }
  static std::uint64_t as_u64(const YAML::Node& n, const std::string& path) {
    std::uint64_t v = 0;
    // The minus sign is tested by hand because stream extraction into an unsigned type can accept
    // it and wrap, turning -1 into 18446744073709551615.
    if (!n.IsScalar() || n.Scalar().empty() || n.Scalar()[0] == '-' || !YAML::convert<std::uint64_t>::decode(n, v)) {
      type_error(path, n, "a non-negative integer");
    }
    return v;
  }

 private:
  std::string path_;
  std::vector<std::pair<std::string, YAML::Node>> entries_;
};

// Axes left out stay at 0, so {z: 90} reads as (0, 0, 90); a null node gives no rotation about any
// axis.
EulerDeg read_euler(const YAML::Node& n, const std::string& path) {
  MapReader m(n, path);
  EulerDeg e;
  m.num("x", e.x);
  m.num("y", e.y);
  m.num("z", e.z);
  return e;
}

// Unlike num, this treats a null value like a missing key. A sequence of any other length is an
// error rather than being padded or cut, and an error in an element is reported under the key,
// without its index.
std::optional<std::array<double, 3>> read_vec3(const MapReader& m, const std::string& key) {
  auto n = m.get(key);
  if (!n || n->IsNull()) return std::nullopt;
  if (!n->IsSequence()) type_error(m.path(key), *n, "a sequence of 3 numbers");
  if (n->size() != 3) {
    throw SchemaError(fmt::format("{}: invalid length {}, expected a sequence of 3 numbers{}", m.path(key), n->size(),
                                  where(*n)));
  }
  std::array<double, 3> v{};
  for (std::size_t i = 0; i < 3; ++i) v[i] = MapReader::as_double((*n)[i], m.path(key));
  return v;
}

// Each key is required, since link names have no defaults. The number of fingers is not checked
// here but in resolve_retarget_config, so a list of four still reads without error.
LinkNaming read_link_naming(const YAML::Node& n, const std::string& path) {
  MapReader m(n, path);
  LinkNaming ln;
  ln.prefix = m.str("prefix");
  ln.palm = m.str("palm");
  YAML::Node f = m.required("fingers");
  if (!f.IsSequence()) type_error(m.path("fingers"), f, "a sequence of strings");
  for (const auto& item : f) ln.fingers.push_back(MapReader::as_string(item, m.path("fingers")));
  ln.link1 = m.str("link1");
  ln.link2 = m.str("link2");
  ln.pip = m.str("pip");
  ln.dip = m.str("dip");
  ln.tip = m.str("tip");
  return ln;
}

// Defaults come from the initialisers of TopoConfig. A new tunable needs a line here as well as a
// field there: unknown keys are ignored, so without it the document's value would be dropped with
// no message.
TopoConfig read_topo(const YAML::Node& n, const std::string& path) {
  MapReader m(n, path);
  TopoConfig t;
  m.num("lambda_warm", t.lambda_warm);
  m.num("lambda_lap", t.lambda_lap);
  m.num("lambda_pose", t.lambda_pose);
  m.num("lambda_smooth", t.lambda_smooth);
  m.count("first_frame_stage1_maxeval", t.first_frame_stage1_maxeval);
  m.count("later_frame_stage1_maxeval", t.later_frame_stage1_maxeval);
  m.count("first_frame_stage2_maxeval", t.first_frame_stage2_maxeval);
  m.count("later_frame_stage2_maxeval", t.later_frame_stage2_maxeval);
  m.num("nlopt_ftol_abs", t.nlopt_ftol_abs);
  m.num("edge_eps", t.edge_eps);
  m.num("topo_distance_scale", t.topo_distance_scale);
  m.num("robot_keypoint_backoff_m", t.robot_keypoint_backoff_m);
  m.flag("thumb_free", t.thumb_free);
  m.num("lambda_thumb_rel", t.lambda_thumb_rel);
  m.num("thumb_rel_full_rad", t.thumb_rel_full_rad);
  m.num("thumb_rel_off_rad", t.thumb_rel_off_rad);
  m.count("thumb_rel_skip_proximal", t.thumb_rel_skip_proximal);
  m.num("lambda_antirev", t.lambda_antirev);
  return t;
}

RetargetSection read_retarget(const YAML::Node& n, const std::string& path) {
  MapReader m(n, path);
  RetargetSection r;
  m.num("lp_alpha", r.lp_alpha);
  // A null value still sets the optional, to zero angles, because read_euler reads it as an empty
  // mapping.
  if (auto e = m.get("mediapipe_rotation")) r.mediapipe_rotation = read_euler(*e, m.path("mediapipe_rotation"));
  if (auto e = m.get("mediapipe_rotation_by_hand")) {
    MapReader rb(*e, m.path("mediapipe_rotation_by_hand"));
    // Both sides are required even though one resolution uses just one of them, so a document
    // cannot load for the left hand and then fail for the right.
    RotationByHand by;
    by.left = read_euler(rb.required("left"), rb.path("left"));
    by.right = read_euler(rb.required("right"), rb.path("right"));
    r.mediapipe_rotation_by_hand = by;
  }
  r.wrist_offset_cm = read_vec3(m, "wrist_offset_cm");
  r.thumb_offset_cm = read_vec3(m, "thumb_offset_cm");
  if (auto p = m.get("pinch")) {
    MapReader pm(*p, m.path("pinch"));
    pm.flag("enabled", r.pinch.enabled);
    pm.num("threshold_m", r.pinch.threshold_m);
    pm.num("sigmoid_scale_m", r.pinch.sigmoid_scale_m);
  }
  if (auto t = m.get("topo")) r.topo = read_topo(*t, m.path("topo"));
  return r;
}

// The optimizer section must be present; without a retarget section the defaults of
// RetargetSection apply throughout.
RawConfig read_document(const YAML::Node& root) {
  MapReader m(root, "");
  RawConfig c;
  {
    YAML::Node o = m.required("optimizer");
    MapReader om(o, "optimizer");
    c.optimizer.type = om.str("type");
    c.optimizer.urdf_path = om.str("urdf_path");
    c.optimizer.link_naming = read_link_naming(om.required("link_naming"), om.path("link_naming"));
  }
  if (auto r = m.get("retarget")) c.retarget = read_retarget(*r, "retarget");
  return c;
}

}  // namespace

RResult<RawConfig> read_raw_config(std::string_view yaml_text) {
  try {
    // LoadAll is used because Load would return the first document and silently drop the rest.
    // Counting them turns a stray "---" separator with more content behind it into an error.
    std::vector<YAML::Node> docs = YAML::LoadAll(std::string(yaml_text));
    if (docs.size() != 1) {
      return fail(RetargetError::yaml(fmt::format("expected exactly one YAML document, found {}", docs.size())));
    }
    return read_document(docs.front());
  } catch (const SchemaError& e) {
    // Schema violations and yaml-cpp's own syntax errors end up as the same error kind; they need
    // separate handlers because neither type derives from the other.
    return fail(RetargetError::yaml(e.what()));
  } catch (const YAML::Exception& e) {
    return fail(RetargetError::yaml(e.what()));
  }
}

// Copies literal text and replaces placeholders in one pass. With side "left" and finger "index",
// "{hand_side[0]}_{finger}_tip" becomes "l_index_tip". Inserted text is not scanned again, a '}'
// outside a placeholder is copied as it is, and there is no escape for a literal '{'.
RResult<std::string> expand_link_template(std::string_view tmpl, std::string_view side,
                                          std::optional<std::string_view> finger) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      return out;
    }
    out.append(tmpl.substr(pos, open - pos));
    const std::size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      // The doubled brace is fmt's escape and prints as a single one.
      return fail(RetargetError::config(fmt::format("unclosed '{{' in template '{}'", tmpl)));
    }
    const std::string_view ph = tmpl.substr(open + 1, close - open - 1);
    if (ph == "hand_side") {
      out.append(side);
    } else if (ph == "hand_side[0]") {
      if (!side.empty()) out.push_back(side.front());
    } else if (ph == "finger") {
      // The prefix and palm templates are expanded without a finger, so naming one there is a
      // configuration error.
      if (!finger) return fail(RetargetError::config(fmt::format("'{{finger}}' not allowed in template '{}' here", tmpl)));
      out.append(*finger);
    } else {
      return fail(RetargetError::config(fmt::format("unsupported placeholder '{{{}}}' in template '{}'", ph, tmpl)));
    }
    // Resuming behind the closing brace moves pos forward on each round, which guarantees that the
    // loop ends.
    pos = close + 1;
  }
}

// The result follows the order of fingers, and later code relies on that position to tell fingers
// apart. The prefix must already be expanded: it is prepended as plain text. With fewer than five
// fingers the remaining names stay empty, so the caller checks the count first.
RResult<std::array<std::string, 5>> expand_finger_link_names(std::string_view tmpl, std::string_view side,
                                                             std::string_view prefix,
                                                             const std::vector<std::string>& fingers) {
  std::array<std::string, 5> names;
  for (std::size_t i = 0; i < names.size() && i < fingers.size(); ++i) {
    auto e = expand_link_template(tmpl, side, fingers[i]);
    if (!e) return fail(std::move(e).error());
    names[i] = std::string(prefix) + e.value();
  }
  return names;
}

RResult<RetargetSetup> resolve_retarget_config(const RawConfig& raw, std::uint8_t handedness) {
  // Zero means left and any other value means right; the range is not checked at this point.
  const std::string side = handedness == 0 ? "left" : "right";
  const auto& opt = raw.optimizer;
  if (opt.type != "TopoOptimizer") {
    return fail(RetargetError::config(
        fmt::format("unsupported optimizer.type '{}': only TopoOptimizer is ported", opt.type)));
  }
  const auto& ln = opt.link_naming;
  if (ln.fingers.size() != 5) {
    return fail(RetargetError::config(
        fmt::format("link_naming.fingers must list exactly 5 fingers (thumb..pinky), got {}", ln.fingers.size())));
  }
  RetargetSetup s;
  auto prefix = expand_link_template(ln.prefix, side, std::nullopt);
  if (!prefix) return fail(std::move(prefix).error());
  auto palm = expand_link_template(ln.palm, side, std::nullopt);
  if (!palm) return fail(std::move(palm).error());
  s.palm_link = prefix.value() + palm.value();

  // Pairs each template with the array it fills, so one loop expands all five with the same
  // prefix. The pointers refer to raw and to the local s, both of which outlive the loop.
  const std::pair<const std::string*, std::array<std::string, 5>*> lists[] = {
      {&ln.tip, &s.tip_links}, {&ln.pip, &s.pip_links}, {&ln.dip, &s.dip_links},
      {&ln.link1, &s.link1_links}, {&ln.link2, &s.link2_links}};
  for (const auto& [tmpl, dst] : lists) {
    auto names = expand_finger_link_names(*tmpl, side, prefix.value(), ln.fingers);
    if (!names) return fail(std::move(names).error());
    *dst = std::move(names).value();
  }

  const auto& rt = raw.retarget;
  EulerDeg rot;
  // The per-hand rotation wins when both forms are given; with neither, the angles stay at zero.
  if (rt.mediapipe_rotation_by_hand) {
    rot = handedness == 0 ? rt.mediapipe_rotation_by_hand->left : rt.mediapipe_rotation_by_hand->right;
  } else if (rt.mediapipe_rotation) {
    rot = *rt.mediapipe_rotation;
  }
  s.rotation_deg = {rot.x, rot.y, rot.z};
  s.urdf_path = opt.urdf_path;
  s.lp_alpha = rt.lp_alpha;
  s.pinch = rt.pinch;
  s.topo = rt.topo;
  // The document gives offsets in centimetres, the setup holds metres: 2.5 becomes 0.025. A
  // missing offset becomes three zeros.
  auto to_m = [](const std::optional<std::array<double, 3>>& cm) {
    std::array<double, 3> m{0, 0, 0};
    if (cm) {
      for (std::size_t i = 0; i < 3; ++i) m[i] = (*cm)[i] / 100.0;
    }
    return m;
  };
  s.wrist_offset_m = to_m(rt.wrist_offset_cm);
  s.thumb_offset_m = to_m(rt.thumb_offset_cm);
  return s;
}

// Reading comes before resolving, so a YAML error is reported ahead of a configuration error. A
// caller that needs both sides can read once and resolve the same RawConfig twice.
RResult<RetargetSetup> parse_retarget_config(std::string_view yaml_text, std::uint8_t handedness) {
  auto raw = read_raw_config(yaml_text);
  if (!raw) return fail(std::move(raw).error());
  return resolve_retarget_config(raw.value(), handedness);
}

// The empty result for an unknown code is not an error in itself; passed on to read_raw_config, it
// fails there because it holds no document.
std::string_view builtin_retarget_config(std::int32_t hand_model) {
  switch (hand_model) {
    case 0: return builtin_data::config_tovi_hand();
    case 1: return builtin_data::config_tovi_hand_2();
    default: return {};
  }
}

}  // namespace tovi_retargeting
