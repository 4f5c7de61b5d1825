// The glove and tactile calibration records and their conversions.

#include "calibration_records.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "status.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/record_table.hpp"
#include "tovi_core/num.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/execute/feedback.hpp"
#include "users.hpp"

namespace tovi_sdk_c {

namespace json = tovi_core::codec::json;
using tovi_sdk::SdkError;
using tovi_sdk::records::registry::UserInfo;

// ---- the glove calibration's JSON result -------------------------------------------------

namespace {

// Decode target of the calibrate result. Handedness stays text here, so parse_calibration_summary
// can check it and turn it into a code. The zero start for poses_collected keeps the count defined
// before the reader runs.
struct RawCalibrationSummary {
  std::uint32_t poses_collected = 0;
  std::map<std::string, std::uint32_t> frames_per_pose;
  std::string handedness;
  std::string calibrated_urdf;
  UserInfo sdk_user;
};

// The pointer argument is unnamed, so just its type matters: it selects this overload for
// RawCalibrationSummary. The descriptors are function statics, built once on the first call, so
// the returned reference stays valid after it.
const tovi_core::codec::TypeDesc& tovi_type_desc(const RawCalibrationSummary*) noexcept {
  using namespace tovi_core::codec;
  // Declared ahead of the field table because the table stores its address; the record is then
  // built from the table and the type from the record, so this order has to stay.
  static const TypeDesc frames = map_of<std::uint32_t>(kU32Desc);
  // Each entry ties a JSON key to a member through its offset. A member added to the struct is not
  // decoded until it gets an entry here, with a type descriptor that matches its C++ type.
  static const FieldDesc fields[] = {
      {.name = "poses_collected", .type = &kU32Desc, .offset = offsetof(RawCalibrationSummary, poses_collected)},
      {.name = "frames_per_pose", .type = &frames, .offset = offsetof(RawCalibrationSummary, frames_per_pose)},
      {.name = "handedness", .type = &kStringDesc, .offset = offsetof(RawCalibrationSummary, handedness)},
      {.name = "calibrated_urdf", .type = &kStringDesc, .offset = offsetof(RawCalibrationSummary, calibrated_urdf)},
      {.name = "sdk_user", .type = &type_desc<UserInfo>(), .offset = offsetof(RawCalibrationSummary, sdk_user)},
  };
  // The codecs option names JSON decoding, the one direction parse_calibration_summary uses.
  static const RecordDesc record =
      record_desc<RawCalibrationSummary, "RawCalibrationSummary">(fields, {.codecs = kJsonDecode});
  static const TypeDesc type = record_type<RawCalibrationSummary, "RawCalibrationSummary">(record);
  return type;
}

}  // namespace

// Decodes in two steps: JSON into the raw record, then the raw record into the summary with a
// checked handedness. A failure in either step comes back as an internal SdkError, so no
// half-filled summary reaches the caller.
tovi_core::Result<GloveCalibrationSummary, SdkError> parse_calibration_summary(std::span<const std::uint8_t> payload) {
  RawCalibrationSummary raw;
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (auto r = json::read(tovi_core::codec::type_desc<RawCalibrationSummary>(), text, &raw); !r) {
    return tovi_core::make_err(SdkError::internal(r.error().to_string()));
  }
  GloveCalibrationSummary s;
  // The match is exact and case-sensitive: "left" and "right" pass, while "Left" or an empty text
  // ends in the error below.
  if (raw.handedness == "left") {
    s.handedness = TOVI_HANDEDNESS_LEFT;
  } else if (raw.handedness == "right") {
    s.handedness = TOVI_HANDEDNESS_RIGHT;
  } else {
    return tovi_core::make_err(SdkError::internal(
        fmt::format("calibrate returned unknown handedness {}", tovi_core::text::debug_str(raw.handedness))));
  }
  // The raw record is local and not read again, so its texts and map can be moved out instead of
  // copied.
  s.calibrated_urdf = std::move(raw.calibrated_urdf);
  s.sdk_user = std::move(raw.sdk_user);
  s.frames_per_pose = std::move(raw.frames_per_pose);
  s.poses_collected = raw.poses_collected;
  return s;
}

// Releases what the record points to, not the record itself. Pose names go before the array that
// holds their pointers.
void free_calibration_result(ToviGloveCalibrationResult* result) noexcept {
  if (result == nullptr) return;
  if (result->frames_per_pose != nullptr && result->frames_per_pose_count != 0) {
    for (std::size_t i = 0; i < result->frames_per_pose_count; ++i) free_c_string(result->frames_per_pose[i].pose_name);
    free_c_array(result->frames_per_pose);
  }
  // Clearing the pointer and the count makes a second call skip the loop, instead of walking an
  // array that is already freed.
  result->frames_per_pose = nullptr;
  result->frames_per_pose_count = 0;
  free_c_text(result->calibrated_urdf);
  free_user_info_texts(&result->sdk_user);
}

// Turns the outcome into a status and, for a summary, a C record. The result is built in a local
// and copied to out as the last step, so on any error out keeps what the caller had in it.
ToviStatus convert_calibration_result(GloveCalibrationOutcome outcome, ToviGloveCalibrationResult* out) {
  // The outcome was taken by value, so the failure text can be moved into the error report.
  if (auto* failure = std::get_if<GloveCalibrationFailure>(&outcome)) {
    return report_error(failure->status, std::move(failure->text));
  }
  const auto& s = std::get<GloveCalibrationSummary>(outcome);
  ToviGloveCalibrationResult r;
  // Zeroing comes before the guard below: on an early return the cleanup must find null pointers
  // and a zero count, not stack garbage.
  std::memset(&r, 0, sizeof r);
  // Runs the cleanup on each return path until release.r is set to null, so texts already stored
  // in r are not lost when a later conversion fails.
  struct Release {
    ToviGloveCalibrationResult* r;
    ~Release() { free_calibration_result(r); }
  } release{&r};
  auto urdf = calibration_text_to_c("calibrated_urdf", s.calibrated_urdf);
  if (!urdf) return urdf.error();
  r.calibrated_urdf = *urdf;
  if (const ToviStatus st = fill_user_info(s.sdk_user, r.sdk_user); st != TOVI_OK) return st;
  if (!s.frames_per_pose.empty()) {
    r.frames_per_pose = alloc_c_array<ToviGloveCalibrationPoseFrames>(s.frames_per_pose.size());
    for (const auto& [name, frames] : s.frames_per_pose) {
      auto pose = calibration_text_to_c("pose_name", name);
      if (!pose) return pose.error();
      // The count goes up only after the name is converted, so it equals the number of filled
      // entries and the cleanup loop does not read a slot that was not written.
      r.frames_per_pose[r.frames_per_pose_count++] = ToviGloveCalibrationPoseFrames{*pose, frames};
    }
  }
  r.poses_collected = s.poses_collected;
  r.handedness = s.handedness;
  *out = r;
  // The caller now owns the blocks. Without this line the guard would free them on return and
  // leave out with dangling pointers.
  release.r = nullptr;
  return TOVI_OK;
}

// ---- the glove calibration's progress record ---------------------------------------------

namespace {

// Frees a text the record owns; the record's fields are const for the host only.
void free_owned(const char* p) noexcept { free_c_string(const_cast<char*>(p)); }

// An absent state and an unrecognised one give the same UNKNOWN code, so a new state name does not
// make the whole record fail.
std::uint8_t calibration_state_code(const std::optional<std::string>& state) noexcept {
  if (!state) return TOVI_GLOVE_CALIBRATION_STATE_UNKNOWN;
  if (*state == "waiting_movement") return TOVI_GLOVE_CALIBRATION_STATE_WAITING_MOVEMENT;
  if (*state == "waiting_stable") return TOVI_GLOVE_CALIBRATION_STATE_WAITING_STABLE;
  if (*state == "collecting") return TOVI_GLOVE_CALIBRATION_STATE_COLLECTING;
  if (*state == "done") return TOVI_GLOVE_CALIBRATION_STATE_DONE;
  return TOVI_GLOVE_CALIBRATION_STATE_UNKNOWN;
}

// Splits an optional into a flag and a value. A step index of 3 gives has 1 and value 3; an absent
// one gives has 0 and value 0. A host must read the flag to tell a real zero from a missing value.
template <class T, class Out>
void put(std::uint8_t& has, Out& value, const std::optional<T>& v) {
  has = v ? 1 : 0;
  value = v ? static_cast<Out>(*v) : Out{};
}

}  // namespace

// Starts with null pointers and zero counts, so the destructor does not meet stray pointers when
// building stops early.
CalibrationProgressRecord::CalibrationProgressRecord() noexcept { std::memset(&record, 0, sizeof record); }

// Frees the texts one by one. The metric and hint arrays are storage of the two vectors, which
// release it themselves, so record.metrics and record.hints must not be freed here.
CalibrationProgressRecord::~CalibrationProgressRecord() {
  free_owned(record.step_name);
  for (const auto& m : metrics_) {
    free_owned(m.label);
    free_owned(m.finger);
    free_owned(m.finger_b);
    free_owned(m.unit);
    free_owned(m.hint);
  }
  for (const char* h : hints_) free_owned(h);
}

// The record is built on the heap and returned by unique_ptr, so a returned error destroys it
// together with the texts made so far. The pointers inside it stay valid while the object lives
// and its vectors are not changed.
CResult<std::unique_ptr<CalibrationProgressRecord>> build_calibration_progress(
    const tovi_sdk::device::ExecuteFeedback& feedback) {
  const auto p = tovi_sdk::execute::parse_calibrate_progress(feedback);
  auto out = std::make_unique<CalibrationProgressRecord>();
  auto& r = out->record;
  put(r.has_step_index, r.step_index, p.step_index);
  put(r.has_step_total, r.step_total, p.step_total);
  r.state = calibration_state_code(p.state);
  r.progress = static_cast<double>(p.progress);
  put(r.has_hold_elapsed, r.hold_elapsed, p.hold_elapsed);
  put(r.has_hold_target, r.hold_target, p.hold_target);
  put(r.has_collect_elapsed, r.collect_elapsed, p.collect_elapsed);
  put(r.has_collect_target, r.collect_target, p.collect_target);
  put(r.has_frames_collected, r.frames_collected, p.frames_collected);
  put(r.has_variance_ok, r.variance_ok, p.variance_ok);
  put(r.has_constraints_ok, r.constraints_ok, p.constraints_ok);
  put(r.has_variance, r.variance, p.variance);
  put(r.has_variance_target, r.variance_target, p.variance_target);

  // Texts in a fixed order; the first that cannot be converted ends the building (the
  // record's destructor releases what was made).
  const auto text = [](const char* field, const std::optional<std::string>& v, const char*& slot) -> ToviStatus {
    // The slot is written only on success, so after a failure it still holds null from the
    // zeroing.
    auto c = calibration_opt_text_to_c(field, v);
    if (!c) return c.error();
    slot = *c;
    return TOVI_OK;
  };
  r.has_step_name = p.step_name ? 1 : 0;
  if (const ToviStatus s = text("step_name", p.step_name, r.step_name); s != TOVI_OK) return tovi_core::make_err(s);
  out->metrics_.reserve(p.parsed_hints.size());
  for (const auto& h : p.parsed_hints) {
    ToviGloveCalibrationMetric m;
    // The text pointers must be null before the entry joins metrics_, because the destructor
    // passes each of them to free_owned.
    std::memset(&m, 0, sizeof m);
    m.has_label = h.has_label, m.has_finger = h.has_finger, m.has_finger_b = h.has_finger_b;
    m.has_value = h.has_value, m.has_min = h.has_min, m.has_max = h.has_max, m.has_error = h.has_error;
    m.has_unit = h.has_unit, m.has_hint = h.has_hint;
    // Missing numbers become 0; the has flags copied above tell them apart from a measured 0.
    m.value = h.value.value_or(0), m.min = h.min.value_or(0), m.max = h.max.value_or(0), m.error = h.error.value_or(0);
    // The entry is added before its texts are converted. Each text is then written straight into
    // the vector's entry, where the destructor finds it if the next conversion fails.
    out->metrics_.push_back(m);
    auto& slot = out->metrics_.back();
    for (const auto& [field, value, dst] :
         {std::tuple{"label", &h.label, &slot.label}, std::tuple{"finger", &h.finger, &slot.finger},
          std::tuple{"finger_b", &h.finger_b, &slot.finger_b}, std::tuple{"unit", &h.unit, &slot.unit},
          std::tuple{"hint", &h.hint, &slot.hint}}) {
      if (const ToviStatus s = text(field, *value, *dst); s != TOVI_OK) return tovi_core::make_err(s);
    }
  }
  // With the room reserved, push_back below does not allocate and so cannot throw while the new
  // hint text has no owner yet.
  out->hints_.reserve(p.active_hints.size());
  for (const auto& h : p.active_hints) {
    auto c = calibration_text_to_c("hint", h);
    if (!c) return tovi_core::make_err(c.error());
    out->hints_.push_back(*c);
  }
  // The pointers are taken after both vectors are filled, since growth could move their storage.
  // An empty list is shown to the host as null with count 0.
  r.metrics = out->metrics_.empty() ? nullptr : out->metrics_.data();
  r.metrics_count = out->metrics_.size();
  r.hints = out->hints_.empty() ? nullptr : out->hints_.data();
  r.hints_count = out->hints_.size();
  return out;
}

// ---- the tactile calibration's JSON result -------------------------------------------------

namespace {

constexpr std::string_view kTactileExport = "tovi_glove_calibrate_tactile_blocking";

// JSON numbers as serde reads them: an integer text without sign that fits 64 bits is an
// unsigned integer; any number is a double.
std::optional<std::uint64_t> as_u64(const json::Value* v) {
  if (v == nullptr || v->type != json::Value::Type::Number) return std::nullopt;
  const std::string& t = v->text;
  // Digits only: "12" passes, while "-1", "1.0" and "1e3" are refused even where their value is
  // whole.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Catches values past 64 bits: "18446744073709551615" is accepted, one more gives
  // result_out_of_range and no value.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

// Gives no value for a missing key or a non-number. The result may be infinite for a huge number,
// so callers that need a finite value must check it, as float_field does.
std::optional<double> as_f64(const json::Value* v) {
  if (v == nullptr || v->type != json::Value::Type::Number) return std::nullopt;
  double out = 0;
  const std::string& t = v->text;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double rounds to zero, too large to infinity, as a JSON reader gives them.
    const bool negative = t.front() == '-';
    // from_chars reports too small and too large with the same code, so the text has to decide.
    // "1e-400" has a minus after the e and becomes 0; "-1e400" has none and becomes minus
    // infinity. Without an exponent, a text starting with "0." after any sign and holding a
    // nonzero digit counts as tiny.
    const auto e = t.find_first_of("eE");
    const bool tiny = e != std::string::npos ? t.compare(e + 1, 1, "-") == 0 : t.find_first_not_of("-0.") != std::string::npos &&
                                                                                  t.compare(negative ? 1 : 0, 2, "0.") == 0;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc()) return std::nullopt;
  return out;
}

// Reports a protocol error prefixed with the export's name and hands the status back, so a check
// can report and return in one statement.
ToviStatus tactile_fail(std::string_view reason) {
  return report_error(TOVI_ERR_PROTOCOL, fmt::format("{}: {}", kTactileExport, reason));
}

// Releases the pairs' names until the summary owns them.
struct PoseFrames {
  // Holds copies of the names with counts already checked to fit 32 bits, in the order the JSON
  // members were walked.
  std::vector<std::pair<std::string, std::uint32_t>> pairs;
};

}  // namespace

// Counterpart of free_calibration_result for the tactile summary: names first, then their array,
// then the fields are cleared so that a repeated call skips the loop.
void free_tactile_summary(ToviTactileCalibrationSummary* summary) noexcept {
  if (summary == nullptr) return;
  if (summary->frames_per_pose != nullptr && summary->frames_per_pose_len != 0) {
    for (std::uint64_t i = 0; i < summary->frames_per_pose_len; ++i) free_c_string(summary->frames_per_pose[i].pose);
    free_c_array(summary->frames_per_pose);
  }
  summary->frames_per_pose = nullptr;
  summary->frames_per_pose_len = 0;
  free_c_text(summary->model_dir);
}

// Checks every field before making the first C allocation, so the many error returns in the first
// part have nothing to release. As in convert_calibration_result, out is written only on success.
ToviStatus read_tactile_summary(std::span<const std::uint8_t> payload, ToviTactileCalibrationSummary* out) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  auto parsed = json::parse(text);
  if (!parsed) return tactile_fail(fmt::format("invalid result JSON: {}", parsed.error().to_string()));
  // root and the pointers that field returns refer into parsed, so parsed must stay alive and
  // unchanged to the end of the function.
  const json::Value& root = *parsed;
  const auto field = [&](std::string_view key) { return root.find(key); };

