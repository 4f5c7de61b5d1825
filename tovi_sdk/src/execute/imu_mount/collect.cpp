// The step collectors' decisions: rest gate, palm-down check, progress pacing, completion, and
// the thumb_pinch pairing of EMF and joint-angle frames by stamp.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "tovi_core/text.hpp"
#include "tovi_sdk/algorithms/joint_kf.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/devices/tovi_glove/imu_mount.hpp"
#include "tovi_sdk/execute/feedback.hpp"
#include "tovi_sdk/execute/imu_mount/imu_mount.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"

namespace tovi_sdk::execute::imu_mount {

using tovi_core::make_err;
using tovi_core::text::disp;
namespace fc = algorithms::finger_chain;
namespace glove = devices::tovi_glove;

namespace {
// Seconds between neighbouring IMU stamps, in either direction, beyond which the collected data is
// thrown away.
constexpr double kJumpS = 5.0;
constexpr std::size_t kRestBufferFrames = 600;
// Limit for each of the two maps that hold frames waiting for a partner with the same stamp.
constexpr std::size_t kPendingFrames = 256;
constexpr double kPalmDownLimitDeg = 60.0;
// Shared by the palm-down check, which skips poses below it, and by the pinch step, which counts
// frames at or above it as clean.
constexpr double kCleanConfidence = 0.85;
constexpr double kPinchRestS = 2.0;
// Both ticks are measured on the local clock passed in as now, not on sample stamps, so they pace
// feedback independently of the device's time.
constexpr auto kWaitTick = std::chrono::milliseconds(300);
constexpr auto kRecordTick = std::chrono::milliseconds(500);

glove::HandSide side_of(bool is_right) { return is_right ? glove::HandSide::Right : glove::HandSide::Left; }

kc::Mat3 quat_matrix(double x, double y, double z, double w) { return algorithms::joint_kf::quat_xyzw_to_matrix({x, y, z, w}); }

PinchRecord imu_record(PinchRecord::Kind kind, const kc::ImuCalibSample& s, std::uint64_t seq) {
  PinchRecord r;
  r.kind = kind;
  r.t = s.t;
  r.seq = seq;
  r.accel = s.accel;
  r.gyro = s.gyro;
  return r;
}

// Position is left out on purpose of use: the collectors here read just orientation and confidence
// from a pose.
bool finite_pose(const tovi_core::schemas::generated::emf_pose::EmfPose& p) {
  const auto& o = p.pose.orientation;
  return std::isfinite(o.x) && std::isfinite(o.y) && std::isfinite(o.z) && std::isfinite(o.w) &&
         std::isfinite(p.confidence);
}
}  // namespace

// ---- palm-down reference -----------------------------------------------------------------

std::optional<PalmDownReference> palm_down_reference(params::SdkParamStore& store, bool is_right, std::string_view finger) {
  // Without a result the check is off, and a collector built with an empty reference starts
  // recording on rest alone. Both the hand model and the finger's stored rotation are needed.
  const auto urdf = glove::hand_model::hand_urdf_text(store, side_of(is_right));
  auto chain = fc::build_finger_chain(urdf, "middle");
  if (!chain || !chain->emf_rotation) {
    TOVI_LOG_WARN(kImuMountTarget, "calibrate_imu_mount: palm-down check disabled (hand model: {})",
                  chain ? std::string("hand model has no emf_tx_base_fixed joint") : chain.error());
    return std::nullopt;
  }
  static constexpr std::array<double, 5> kZero{};
  const auto fk = fc::finger_fk_with_jacobian(*chain, kZero);
  PalmDownReference ref;
  // The down direction is the first Jacobian column of the middle finger at zero joint angles,
  // negated for the left hand, then scaled to unit length.
  const kc::Vec3 v = fk.jacobian.col(0) * (is_right ? 1.0 : -1.0);
  ref.down = v / v.norm();
  ref.base_rotation = *chain->emf_rotation;
  const auto rx = glove::imu_mount::read_imu_mount_param(store, side_of(is_right), std::string(finger) + ".r_rx_imu");
  if (!rx) {
    TOVI_LOG_WARN(kImuMountTarget, "calibrate_imu_mount: palm-down check disabled for {} (no r_rx_imu)", finger);
    return std::nullopt;
  }
  kc::Mat3 m;
  m << (*rx)[0], (*rx)[1], (*rx)[2], (*rx)[3], (*rx)[4], (*rx)[5], (*rx)[6], (*rx)[7], (*rx)[8];
  // The nine parameters fill the matrix row by row. Transposing a rotation inverts it, so
  // rx_rotation maps the opposite way from the stored matrix.
  ref.rx_rotation = m.transpose();
  return ref;
}

// Searches from the newest frame back for a clean pose of this finger, averages the rest
// acceleration and rotates it into the base frame. The result is the angle between that vector and
// the opposite of ref.down, since an accelerometer at rest reads upward: exactly opposite gives 0
// degrees, sideways gives 90. Returns nullopt if no buffered frame has a clean pose.
std::optional<double> palm_down_angle(const PalmDownReference& ref, std::size_t finger,
                                      const std::vector<kc::ImuCalibSample>& rest_imu,
                                      const std::deque<EmfPoseArray>& rest_frames) {
  for (auto it = rest_frames.rbegin(); it != rest_frames.rend(); ++it) {
    if (finger >= it->poses.size()) continue;
    const auto& p = it->poses[finger];
    if (!(p.confidence >= kCleanConfidence) || !finite_pose(p)) continue;
    kc::Vec3 a = kc::Vec3::Zero();
    for (const auto& s : rest_imu) a += s.accel;
    // The lower bound of 1 prevents zero divided by zero when the list is empty.
    a /= static_cast<double>(std::max<std::size_t>(rest_imu.size(), 1));
    const auto& o = p.pose.orientation;
    const kc::Vec3 w = (ref.base_rotation * quat_matrix(o.x, o.y, o.z, o.w) * ref.rx_rotation * a).normalized();
    // Rounding can push the dot product of two unit vectors slightly beyond 1, where acos returns
    // NaN; the clamp prevents that.
    return std::acos(std::clamp(-ref.down.dot(w), -1.0, 1.0)) * kc::kRadToDeg;
  }
  return std::nullopt;
}

// ---- IMU steps ---------------------------------------------------------------------------

ImuStepCollector::ImuStepCollector(const StepState& state, double rest_target, std::optional<PalmDownReference> reference,
                                   bool send_feedback)
    : state_(state), rest_target_(rest_target), reference_(std::move(reference)), feedback_(send_feedback) {}

ExecuteFeedback ImuStepCollector::record(std::string_view st) const {
  return imu_mount_step_feedback(state_.index, state_.total, state_.name, st);
}

void ImuStepCollector::begin(std::vector<ExecuteFeedback>& out) {
  // Set one tick into the past, so the first IMU sample can already report progress instead of
  // waiting another 300 ms.
  last_progress_ = Clock::now() - kWaitTick;
  if (feedback_) out.push_back(record("waiting_rest").with_f64("rest_elapsed", 0.0).with_f64("rest_target", rest_target_));
}

// Goes back to waiting for rest with nothing collected. previous_ is left alone because on_imu
// overwrites it right after the call, and resets_ counts how often this happened.
void ImuStepCollector::reset() {
  data_ = {};
  rest_buffer_.clear();
  still_ = {};
  recording_ = false;
  rest_run_ = false;
  ++resets_;
}

void ImuStepCollector::append_emf(const EmfPoseArray& frame) {
  const double t = static_cast<double>(frame.header.timestamp_us) * 1e-6;
  for (std::size_t i = 0; i < 5 && i < frame.poses.size(); ++i) {
    const auto& p = frame.poses[i];
    if (!finite_pose(p)) continue;
    auto& list = data_.emf[i];
    // The list is created with the first usable pose, so a finger without one keeps an empty
    // optional and not an empty list.
    if (!list) list.emplace();
    const auto& o = p.pose.orientation;
    list->push_back({{o.x, o.y, o.z, o.w}, t, static_cast<double>(p.confidence)});
  }
}

// Before recording, frames go into a bounded buffer, because the rest that is being waited for
// later becomes the start of the recording. Once recording they go straight into data_. A zero
// stamp can't be placed in time and is dropped.
void ImuStepCollector::on_emf(const EmfPoseArray& frame) {
  if (frame.header.timestamp_us == 0) return;
  if (recording_) {
    append_emf(frame);
    return;
  }
  rest_buffer_.push_back(frame);
  while (rest_buffer_.size() > kRestBufferFrames) rest_buffer_.pop_front();
}

// Drives the whole step: wait for rest, check the palm, then record until the motion is complete.
// True comes back only from the recording phase, and the caller can then collect the data with
// take().
bool ImuStepCollector::on_imu(const kc::ImuCalibSample& s, Clock::time_point now, std::vector<ExecuteFeedback>& out) {
  // Written as a negation so that a NaN stamp is rejected together with zero and negative ones.
  if (!(s.t > 0.0)) return false;
  if (previous_ && std::abs(s.t - *previous_) > kJumpS) {
    TOVI_LOG_WARN(kImuMountTarget, "calibrate_imu_mount: IMU timestamp jumped {:.1}s, step '{}' buffer reset",
                  disp(s.t - *previous_), state_.name);
    reset();
  }
  previous_ = s.t;
  const double still = device::update_rest_detector(still_, s.t, s.gyro.norm());
  if (!recording_) {
    // While waiting, data_.imu holds just the current still run, and movement empties it. The palm
    // check therefore averages still samples only.
    if (still > 0.0) {
      if (!rest_run_) {
        rest_run_ = true;
        rest_start_ = s.t;
        data_.imu.clear();
      }
      data_.imu.push_back(s);
    } else {
      rest_run_ = false;
      data_.imu.clear();
    }
    if (still >= rest_target_) {
      bool pass = true;
      // With no reference the check passes, but with a reference and no measurable angle it fails.
      if (reference_) {
        const auto angle = palm_down_angle(*reference_, state_.step.finger, data_.imu, rest_buffer_);
        pass = angle && *angle <= kPalmDownLimitDeg;
        if (!pass) {
          TOVI_LOG_WARN(kImuMountTarget, "calibrate_imu_mount: step '{}' palm not facing down ({}°), waiting again",
                        state_.name, angle ? tovi_core::text::f64_display(*angle) : std::string("None"));
          if (feedback_) {
            auto r = record("palm_not_down").with_f64("limit_deg", kPalmDownLimitDeg);
            r = angle ? std::move(r).with_f64("angle_deg", *angle)
                      : std::move(r).with_str("reason", "no clean EMF frame during rest");
            out.push_back(std::move(r));
          }
          // Clearing still_ forces a full new rest before the next check; otherwise the following
          // sample would fail and warn again at once. Unlike reset(), this path doesn't raise
          // resets_.
          data_ = {};
          rest_buffer_.clear();
          still_ = {};
          rest_run_ = false;
          return false;
        }
      }
      recording_ = true;
      // The still run belongs to the recording: rest from 10.0 s accepted at 13.0 s gives a start
      // of 10.0, so a sample at 13.5 s reports 3.5 s elapsed. The fallback to s.t covers a rest
      // target of zero met without a still run.
      recording_start_ = rest_run_ ? rest_start_ : s.t;
      // Frames stamped before the start are left behind, so EMF and IMU data cover the same span.
      // The clear() is needed because a moved-from container has no guaranteed content.
      auto buffered = std::move(rest_buffer_);
      rest_buffer_.clear();
      for (const auto& f : buffered)
        if (static_cast<double>(f.header.timestamp_us) * 1e-6 >= recording_start_) append_emf(f);
      if (feedback_) {
        out.push_back(record("recording").with_f64("elapsed", 0.0).with_u32("phases", 0).with_f64("swept_deg", 0.0)
                          .with_f64("trailing_rest_s", still));
      }
      last_progress_ = now;
    } else if (now - last_progress_ >= kWaitTick) {
      if (feedback_) out.push_back(record("waiting_rest").with_f64("rest_elapsed", still).with_f64("rest_target", rest_target_));
      last_progress_ = now;
    }
    return false;
  }
  data_.imu.push_back(s);
  // The whole IMU buffer is evaluated anew, so this runs at most every 500 ms. Samples in between
  // are stored all the same, but completion is noticed at the next evaluation.
  if (now - last_progress_ < kRecordTick) return false;
  last_progress_ = now;
  const auto progress = kc::motion_progress(data_.imu);
  const double elapsed = s.t - recording_start_;
  double swept = 0.0;
  bool done = false;
  // A palm step needs 400 degrees in total. Other steps need two phases with at least 50 degrees
  // in the second, so phases of 70 and 45 don't finish although they sum to 115. Both kinds must
  // end with 2 s of rest.
  if (state_.step.kind == Step::Kind::Palm) {
    swept = progress.total_swept_deg;
    done = swept >= 400.0 && progress.trailing_rest_s >= 2.0;
  } else {
    double sum = 0.0;
    for (double v : progress.phase_swept_deg) sum += v;
    // With 0.0 as the first argument, std::max also turns a NaN sum into 0.0.
    swept = std::max(0.0, sum);
    done = progress.phase_count >= 2 && progress.phase_swept_deg.size() >= 2 && progress.phase_swept_deg[1] >= 50.0 &&
           progress.trailing_rest_s >= 2.0;
  }
  if (feedback_) {
    out.push_back(record("recording").with_f64("elapsed", elapsed)
                      .with_u32("phases", static_cast<std::uint32_t>(progress.phase_count))
                      .with_f64("swept_deg", swept).with_f64("trailing_rest_s", progress.trailing_rest_s));
  }
  return done;
}

// Moves the data out, so a second call without new collection must not be expected to return it
// again.
kc::ImuMountStepData ImuStepCollector::take() { return std::move(data_); }

// ---- thumb_pinch -------------------------------------------------------------------------

tovi_core::Result<CalibPinchDetector, std::string> CalibPinchDetector::create(std::string_view urdf) {
  // Builds the five chains up front and returns the first failure, so a detector handed to a
  // caller has every chain in place.
  CalibPinchDetector d;
  for (std::size_t f = 0; f < 5; ++f) {
    auto c = fc::build_finger_chain(urdf, fc::kFingerNames[f]);
    if (!c) return make_err(std::move(c).error());
    d.chains_[f] = std::move(c).value();
  }
  return d;
}

std::optional<std::size_t> CalibPinchDetector::update(double t, double thumb_confidence, const fc::HandAngles& a) {
  const auto e = fc::detect_pinch(state_, t, thumb_confidence, chains_, a);
  if (!e.fired) return std::nullopt;
  return e.finger;
}

// Changes phase 0 alone, and only at a rate of 0.3 or more. During collection both the thumb and
// palm streams call this, so movement of either one is enough.
void CalibPinchDetector::note_motion(const kc::Vec3& w) {
  if (state_.phase == 0 && w.norm() >= 0.3) state_.phase = 2;
}

// Entry 0 is left out; the remaining four are reported by on_thumb as index, middle, ring and
// pinky.
std::array<std::uint32_t, 4> CalibPinchDetector::counts() const {
  return {state_.counts[1], state_.counts[2], state_.counts[3], state_.counts[4]};
}

PinchCollector::PinchCollector(const StepState& state, CalibPinchDetector detector, std::string urdf, bool send_feedback)
    : state_(state), detector_(std::move(detector)), urdf_(std::move(urdf)), feedback_(send_feedback) {}

void PinchCollector::begin(std::vector<ExecuteFeedback>& out) {
  last_progress_ = Clock::now() - kWaitTick;
  if (feedback_) {
    out.push_back(imu_mount_step_feedback(state_.index, state_.total, state_.name, "waiting_rest")
                      .with_f64("rest_elapsed", 0.0).with_f64("rest_target", kPinchRestS));
  }
}

// Leaves detector_ and seq_ untouched: on_thumb replaces the detector itself before calling this,
// and the sequence number must keep growing to order records.
void PinchCollector::reset() {
  pinches_done_ = false;
  records_.clear();
  emf_pending_.clear();
  angle_pending_.clear();
  frames_ = clean_ = 0;
  collecting_ = false;
  rest_run_ = false;
  still_ = {};
}

// The thumb stream controls the step. It detects rest, starts the collection, sends feedback and
// decides the end, while the other inputs merely add records and pinch counts.
SdkResult<bool> PinchCollector::on_thumb(const kc::ImuCalibSample& s, Clock::time_point now, std::vector<ExecuteFeedback>& out) {
  ++seq_;
  if (previous_ && std::abs(s.t - *previous_) > kJumpS) {
    TOVI_LOG_WARN(kImuMountTarget, "calibrate_imu_mount: IMU timestamp jumped {:.1}s, step 'thumb_pinch' buffer reset",
                  disp(s.t - *previous_));
    // Pinch counts and detector state belong to the time before the jump, so a new detector is
    // built from the stored model text. If that fails, the error is returned before anything is
    // reset.
    auto d = CalibPinchDetector::create(urdf_);
    if (!d) return make_err(imu_mount_error(0x4304, "hand model: " + d.error()));
    detector_ = std::move(d).value();
    reset();
  }
  previous_ = s.t;
  if (collecting_) detector_.note_motion(s.gyro);
  const double still = device::update_rest_detector(still_, s.t, s.gyro.norm());
  if (!collecting_) {
    if (still > 0.0) {
      if (!rest_run_) {
        rest_run_ = true;
        rest_start_ = s.t;
        records_.clear();
        frames_ = clean_ = 0;
      }
    } else {
      rest_run_ = false;
      records_.clear();
      frames_ = clean_ = 0;
    }
    if (still >= kPinchRestS) {
      collecting_ = true;
      // Dated back to the start of the rest, so take() keeps those records and elapsed already
      // stands near 2 s when collection begins.
      collection_start_ = rest_start_;
    } else if (now - last_progress_ >= kWaitTick) {
      last_progress_ = now;
      if (feedback_) {
        out.push_back(imu_mount_step_feedback(state_.index, state_.total, state_.name, "waiting_rest")
                          .with_f64("rest_elapsed", still).with_f64("rest_target", kPinchRestS));
      }
    }
  }
  // Stored after the clearing above, so the first sample of a rest run survives as its first
  // record.
  records_.push_back(imu_record(PinchRecord::Kind::ThumbImu, s, seq_));
  trim();
  if (!collecting_) return false;
  const double elapsed = s.t - collection_start_;
  if (now - last_progress_ >= kWaitTick) {
    last_progress_ = now;
    if (feedback_) {
      const auto c = detector_.counts();
      out.push_back(imu_mount_step_feedback(state_.index, state_.total, state_.name, "recording")
                        .with_f64("elapsed", elapsed).with_u32("pinch_target", 2).with_u32("pinch_index", c[0])
                        .with_u32("pinch_middle", c[1]).with_u32("pinch_ring", c[2]).with_u32("pinch_pinky", c[3])
                        .with_u32("frames", frames_)
                        .with_f64("clean_frac", static_cast<double>(clean_) / std::max<double>(frames_, 1.0)));
    }
  }
  // Ends 1 s after the frame that completed the pinches, or 40 s after the start even if pinches
  // are still lacking. With a start at 10.0 s and completion at 31.2 s, a sample stamped 32.2 s
  // ends the step; without completion, one at 50.0 s does.
  return (pinches_done_ && s.t >= pinches_done_t_ + 1.0) || elapsed >= 40.0;
}

void PinchCollector::on_palm(const kc::ImuCalibSample& s) {
  ++seq_;
  if (collecting_) detector_.note_motion(s.gyro);
  records_.push_back(imu_record(PinchRecord::Kind::PalmImu, s, seq_));
  trim();
}

// Pairs the thumb pose with joint angles of exactly the same microsecond stamp. Whichever half
// arrives first waits in its map, and the second one triggers matched(). Unusable frames still
// advance seq_.
void PinchCollector::on_emf(const EmfPoseArray& frame) {
  ++seq_;
  const auto stamp = frame.header.timestamp_us;
  if (stamp == 0 || frame.poses.empty() || !finite_pose(frame.poses[0])) {
    trim();
    return;
  }
  const auto& o = frame.poses[0].pose.orientation;
  EmfPending e{static_cast<double>(frame.poses[0].confidence), {o.x, o.y, o.z, o.w}};
  if (auto it = angle_pending_.find(stamp); it != angle_pending_.end()) {
    // Copied before the erase, which invalidates the iterator.
    const auto angles = it->second;
    angle_pending_.erase(it);
    matched(stamp, e, angles);
  } else {
    emf_pending_[stamp] = e;
  }
  trim();
}

// Mirror image of on_emf for the other half of the pair. A single value that isn't finite, in the
// angles or confidence of the first five fingers, discards the whole frame.
void PinchCollector::on_joint_angles(const HandJointAngles& frame) {
  ++seq_;
  const auto stamp = frame.header.timestamp_us;
  bool usable = stamp != 0 && frame.fingers.size() >= 5;
  fc::HandAngles angles{};
  for (std::size_t f = 0; usable && f < 5; ++f) {
    usable = std::isfinite(frame.fingers[f].confidence);
    for (std::size_t j = 0; j < 5; ++j) {
      usable = usable && std::isfinite(frame.fingers[f].angles[j]);
      angles[f][j] = frame.fingers[f].angles[j];
    }
  }
  if (!usable) {
    trim();
    return;
  }
  if (auto it = emf_pending_.find(stamp); it != emf_pending_.end()) {
    const auto e = it->second;
    emf_pending_.erase(it);
    matched(stamp, e, angles);
  } else {
    angle_pending_[stamp] = angles;
  }
  trim();
}

void PinchCollector::matched(std::uint64_t stamp, const EmfPending& emf, const fc::HandAngles& angles) {
  const double t = static_cast<double>(stamp) * 1e-6;
  ++frames_;
  if (emf.confidence >= kCleanConfidence) ++clean_;
  if (collecting_) {
    // update() stands left of && so that the detector sees frames after the target is met too, and
    // the counts in the feedback keep growing.
    if (detector_.update(t, emf.confidence, angles) && !pinches_done_) {
      const auto c = detector_.counts();
      // Four fingers need two pinches each: counts of 2, 2, 1, 3 are not enough. The time of
      // completion is taken from the frame's stamp, not its arrival.
      if (std::all_of(c.begin(), c.end(), [](std::uint32_t n) { return n >= 2; })) {
        pinches_done_ = true;
        pinches_done_t_ = t;
      }
    }
  }
  PinchRecord r;
  r.kind = PinchRecord::Kind::Frame;
  r.t = t;
  // The sequence number is that of the half that arrived last, since the record comes into being
  // at that moment.
  r.seq = seq_;
  r.thumb_confidence = emf.confidence;
  r.angles = angles;
  r.thumb_orientation = emf.orientation;
  records_.push_back(r);
}

// Keeps frames whose partner does not arrive from piling up. The limit applies to each map
// separately, and records_ is not limited here.
void PinchCollector::trim() {
  while (emf_pending_.size() > kPendingFrames) emf_pending_.erase(emf_pending_.begin());
  while (angle_pending_.size() > kPendingFrames) angle_pending_.erase(angle_pending_.begin());
}

// Drops records from before the collection and puts the streams in time order. A frame stamped
// 10.004 that was paired after an IMU sample at 10.010 moves ahead of it; equal stamps fall back
// to arrival order. records_ is empty afterwards.
std::vector<PinchRecord> PinchCollector::take() {
  std::vector<PinchRecord> out;
  out.reserve(records_.size());
  for (auto& r : records_)
    if (r.t >= collection_start_) out.push_back(std::move(r));
  std::stable_sort(out.begin(), out.end(), [](const PinchRecord& a, const PinchRecord& b) {
    if (a.t != b.t) return a.t < b.t;
    return a.seq < b.seq;
  });
  records_.clear();
  return out;
}

kc::PinchCalibrationInput pinch_input(const std::vector<PinchRecord>& records, const kc::Mat3& r_rx_imu,
                                      const kc::Mat3& r_dh_imu, const std::optional<kc::Mat3>& b_palm_planted,
                                      std::string urdf, bool is_right) {
  // Writes the elements out row by row, so the result doesn't depend on how the matrix type stores
  // them.
  auto flat = [](const kc::Mat3& m) {
    return std::array<double, 9>{m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)};
  };
  kc::PinchCalibrationInput in;
  in.has_planted_mount = b_palm_planted.has_value();
  if (b_palm_planted) in.planted_mount = flat(*b_palm_planted);
  in.hand_urdf = std::move(urdf);
  in.dt = 0.002;
  in.receiver_mount = flat(r_rx_imu);
  in.initial_mount = flat(r_dh_imu);
  in.right_hand = is_right;
  in.events.reserve(records.size());
  for (const auto& r : records) {
    // Frame events receive their stamp, while IMU events are built from acceleration and rate
    // alone. Their place in time thus rests on the order of records, which must be sorted as
    // take() returns them.
    switch (r.kind) {
      case PinchRecord::Kind::ThumbImu: in.events.push_back(kc::PinchEvent::thumb_imu(r.accel, r.gyro)); break;
      case PinchRecord::Kind::PalmImu: in.events.push_back(kc::PinchEvent::palm_imu(r.accel, r.gyro)); break;
      case PinchRecord::Kind::Frame: {
        kc::PinchEvent e;
        e.t = r.t;
        e.thumb_confidence = r.thumb_confidence;
        e.angles = r.angles;
        e.thumb_orientation = r.thumb_orientation;
        in.events.push_back(e);
        break;
      }
    }
  }
  return in;
}

}  // namespace tovi_sdk::execute::imu_mount
