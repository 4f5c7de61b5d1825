// The procedure's parameters, its step plan, the quality records and the all-or-nothing final phase.
#include <cmath>

#include <fmt/format.h>

#include "tovi_core/text.hpp"
#include "tovi_sdk/devices/tovi_glove/imu_mount.hpp"
#include "tovi_sdk/execute/imu_mount/imu_mount.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"

namespace tovi_sdk::execute::imu_mount {

using tovi_core::make_err;
namespace json = tovi_core::codec::json;

namespace {
// Upper limit in seconds, inclusive: check_step_timeout takes 3600 and refuses 3600.5. It also
// bounds the conversion to nanoseconds, since 3600 s is 3.6e12 ns and fits easily in 64 bits.
constexpr double kMaxStepTimeout = 3600.0;

// Returns a copy of the value. A missing name gives nullopt rather than an error, which lets
// parse_run_settings apply its defaults.
std::optional<TypedValue> param(const std::unordered_map<std::string, TypedValue>& params, std::string_view name) {
  const auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}
}  // namespace

SdkError imu_mount_error(std::uint32_t code, std::string message) {
  return execute_error_from_string(kCalibrateImuMount, code, std::move(message));
}

// Picks the accessor from schema_id and widens the value to double, so an integer 1 and a floating
// 1.0 both pass as grav_up_sign. A missing name, a schema_id not listed here and a failed read all
// give nullopt; callers cannot tell them apart and apply the same default.
std::optional<double> numeric_param(const std::unordered_map<std::string, TypedValue>& params, std::string_view name) {
  const auto v = param(params, name);
  if (!v) return std::nullopt;
  switch (v->schema_id) {
    case 10: return device::typed_value_as_f64(*v);
    case 9:
      if (auto f = device::typed_value_as_f32(*v)) return static_cast<double>(*f);
      return std::nullopt;
    case 8:
      if (auto i = device::typed_value_as_i64(*v)) return static_cast<double>(*i);
      return std::nullopt;
    case 3:
      if (auto u = device::typed_value_as_u32(*v)) return static_cast<double>(*u);
      return std::nullopt;
    case 7:
      if (auto i = device::typed_value_as_i32(*v)) return static_cast<double>(*i);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Turns comma-separated names into indices into kFingers, in the order given. Names are trimmed
// and then matched exactly, so letter case counts. Blank pieces are skipped: "thumb, ,thumb" gives
// a single index, and blank text gives an empty list rather than an error. One unknown name fails
// the whole list.
tovi_core::Result<std::vector<std::size_t>, std::string> parse_finger_list(std::string_view text) {
  std::vector<std::size_t> out;
  std::size_t from = 0;
  // The last piece has no comma, so the failed find is clamped to size() and from ends at size() +
  // 1, which stops the loop. For "a,b" from goes 0, 2, 4. With a trailing comma from equals size()
  // once, which substr accepts and which yields a blank piece.
  while (from <= text.size()) {
    const std::size_t comma = std::min(text.find(',', from), text.size());
    const auto piece = tovi_core::text::trim(text.substr(from, comma - from));
    from = comma + 1;
    if (piece.empty()) continue;
    std::optional<std::size_t> index;
    for (std::size_t f = 0; f < kFingers.size(); ++f)
      if (kFingers[f] == piece) index = f;
    if (!index) {
      return make_err(fmt::format("unknown finger '{}' (expected one of {})", piece,
                                  tovi_core::text::debug_list(std::span<const std::string_view>(kFingers))));
    }
    // A repeated finger keeps its first position. Results are keyed by step name, so a second
    // entry would make the user repeat the step just to overwrite the first result.
    if (std::find(out.begin(), out.end(), *index) == out.end()) out.push_back(*index);
  }
  return out;
}

// Converts seconds to nanoseconds, so 0.5 becomes 500,000,000. The isfinite test is needed because
// NaN compares false against both bounds and would otherwise reach llround.
tovi_core::Result<std::chrono::nanoseconds, std::string> check_step_timeout(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0.0 || seconds > kMaxStepTimeout)
    return make_err(fmt::format("step_timeout_s must be in (0, {}]", tovi_core::text::disp(kMaxStepTimeout)));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

// Validates the parameters and fills in defaults. The hand side comes through a callback, called
// after the fingers, rho and sign checks, so a bad value there is reported without asking the
// glove. Parameter faults carry 0x4305, hand side faults 0x4309.
SdkResult<RunSettings> parse_run_settings(const std::unordered_map<std::string, TypedValue>& params,
                                          const std::function<SdkResult<std::string>()>& hand_side) {
  RunSettings s;
  std::string fingers_text;
  // The default is built as text from the full finger list, so it takes the same path through
  // parse_finger_list as a supplied value. A "fingers" parameter of another type is passed over
  // and this default stays.
  for (std::size_t f = 0; f < kFingers.size(); ++f) {
    if (f > 0) fingers_text += ',';
    fingers_text += kFingers[f];
  }
  if (auto v = param(params, "fingers"); v && v->schema_id == 12) {
    if (auto text = device::typed_value_as_string(*v)) fingers_text = *text;
  }
  auto fingers = parse_finger_list(fingers_text);
  if (!fingers) return make_err(imu_mount_error(0x4305, std::move(fingers).error()));
  s.fingers = std::move(fingers).value();
  if (auto v = param(params, "palm"); v && v->schema_id == 11) s.palm = device::typed_value_as_bool(*v).value_or(true);
  s.rho = numeric_param(params, "rho").value_or(0.4);
  // NaN passes both range comparisons as false, so it has to be caught by isfinite.
  if (!std::isfinite(s.rho) || s.rho < 0.0 || s.rho > 1.0) return make_err(imu_mount_error(0x4305, "rho must be in [0, 1]"));
  // Kept optional instead of defaulted at once: whether the caller gave a sign is recorded in
  // grav_given and later decides the grav_rule text in the metadata.
  const auto sign = numeric_param(params, "grav_up_sign");
  if (sign && !(*sign == 1.0 || *sign == -1.0))
    return make_err(imu_mount_error(0x4305, "grav_up_sign must be +1 or -1"));
  // Asked even when grav_up_sign was given, because is_right also selects the stored mounts and
  // the hand model used by the thumb pinch step.
  auto side = hand_side();
  if (!side) return make_err(imu_mount_error(0x4309, "failed to GET hand_side from the glove: " + side.error().to_string()));
  if (*side == "right") {
    s.is_right = true;
  } else if (*side != "left") {
    return make_err(imu_mount_error(
        0x4309, fmt::format("unexpected hand_side value \"{}\" (expected \"left\" or \"right\")", *side)));
  }
  s.grav_given = sign.has_value();
  // Without a parameter the sign follows the hand: -1 for right, +1 for left. An explicit +1 on a
  // right hand stays +1.
  s.grav_up_sign = sign.value_or(s.is_right ? -1.0 : 1.0);
  auto timeout = check_step_timeout(numeric_param(params, "step_timeout_s").value_or(120.0));
  if (!timeout) return make_err(imu_mount_error(0x4305, std::move(timeout).error()));
  s.step_timeout = *timeout;
  if (auto v = param(params, "thumb_pinch"); v && v->schema_id == 11)
    s.thumb_pinch = device::typed_value_as_bool(*v).value_or(false);
  // Guarantees that step_plan returns at least one step. An empty finger list alone is fine as
  // long as palm or thumb_pinch is on.
  if (s.fingers.empty() && !s.palm && !s.thumb_pinch)
    return make_err(imu_mount_error(0x4305, "nothing to calibrate: fingers empty, palm=false and thumb_pinch=false"));
  return s;
}

// More than a label: the name is the key in Results and in the quality records, and for fingers
// also the IMU topic suffix and part of the stored parameter key. Changing one changes where
// results are written.
std::string step_name(const Step& step) {
  switch (step.kind) {
    // The clamp keeps an out-of-range finger index from reading past the fifth name.
    case Step::Kind::Finger: return std::string(kFingers[std::min<std::size_t>(step.finger, 4)]);
    case Step::Kind::Palm: return "palm";
    case Step::Kind::ThumbPinch: return "thumb_pinch";
  }
  return {};
}

// The order matters: the pinch step comes last because check_thumb_pinch_ready prefers the thumb
// and palm results already solved in this run.
std::vector<Step> step_plan(const RunSettings& s) {
  std::vector<Step> plan;
  for (std::size_t f : s.fingers) plan.push_back(Step::finger_step(f));
  if (s.palm) plan.push_back(Step::palm());
  if (s.thumb_pinch) plan.push_back(Step::thumb_pinch());
  return plan;
}

// ---- quality and the final phase ---------------------------------------------------------

json::Value quality_object(const StepResult& r) {
  auto o = json::Value::object();
  auto num = [&](const char* k, double v) { o.set(k, json::Value::from_f64(v)); };
  auto count = [&](const char* k, std::uint64_t v) { o.set(k, json::Value::from_u64(v)); };
  // The type held by the variant selects the set of fields; the last branch assumes a pinch
  // result, and std::get throws if that does not hold. These names end up in the stored metadata
  // and the output, so renaming one affects whoever reads either.
  if (const auto* f = std::get_if<kc::FingerSolution>(&r)) {
    num("grav_y", f->axes.grav_y);
    o.set("grav_flip", json::Value::from_bool(f->axes.grav_flip));
    o.set("grav_weak", json::Value::from_bool(f->axes.grav_weak));
    num("sep_deg", f->axes.sep_deg);
    num("cone_flex_p90_deg", f->axes.cone_flex_p90_deg);
    num("cone_abd_p90_deg", f->axes.cone_abd_p90_deg);
    num("swept_flex_deg", f->axes.swept_flex_deg);
    num("swept_abd_deg", f->axes.swept_abd_deg);
    num("stray_max_deg", f->axes.stray_max_deg);
    num("rx_sig21", f->rx.rx_sig21);
    num("rx_res_p50_deg", f->rx.rx_res_p50_deg);
    num("rx_res_p90_deg", f->rx.rx_res_p90_deg);
    count("rx_n", f->rx.rx_n);
    count("rx_n_kept", f->rx.rx_n_kept);
    o.set("rx_collapsed_fallback", json::Value::from_bool(f->rx.rx_collapsed_fallback));
  } else if (const auto* p = std::get_if<kc::PalmPlantedResult>(&r)) {
    num("sig21", p->sig21);
    num("sig31", p->sig31);
    num("res_p50_deg", p->res_p50_deg);
    num("res_p90_deg", p->res_p90_deg);
    count("n_pairs", p->n_pairs);
    count("n_kept", p->n_kept);
    count("cons_rej", p->cons_rej);
    auto used = json::Value::array();
    for (auto u : p->used_per_finger) used.push(json::Value::from_u64(u));
    o.set("used_per_finger", std::move(used));
    num("swept_deg", p->palm_swept_deg);
  } else {
    // The JSON names differ from the solver's fields here: initial_gap_mm becomes init_mm and
    // final_gap_mm becomes best_mm, and the windows below follow the same pattern.
    const auto& t = std::get<PinchStepResult>(r).solve;
    num("init_mm", t.initial_gap_mm);
    num("best_mm", t.final_gap_mm);
    num("delta_deg", t.delta_deg);
    count("iters", t.iterations);
    num("duration_s", t.duration_s);
    num("pinch_frac", t.pinch_fraction);
    auto windows = json::Value::array();
    for (const auto& w : t.windows) {
      auto wo = json::Value::object();
      wo.set("start_s", json::Value::from_f64(w.start_s));
      wo.set("n", json::Value::from_u64(w.pinch_frames));
      wo.set("init_mm", json::Value::from_f64(w.gap_before_mm));
      wo.set("best_mm", json::Value::from_f64(w.gap_after_mm));
      windows.push(std::move(wo));
    }
    o.set("windows", std::move(windows));
  }
  return o;
}

// Maps a result to the parameters it sets. A finger gives two matrices under its own name, while
// palm and pinch use fixed keys and ignore name. The pinch result goes to
// imu_mount.thumb.r_dh_imu, the same key the thumb step writes, so when a run has both, the one
// written last stays.
std::vector<std::pair<std::string, kc::Mat3>> result_keys(const std::string& name, const StepResult& r) {
  if (const auto* f = std::get_if<kc::FingerSolution>(&r)) {
    return {{"imu_mount." + name + ".r_dh_imu", f->axes.r_dh_imu}, {"imu_mount." + name + ".r_rx_imu", f->rx.r_rx_imu}};
  }
  if (const auto* p = std::get_if<kc::PalmPlantedResult>(&r)) return {{"imu_mount.palm.b_palm_planted", p->b_palm_planted}};
  return {{"imu_mount.thumb.r_dh_imu", std::get<PinchStepResult>(r).solve.mount}};
}

namespace {
// Text for the store_keys list in the output, not a usable key: a finger's two keys are folded
// into one entry with braces. Keep it in step with result_keys.
std::string store_key_label(const std::string& name, const StepResult& r) {
  if (std::holds_alternative<kc::FingerSolution>(r)) return "imu_mount." + name + ".{r_dh_imu,r_rx_imu}";
  if (std::holds_alternative<kc::PalmPlantedResult>(r)) return "imu_mount.palm.b_palm_planted";
  return "imu_mount.thumb.r_dh_imu (pinch)";
}

params::ParamValue matrix_value(const kc::Mat3& m) {
  devices::tovi_glove::imu_mount::Matrix3 a;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = m(i, j);
  return devices::tovi_glove::imu_mount::matrix3_to_param_value(a);
}

// Puts back what the final phase changed: each key's previous value, or no value.
class KeyRestore {
 public:
  explicit KeyRestore(params::SdkParamStore& store) : store_(store) {}
  // Notes the old value before the first write to a key. A second write to the same key must not
  // save again, or restore would bring back this run's own first value; that happens when thumb
  // and thumb_pinch both write thumb.r_dh_imu.
  SdkResult<void> set(const std::string& key, const params::ParamValue& v) {
    if (std::none_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == key; }))
      saved_.emplace_back(key, store_.get(key));
    return store_.set(key, v);
  }
  // Must be called explicitly on failure, as there is no destructor that does it. A key that had
  // no value is removed instead of set. One failed set is logged and the remaining keys are still
  // handled; clearing the list makes a second call do nothing.
  void restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        if (auto r = store_.set(it->first, *it->second); !r)
          TOVI_LOG_ERROR(kImuMountTarget, "calibrate_imu_mount: could not restore {}: {}", it->first, r.error().to_string());
      } else {
        store_.remove(it->first);
      }
    }
    saved_.clear();
  }

 private:
  params::SdkParamStore& store_;
  std::vector<std::pair<std::string, std::optional<params::ParamValue>>> saved_;
};
}  // namespace