  ToviTactileCalibrationSummary s;
  std::memset(&s, 0, sizeof s);
  const auto unsigned_field = [&](std::string_view key) -> CResult<std::uint64_t> {
    auto v = as_u64(field(key));
    if (!v) return tovi_core::make_err(tactile_fail(fmt::format("summary field '{}' missing or not an unsigned integer", key)));
    return *v;
  };
  const auto float_field = [&](std::string_view key) -> CResult<float> {
    auto v = as_f64(field(key));
    if (!v) return tovi_core::make_err(tactile_fail(fmt::format("summary field '{}' missing or not a number", key)));
    // The range is checked in double, before narrowing: 1e39 is finite as a double but above the
    // float limit of about 3.4e38. The isfinite test catches the infinity as_f64 gives for a text
    // such as "1e400".
    if (!std::isfinite(*v) || std::fabs(*v) > static_cast<double>(std::numeric_limits<float>::max())) {
      return tovi_core::make_err(tactile_fail(fmt::format("summary field '{}' is not a finite float", key)));
    }
    return tovi_core::num::f64_to_f32(*v);
  };

  auto poses = unsigned_field("poses_collected");
  if (!poses) return poses.error();
  s.poses_collected = *poses;
  auto epochs = unsigned_field("epochs");
  if (!epochs) return epochs.error();
  // Checked before the cast, which would otherwise wrap: 4294967296 would turn into 0 epochs.
  if (*epochs > std::numeric_limits<std::uint32_t>::max()) return tactile_fail("summary field 'epochs' exceeds uint32_t");
  s.epochs = static_cast<std::uint32_t>(*epochs);
  auto loss = float_field("best_val_loss");
  if (!loss) return loss.error();
  s.best_val_loss = *loss;
  auto alive = unsigned_field("alive_taxels");
  if (!alive) return alive.error();
  s.alive_taxels = *alive;
  auto dead = float_field("dead_pct");
  if (!dead) return dead.error();
  // Both ends are allowed, so 0 and 100 pass. Written as a negated range, the test would also
  // refuse a NaN.
  if (!(*dead >= 0.0f && *dead <= 100.0f)) return tactile_fail("summary field 'dead_pct' must be in 0..=100");
  s.dead_pct = *dead;
  const json::Value* installed = field("installed");
  if (installed == nullptr || installed->type != json::Value::Type::Bool) {
    return tactile_fail("summary field 'installed' missing or not a boolean");
  }
  s.installed = installed->boolean ? 1 : 0;
  // This field is optional: absent or JSON null leaves the flag and the value at 0. Present with
  // any other type it is an error, not a missing value.
  if (const json::Value* verified = field("verified_alive_taxels"); verified != nullptr && !verified->is_null()) {
    auto v = as_u64(verified);
    if (!v) return tactile_fail("summary field 'verified_alive_taxels' is not an unsigned integer");
    s.has_verified_alive_taxels = 1;
    s.verified_alive_taxels = *v;
  }
  // The object is required but may be empty; the summary then keeps a null array and length 0.
  const json::Value* frames = field("frames_per_pose");
  if (frames == nullptr || frames->type != json::Value::Type::Object) {
    return tactile_fail("summary field 'frames_per_pose' missing or not an object");
  }
  PoseFrames pairs;
  for (const auto& m : frames->members) {  // ascending byte order of the names
    auto v = as_u64(&m.value);
    if (!v) return tactile_fail(fmt::format("frames_per_pose['{}'] is not an unsigned integer", m.key));
    if (*v > std::numeric_limits<std::uint32_t>::max()) {
      return tactile_fail(fmt::format("frames_per_pose['{}'] exceeds uint32_t", m.key));
    }
    pairs.pairs.emplace_back(m.key, static_cast<std::uint32_t>(*v));
  }
  // Only allocations from here on: the summary owns each block as soon as it is made.
  struct Release {
    ToviTactileCalibrationSummary* s;
    ~Release() { free_tactile_summary(s); }
  } release{&s};
  // A missing directory or one that is not a string is no error; model_dir stays null.
  if (const json::Value* dir = field("model_dir"); dir != nullptr && dir->type == json::Value::Type::String) {
    s.model_dir = string_into_c_string(dir->text);
  }
  if (!pairs.pairs.empty()) {
    s.frames_per_pose = alloc_c_array<ToviTactilePoseFrames>(pairs.pairs.size());
    for (const auto& [name, n] : pairs.pairs) {
      // The right side of the assignment is evaluated first, so the length goes up after the name
      // exists and covers filled entries only.
      s.frames_per_pose[s.frames_per_pose_len++] = ToviTactilePoseFrames{string_into_c_string(name), n};
    }
  }
  *out = s;
  // Ends the guard's ownership: free_tactile_summary returns at once on null, and the blocks now
  // belong to the caller through out.
  release.s = nullptr;
  return TOVI_OK;
}

// ---- the tactile progress record and pose review -------------------------------------------

namespace {

// The code is the position in kStates: "collect" is 0, "train" is 3, "done" is 6. Reordering or
// inserting names would change the numbers a host sees. An absent or unknown state gives 255.
std::int32_t tactile_state_code(const std::optional<std::string>& state) noexcept {
  static constexpr std::string_view kStates[] = {"collect", "pose_ok", "check", "train", "install", "verify", "done"};
  if (!state) return 255;
  for (std::size_t i = 0; i < std::size(kStates); ++i) {
    if (*state == kStates[i]) return static_cast<std::int32_t>(i);
  }
  return 255;
}

// A text that a C string can carry, or none.
std::optional<std::string> c_safe(std::optional<std::string> s) {
  // A C reader would stop at the first NUL and see a cut text, so such a text is dropped whole.
  if (s && s->find('\0') != std::string::npos) return std::nullopt;
  return s;
}

// Borrows the characters without copying; the pointer holds only while that optional exists and is
// not modified.
const char* c_ptr(const std::optional<std::string>& s) noexcept { return s ? s->c_str() : nullptr; }

}  // namespace

// The two texts are stored in members first, because the record's pointers borrow from them. A
// state text with a NUL is dropped before it is coded, so it reads as 255 with a null text.
// Missing numbers become 0, with no flag to tell them from a sent 0.
TactileProgressRecord::TactileProgressRecord(const tovi_sdk::device::ExecuteFeedback& f)
    : state_(c_safe(f.get_str("state"))), step_name_(c_safe(f.get_str("step_name"))) {
  std::memset(&record, 0, sizeof record);
  record.state = tactile_state_code(state_);
  record.state_text = c_ptr(state_);
  record.step_index = f.get_u32("step_index").value_or(0);
  record.step_total = f.get_u32("step_total").value_or(0);
  record.step_name = c_ptr(step_name_);
  record.collect_elapsed = f.get_f32("collect_elapsed").value_or(0.0f);
  record.collect_target = f.get_f32("collect_target").value_or(0.0f);
  record.frames_collected = f.get_u32("frames_collected").value_or(0);
  record.epoch = f.get_u32("epoch").value_or(0);
  record.epoch_total = f.get_u32("epoch_total").value_or(0);
  record.best_val = f.get_f32("best_val").value_or(0.0f);
}