// Carries over quality entries for steps that this run did not do: after a palm-only run, the
// earlier thumb entry remains. An entry already in quality wins over the old one. Metadata that is
// absent, does not parse or has another shape is ignored, so it cannot fail the run.
void merge_previous_quality(json::Value& quality, const std::optional<std::string>& previous_meta) {
  if (!previous_meta) return;
  auto parsed = json::parse(*previous_meta);
  if (!parsed || parsed->type != json::Value::Type::Object) return;
  const auto* q = parsed->find("quality");
  if (!q || q->type != json::Value::Type::Object) return;
  for (const auto& m : q->members) {
    if (!quality.find(m.key)) quality.set(m.key, m.value);
  }
}

// Sets the matrices, then the metadata, then saves for the user, and returns the JSON summary.
// Each failing write undoes the earlier ones through KeyRestore and reports 0x4307.
SdkResult<std::string> write_results(params::SdkParamStore& store, const RunSettings& settings,
                                     const std::string& user_id, const Results& results, const FinalPhase& phase) {
  KeyRestore restore(store);
  auto run_quality = json::Value::object();
  auto meta_quality = json::Value::object();
  auto steps = json::Value::array();
  auto store_keys = json::Value::array();
  for (const auto& [name, result] : results) {
    for (const auto& [key, m] : result_keys(name, result)) {
      if (auto r = restore.set(key, matrix_value(m)); !r) {
        restore.restore();
        return make_err(execute_error_from_error(kCalibrateImuMount, 0x4307, r.error()));
      }
    }
    // Two copies on purpose: run_quality goes into the output and covers this run alone, while
    // meta_quality is merged with older entries and stored.
    run_quality.set(name, quality_object(result));
    meta_quality.set(name, quality_object(result));
    steps.push(json::Value::string(name));
    store_keys.push(json::Value::string(store_key_label(name, result)));
  }
  // Has to run before imu_mount.meta is set below, since that write replaces the text being read
  // here.
  merge_previous_quality(meta_quality, store.get_string("imu_mount.meta"));

  auto meta = json::Value::object();
  meta.set("source", json::Value::string("calibrate_imu_mount"));
  meta.set("created", json::Value::string(phase.created));
  meta.set("sdk_version", json::Value::string(phase.sdk_version));
  meta.set("sn", json::Value::string(store.device_sn()));
  auto fingers = json::Value::array();
  for (std::size_t f : settings.fingers) fingers.push(json::Value::string(std::string(kFingers[f])));
  meta.set("fingers", std::move(fingers));
  meta.set("palm", json::Value::from_bool(settings.palm));
  meta.set("thumb_pinch", json::Value::from_bool(settings.thumb_pinch));
  meta.set("rho", json::Value::from_f64(settings.rho));
  meta.set("grav_up_sign", json::Value::from_f64(settings.grav_up_sign));
  meta.set("grav_rule", json::Value::string(settings.grav_given ? "override" : settings.is_right ? "right: -1" : "left: +1"));
  meta.set("quality", std::move(meta_quality));
  if (auto r = restore.set("imu_mount.meta", params::ParamValue::text(json::to_string(meta))); !r) {
    restore.restore();
    return make_err(execute_error_from_error(kCalibrateImuMount, 0x4307, r.error()));
  }
  // Saving comes after the last key is set, so the saved state holds matrices and metadata from
  // the same run.
  if (auto r = store.save_for_user(user_id); !r) {
    restore.restore();
    return make_err(imu_mount_error(0x4307, "save params: " + r.error().to_string()));
  }
  TOVI_LOG_INFO(kImuMountTarget,
                "calibrate_imu_mount: imu_mount.* written for {} (user {}); running KF instances reload on next subscribe",
                store.device_sn(), user_id);

  auto out = json::Value::object();
  out.set("sn", json::Value::string(store.device_sn()));
  out.set("sdk_user", json::Value::string(user_id));
  out.set("created", json::Value::string(phase.created));
  out.set("steps_done", std::move(steps));
  out.set("quality", std::move(run_quality));
  out.set("store_keys", std::move(store_keys));
  return json::to_string(out);
}

}  // namespace tovi_sdk::execute::imu_mount