TactilePoseReview::TactilePoseReview(std::string_view kind, std::string_view payload) {
  std::memset(&record, 0, sizeof record);
  // Codes the kind as 0 for "pose_ready", 1 for "pose_review" and 255 for anything else.
  record.kind = kind == "pose_ready" ? 0 : kind == "pose_review" ? 1 : 255;
  auto parsed = json::parse(payload);
  const json::Value empty = json::Value::object();
  // Invalid JSON or a root that is not an object is replaced by an empty object, so every lookup
  // below misses and the fields keep their zeros and nulls; the constructor reports no parse
  // error.
  const json::Value& root = parsed && parsed->type == json::Value::Type::Object ? *parsed : empty;
  const auto low32 = [&](std::string_view key) {
    // Keeps the low 32 bits rather than refusing a large value: 4294967297 becomes 1. A missing
    // key or a value as_u64 refuses becomes 0.
    return static_cast<std::uint32_t>(as_u64(root.find(key)).value_or(0) & 0xFFFFFFFFu);
  };
  record.step_index = low32("step_index");
  record.step_total = low32("step_total");
  record.paired_frames = low32("paired_frames");
  if (const json::Value* name = root.find("step_name"); name != nullptr && name->type == json::Value::Type::String) {
    step_name_ = c_safe(name->text);
  }
  record.step_name = c_ptr(step_name_);
  if (auto secs = as_f64(root.find("seconds_per_pose"))) record.seconds_per_pose = tovi_core::num::f64_to_f32(*secs);
  if (const json::Value* w = root.find("warnings"); w != nullptr && w->type == json::Value::Type::Array) {
    for (const auto& item : w->items) {
      // Unusable entries are skipped one at a time, so warnings_len can be smaller than the array
      // in the payload.
      if (item.type == json::Value::Type::String && item.text.find('\0') == std::string::npos) warnings_.push_back(item.text);
    }
  }
  // Runs as its own loop once warnings_ is complete: growing that vector can move its strings, and
  // a short string may keep its characters inside the object, which would leave earlier pointers
  // dangling.
  for (const auto& w : warnings_) warning_ptrs_.push_back(w.c_str());
  record.warnings = warning_ptrs_.empty() ? nullptr : warning_ptrs_.data();
  record.warnings_len = warning_ptrs_.size();
}

// Rounds to whole nanoseconds: 1.5 seconds gives 1500000000. There are two upper limits: 2^64
// seconds or more gives no value, while smaller inputs that are too long for the clock are cut to
// Duration::max().
std::optional<std::chrono::steady_clock::duration> duration_from_seconds(double seconds) noexcept {
  using Duration = std::chrono::steady_clock::duration;
  if (seconds >= 18446744073709551616.0) return std::nullopt;
  const double ns = std::nearbyint(seconds * 1e9);
  // Tested before the integer cast, which is undefined for a double out of range. With a 64-bit
  // count the limit is about 9.22e18, so 1e10 seconds, or 1e19 nanoseconds, gives the maximum.
  if (ns >= static_cast<double>(std::numeric_limits<Duration::rep>::max())) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

// Any answer other than 0 or 1, negative ones included, aborts, so an unexpected host value does
// not continue the calibration.
tovi_sdk::device::PoseReviewDecision pose_review_decision(std::int32_t answer) noexcept {
  using tovi_sdk::device::PoseReviewDecision;
  if (answer == 0) return PoseReviewDecision::Continue;
  if (answer == 1) return PoseReviewDecision::Retry;
  return PoseReviewDecision::Abort;
}

}  // namespace tovi_sdk_c
