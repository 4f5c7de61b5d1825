/*
 * Records tactile frames paired with joint angles into calibration bags, checks a run directory of
 * bags, and trains a contact model from them. While recording, the calling thread keeps time and
 * reports progress, and two tasks on a private runtime share one RecordingState: one keeps the
 * newest pose, the other joins tactile frames to it. A stop flag ends both, and their lists are
 * taken over only after both are joined. A bag is written only if the full duration passed and
 * enough pairs were kept. Checking collects the problems of all bags in a report, whereas training
 * ends at the first unreadable bag.
 */
#include "tovi_sdk/execute/tactile/collect.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_core/rt/runtime.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/rt/time.hpp"
#include "tovi_core/schemas/generated/hand_joint_angles.hpp"
#include "tovi_core/schemas/generated/tactile_frame.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/tactile_contact.hpp"
#include "tovi_sdk/subscription/device_subscribe.hpp"
#include "tovi_sdk/users/layout.hpp"

namespace tovi_sdk::execute::tactile {

namespace tc = tovi_tactile_calibrator;
using tovi_core::make_err;
using tovi_core::schemas::generated::hand_joint_angles::HandJointAngles;
using tovi_core::schemas::generated::tactile_frame::TactileFrame;

namespace {

constexpr std::string_view kTarget = "tovi_sdk::tactile::collect";
// Bounds how late the recording loop notices the end of the duration, a cancellation or a failed
// stream: about 200 ms.
constexpr auto kLoopPeriod = std::chrono::milliseconds(200);
constexpr auto kStopPoll = std::chrono::milliseconds(50);
// A pressure range below this counts as no signal. Recording and checking share it, so both judge
// the same data alike.
constexpr double kFlatSignal = 1e-6;
// A joint counts as moved when its range over a recording exceeds this, in the unit of the qpos
// values.
constexpr double kJointMotion = 1e-4;

SdkError collect_error(std::string_view text) { return SdkError::internal(fmt::format("tactile collect: {}", text)); }

// Shared by the recording loop and the two subscriber tasks of one call; no code holds two of
// these locks at once.
struct RecordingState {
  // Raised by a cancellation, by fail() and at the normal end of a recording, so the flag alone
  // does not tell why the tasks stopped.
  std::atomic<bool> stop{false};
  std::mutex pose_mu;
  // The newest usable pose and its timestamp in microseconds, empty until one arrives. Both are
  // replaced under one lock, so a tactile frame cannot see new joints with an old time.
  std::optional<std::pair<std::array<double, 20>, std::int64_t>> pose;
  // The rx counters include frames that are dropped later. The drop counters cover three reasons;
  // frames refused for their order or for the size limit are in none of them.
  std::atomic<std::uint64_t> tactile_rx{0}, pose_rx{0}, drop_no_pose{0}, drop_stale{0}, drop_dim{0};
  // Timestamp in microseconds of the first recorded tactile frame, the zero point of the bag's
  // time axis; negative means nothing is recorded yet.
  std::atomic<std::int64_t> start_t{-1};
  std::atomic<bool> size_limited{false};
  std::uint64_t max_frames = 0;  // set before the tasks start
  std::uint64_t tolerance_us = kPairingToleranceUs;
  std::mutex error_mu;
  std::optional<std::string> error;
  std::mutex t_mu, q_mu, p_mu;
  // Parallel with pressure: frame k owns timestamps[k], the QPOS_DIM values from qpos[k *
  // QPOS_DIM] and the TAXEL_COUNT values from pressure[k * TAXEL_COUNT].
  std::vector<double> timestamps, qpos;
  std::vector<float> pressure;

  // Counts by timestamps, the list that is appended first, so during a recording qpos and pressure
  // may be one frame behind this number.
  std::size_t paired() {
    std::lock_guard lk(t_mu);
    return timestamps.size();
  }
  // Ends the recording with a reason. collect_tactile_bag looks at the text before it looks at the
  // stop flag, so a stream failure is reported as such and not as a cancellation. If both streams
  // fail, the later text replaces the earlier one.
  void fail(std::string text) {
    TOVI_LOG_WARN(kTarget, "collect: {}", text);
    {
      std::lock_guard lk(error_mu);
      error = std::move(text);
    }
    stop.store(true);
  }
};

// Finishes once stop is raised, at most about one kStopPoll late. Raced against recv(), it lets a
// task leave even when its stream is silent.
tovi_core::rt::Task<void> collect_stop_watch(std::shared_ptr<RecordingState> st) {
  while (!st->stop.load()) co_await tovi_core::rt::sleep(kStopPoll);
}

template <class T>
using Sub = subscription::Subscription<T>;

// Keeps only the newest pose, not a history, so a tactile frame is compared with the last pose
// handled before it and not with the nearest one in time.
tovi_core::rt::Task<void> collect_pose_task(Sub<HandJointAngles> sub, std::shared_ptr<RecordingState> st) {
  for (;;) {
    auto r = co_await tovi_core::rt::select(collect_stop_watch(st), sub.recv());
    // Index 0 is the stop watcher and index 1 the received message.
    if (r.index() == 0) break;
    auto msg = std::move(std::get<1>(r));
    if (!msg) {
      st->fail(fmt::format("pose stream ended after {} frame(s): {}", st->pose_rx.load(), msg.error().to_string()));
      break;
    }
    if (st->pose_rx.fetch_add(1) == 0) TOVI_LOG_INFO(kTarget, "collect: first pose frame received");
    // A message that yields no joint vector still counts in pose_rx but leaves the previous pose
    // in place; the time tolerance decides how long that pose stays usable.
    if (auto q = devices::tovi_glove::handlers::qpos_from_joint_angles(*msg)) {
      std::lock_guard lk(st->pose_mu);
      st->pose = std::make_pair(*q, static_cast<std::int64_t>(msg->header.timestamp_us));
    }
  }
  TOVI_LOG_INFO(kTarget, "collect: pose task exit rx={}", st->pose_rx.load());
}

// Passes each frame through a fixed series of checks: size, presence of a pose, age of the pose,
// order, then bag capacity. A frame is counted under the first check it fails, so changing the
// order changes what the drop counters mean.
tovi_core::rt::Task<void> collect_tactile_task(Sub<TactileFrame> sub, std::shared_ptr<RecordingState> st) {
  bool dim_logged = false, order_logged = false, limit_logged = false;
  // Starts at the lowest value so that the first frame passes the order check whatever its
  // timestamp. It advances only for recorded frames, so dropped ones do not affect the comparison.
  std::int64_t last_t = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    auto r = co_await tovi_core::rt::select(collect_stop_watch(st), sub.recv());
    if (r.index() == 0) break;
    auto frame = std::move(std::get<1>(r));
    if (!frame) {
      st->fail(fmt::format("tactile stream ended after {} frame(s): {}", st->tactile_rx.load(), frame.error().to_string()));
      break;
    }
    if (st->tactile_rx.fetch_add(1) == 0) TOVI_LOG_INFO(kTarget, "collect: first tactile frame received");
    const auto t = static_cast<std::int64_t>(frame->header.timestamp_us);
    // Must come before any use of the data: every recorded frame has to add exactly TAXEL_COUNT
    // values, or all later rows of the flat pressure list would shift.
    if (frame->data.size() != tc::TAXEL_COUNT) {
      st->drop_dim.fetch_add(1);
      if (!dim_logged) {
        dim_logged = true;
        TOVI_LOG_ERROR(kTarget,
                       "collect: tactile frame len {} != expected {} (24x31) \u2014 incompatible device/recording (legacy "
                       "768?); rejecting all such frames",
                       frame->data.size(), tc::TAXEL_COUNT);
      }
      continue;
    }
    // Copied out so that the lock is not held during the checks and the appends below.
    std::optional<std::pair<std::array<double, 20>, std::int64_t>> pose;
    {
      std::lock_guard lk(st->pose_mu);
      pose = st->pose;
    }
    if (!pose) {
      st->drop_no_pose.fetch_add(1);
      continue;
    }
    const std::int64_t pt = pose->second;
    // Absolute distance in microseconds, with tactile 1,000,000 and pose 980,000 giving 20,000.
    // Subtracting as unsigned, larger minus smaller, cannot overflow as a signed difference could.
    const std::uint64_t gap = t >= pt ? static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(pt)
                                      : static_cast<std::uint64_t>(pt) - static_cast<std::uint64_t>(t);
    // A pose stamped 0 is treated as stale whatever the gap, so it is never paired.
    if (pt == 0 || gap > st->tolerance_us) {
      st->drop_stale.fetch_add(1);
      continue;
    }
    // Equal timestamps are refused too, which keeps the recorded times strictly increasing.
    if (t <= last_t) {
      if (!order_logged) {
        order_logged = true;
        TOVI_LOG_WARN(kTarget,
                      "collect: dropping non-monotonic tactile timestamp {} <= {} (duplicate or reversed); further such "
                      "drops silenced",
                      t, last_t);
      }
      continue;
    }
    // With max_frames 0 this refuses every frame that gets here. The task goes on receiving, so
    // the recording still runs for its full duration.
    if (st->paired() >= st->max_frames) {
      // One more frame and the bag reader would refuse the whole recording.
      st->size_limited.store(true);
      if (!limit_logged) {
        limit_logged = true;
        TOVI_LOG_WARN(kTarget,
                      "collect: bag size limit reached after {} paired frames ({} bytes per frame); further tactile "
                      "frames are not paired",
                      st->max_frames, kBagBytesPerFrame);
      }
      continue;
    }
    last_t = t;
    std::int64_t start = st->start_t.load();
    if (start < 0) {
      st->start_t.store(t);
      start = t;
    }
    // A negative reading becomes NaN, which marks the taxel as having no value: pressure_range
    // skips it and validate_frames lets it pass.
    for (float& v : frame->data) {
      if (v < 0.0f) v = std::numeric_limits<float>::quiet_NaN();
    }
    // Microseconds to seconds since the first recorded frame: start 5,000,000 and t 5,250,000 give
    // 0.25.
    const double rel = static_cast<double>(t - start) * 1e-6;
    // The cap counts frames, so each list scales it by its row width: one timestamp, QPOS_DIM
    // joints, TAXEL_COUNT pressures.
    const auto cap = static_cast<std::size_t>(st->max_frames);
    {
      std::lock_guard lk(st->t_mu);
      append_capped(st->timestamps, std::span<const double>(&rel, 1), cap);
    }
    {
      std::lock_guard lk(st->q_mu);
      append_capped(st->qpos, std::span<const double>(pose->first), cap * tc::QPOS_DIM);
    }
    {
      std::lock_guard lk(st->p_mu);
      append_capped(st->pressure, std::span<const float>(frame->data), cap * tc::TAXEL_COUNT);
    }
  }
  TOVI_LOG_INFO(kTarget, "collect: tactile task exit rx={}", st->tactile_rx.load());
}

std::string utc_now_iso() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  (void)tovi_core::platform::utc_time(now, tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions; tm_mon 0 prints as 01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// The finite pressure range; none without a finite value.
std::optional<float> pressure_range(std::span<const float> p) {
  // The inverted infinities let the first finite value set both bounds. For NaN, 0.5 and 2.0 the
  // result is 1.5; a single finite value gives 0.
  float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (float v : p) {
    if (!std::isfinite(v)) continue;
    any = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (!any) return std::nullopt;
  return hi - lo;
}

// Returns the first problem found, or nothing if the lists are usable. Indices in the joint and
// pressure texts run over the flat lists: taxel index 1500 with 744 taxels per frame is taxel 12
// of frame 2.
std::optional<std::string> validate_frames(const std::vector<double>& ts, const std::vector<double>& q,
                                           const std::vector<float>& p) {
  for (std::size_t i = 0; i < ts.size(); ++i) {
    if (!std::isfinite(ts[i])) return fmt::format("non-finite timestamp at frame {}", i);
  }
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (!std::isfinite(q[i])) return fmt::format("non-finite joint value at qpos index {}", i);
  }
  for (std::size_t i = 0; i < p.size(); ++i) {
    // Tests for infinity only, because NaN is a legal pressure here and stands for a reading
    // without a value.
    if (std::isinf(p[i])) return fmt::format("infinite pressure at taxel index {}", i);
  }
  return std::nullopt;
}

std::string file_name_text(const fs::path& p) {
  auto n = p.filename().string();
  return n.empty() ? "<bag>" : n;
}

}  // namespace

// Finds how many frames fit into bag_bytes by encoding a bag without frames to measure the fixed
// part. The pose and hand_side must be those of the real bag, since their lengths count.
std::uint64_t max_bag_frames(std::string_view pose, std::string_view hand_side, std::uint64_t bag_bytes) {
  tc::CalibrationBag empty;
  empty.pose = std::string(pose);
  empty.hand_side = std::string(hand_side);
  // Has the same length as the text from utc_now_iso, so the measured size matches a real header.
  empty.recorded_at = "0000-00-00T00:00:00Z";
  // The three list lengths and the frame count grow to at most five bytes each.
  const std::uint64_t overhead = tc::encode_bag(empty).size() + 16;
  // The comparison guards the unsigned subtraction, which would wrap to a huge frame count for a
  // limit smaller than the overhead.
  return bag_bytes > overhead ? (bag_bytes - overhead) / kBagBytesPerFrame : 0;
}

// Replaces each byte that is not an ASCII letter or digit, so step 2 with "Open hand" gives
// step2_Open_hand.bag. A multi-byte UTF-8 character turns into several underscores. The same step
// and pose always give the same name, so a repeated recording targets the same path.
std::string bag_file_name(std::uint64_t step, std::string_view pose) {
  std::string safe(pose);
  for (char& c : safe) {
    const auto u = static_cast<unsigned char>(c);
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) c = '_';
  }
  return fmt::format("step{}_{}.bag", step, safe);
}

SdkResult<fs::path> tactile_run_dir(std::string_view user_id, std::string_view serial, const std::optional<fs::path>& run) {
  auto base = users::user_tactile_calibration_dir(user_id, serial);
  if (!base) return base;
  if (!run) return *base;
  return *base / *run;
}

// True as soon as one joint's range over all frames exceeds kJointMotion. No frames, or a list too
// short for the count, gives false, and so does a single frame, whose range is 0.
bool joints_moved(std::span<const double> qpos, std::uint64_t frames) {
  if (frames == 0 || qpos.size() < frames * tc::QPOS_DIM) return false;
  for (std::size_t j = 0; j < tc::QPOS_DIM; ++j) {
    double lo = qpos[j], hi = qpos[j];
    for (std::uint64_t k = 1; k < frames; ++k) {
      // The list is row by row, so joint j recurs every QPOS_DIM values.
      const double v = qpos[j + tc::QPOS_DIM * k];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (hi - lo > kJointMotion) return true;
  }
  return false;
}

// Blocks the calling thread for the whole recording and calls progress on that thread. Signal,
// motion and dropped frames are only rated in the outcome; it is left to the caller to reject a
// poor recording.
SdkResult<TactileCollectOutcome> collect_tactile_bag(const device::ToviDevice& dev, std::string_view user_id,
                                                     std::uint64_t step, float seconds, std::string_view pose,
                                                     const std::optional<fs::path>& run, const TactileProgress& progress,
                                                     const CancelCheck& cancelled, const TactileCollectLimits& limits) {
  const std::string serial = dev.param_store() ? dev.param_store()->device_sn() : dev.name();
  auto base = users::user_tactile_calibration_dir(user_id, serial);
  if (!base) return make_err(std::move(base).error());
  const std::string file = bag_file_name(step, pose);
  fs::path bag_path = *base / tovi_core::platform::utf8_path(file);
  if (run) {
    const fs::path p = *base / *run;
    // A run ending in .bag names the output file itself; anything else is a directory that
    // receives the generated name.
    bag_path = p.extension() == ".bag" ? p : p / tovi_core::platform::utf8_path(file);
  }
  auto report = [&](TactileCollectEvent e) {
    if (progress) progress(e);
  };

  std::string hand_side = "unknown";
  if (auto hs = device::device_param_get_typed<std::string>(dev, "hand_side")) {
    hand_side = *hs;
  } else {
    TOVI_LOG_WARN(kTarget, "collect: hand_side get failed: {}; defaulting unknown", hs.error().to_string());
  }
  TOVI_LOG_INFO(kTarget, "collect: hand_side={}", hand_side);
  report({TactileCollectEvent::Kind::Message, "ready"});

  // Shared ownership keeps the state alive for as long as either task holds it.
  auto st = std::make_shared<RecordingState>();
  st->max_frames = max_bag_frames(pose, hand_side, limits.bag_bytes);
  st->tolerance_us = limits.pairing_tolerance_us;
  TOVI_LOG_INFO(kTarget, "collect: subscribing hand_joint_angles");
  auto pose_sub = subscription::device_subscribe_typed<HandJointAngles>(dev.name(), dev.client(), "hand_joint_angles");
  if (!pose_sub) return make_err(collect_error("subscribe hand_joint_angles: " + pose_sub.error().to_string()));
  TOVI_LOG_INFO(kTarget, "collect: subscribing tactile");
  auto tactile_sub = subscription::device_subscribe_typed<TactileFrame>(dev.name(), dev.client(), "tactile");
  if (!tactile_sub) return make_err(collect_error("subscribe tactile: " + tactile_sub.error().to_string()));

  std::optional<tovi_core::rt::Runtime> rt;
  try {
    rt.emplace(tovi_core::rt::Runtime::multi_thread("tovi-tactile-collect", 2));
  } catch (const std::exception& e) {
    return make_err(collect_error(std::string("build tactile collection runtime: ") + e.what()));
  }
  auto pose_task = rt->spawn(collect_pose_task(std::move(pose_sub).value(), st));
  auto tactile_task = rt->spawn(collect_tactile_task(std::move(tactile_sub).value(), st));

  using Clock = std::chrono::steady_clock;
  const auto duration = std::chrono::duration<double>(static_cast<double>(seconds));
  const auto start = Clock::now();
  auto last_report = start;
  for (;;) {
    if (Clock::now() - start >= duration) break;
    if (cancelled && cancelled()) {
      st->stop.store(true);
      break;
    }
    if (st->stop.load()) break;
    std::this_thread::sleep_for(kLoopPeriod);
    const auto now = Clock::now();
    // The loop wakes more often than it reports: events go out at the first wake-up at least one
    // second after the last.
    if (now - last_report < std::chrono::seconds(1)) continue;
    last_report = now;
    TactileCollectEvent e{TactileCollectEvent::Kind::Collecting};
    e.elapsed_s = std::chrono::duration<float>(now - start).count();
    e.paired = st->paired();
    e.drop_no_pose = st->drop_no_pose.load();
    e.drop_stale = st->drop_stale.load();
    report(e);
  }
  // Must be read before the next line raises the flag, or a recording that ran to its end would
  // look cancelled.
  const bool was_cancelled = st->stop.load();
  st->stop.store(true);
  auto pose_end = pose_task.join_blocking();
  auto tactile_end = tactile_task.join_blocking();
  // Both tasks have ended by now, so the counters and lists below are final.
  rt.reset();

  {
    std::optional<std::string> failure;
    {
      std::lock_guard lk(st->error_mu);
      failure = std::exchange(st->error, std::nullopt);
    }
    if (failure) {
      TOVI_LOG_INFO(kTarget, "collect: stream failed, skipping bag write");
      return make_err(collect_error(*failure));
    }
  }
  if (!pose_end) return make_err(collect_error("pose subscriber task failed: " + pose_end.error().to_string()));
  if (!tactile_end) return make_err(collect_error("tactile subscriber task failed: " + tactile_end.error().to_string()));
  if (was_cancelled) {
    TOVI_LOG_INFO(kTarget, "collect: cancelled, skipping bag write");
    return make_err(collect_error("collection cancelled before duration elapsed"));
  }

  std::vector<double> ts, qpos;
  std::vector<float> pressure;
  {
    std::lock_guard lk(st->t_mu);
    ts.swap(st->timestamps);
  }
  {
    std::lock_guard lk(st->q_mu);
    qpos.swap(st->qpos);
  }
  {
    std::lock_guard lk(st->p_mu);
    pressure.swap(st->pressure);
  }
  TactileCollectOutcome out;
  out.paired_frames = static_cast<std::uint32_t>(ts.size());
  out.drop_no_pose = st->drop_no_pose.load();
  out.drop_stale = st->drop_stale.load();
  out.drop_dim = st->drop_dim.load();
  out.tactile_frames = st->tactile_rx.load();
  out.pose_samples = st->pose_rx.load();
  out.size_limited = st->size_limited.load();
  TOVI_LOG_INFO(kTarget, "collect: recording done frames={} drop_no_pose={} drop_stale={} drop_dim={}", out.paired_frames,
                out.drop_no_pose, out.drop_stale, out.drop_dim);
  // Too few pairs is an error, not a quality flag, and the drop counters in the text show which
  // check removed the frames.
  if (out.paired_frames < kMinPairedFrames) {
    return make_err(collect_error(fmt::format(
        "only {} aligned frames captured \u2014 pose pipeline may be stale, or tactile is an incompatible size "
        "(drop_no_pose={}, drop_stale={}, drop_dim={} \u2014 drop_dim>0 means non-744 tactile, e.g. legacy 768 firmware)",
        out.paired_frames, out.drop_no_pose, out.drop_stale, out.drop_dim)));
  }
  report({TactileCollectEvent::Kind::Message, "saving"});

  const auto range = pressure_range(pressure);
  out.pressure_range = range.value_or(0.0f);
  // No finite pressure at all counts as no signal, the same as a flat range.
  out.no_signal = !range || *range < kFlatSignal;
  out.joints_moved = joints_moved(qpos, out.paired_frames);
  const std::uint64_t dropped = out.drop_no_pose + out.drop_stale + out.drop_dim;
  // Share of received tactile frames lost to the three counted reasons: 30 + 20 + 0 of 200 gives
  // 0.25. The zero test avoids a division by zero.
  out.dropped_fraction =
      out.tactile_frames == 0 ? 0.0f : static_cast<float>(static_cast<double>(dropped) / static_cast<double>(out.tactile_frames));
  if (auto bad = validate_frames(ts, qpos, pressure)) return make_err(collect_error("bag frame validation: " + *bad));

  tc::CalibrationBag bag;
  bag.pose = std::string(pose);
  bag.hand_side = hand_side;
  bag.recorded_at = utc_now_iso();
  bag.frames = out.paired_frames;
  // The lists are moved from here on, so everything computed from them has to come before this
  // point.
  bag.t = std::move(ts);
  bag.qpos = std::move(qpos);
  bag.pressure = std::move(pressure);
  if (auto v = tc::validate_bag_series(bag); !v) return make_err(collect_error("bag validate: " + v.error().to_string()));
  TOVI_LOG_INFO(kTarget, "collect: writing bag to {}", bag_path.string());
  if (auto w = tc::write_bag_file(bag_path, bag); !w) return make_err(collect_error("bag write: " + w.error().to_string()));
  TOVI_LOG_INFO(kTarget, "collect: bag written");
  out.bag_path = bag_path;
  return out;
}

// Problems with bags go into the report, not the returned error, so a caller has to look at
// rep.errors even on success. An error is returned only if the directory path cannot be formed.
SdkResult<TactileDatasetReport> check_tactile_bags(std::string_view user_id, std::string_view serial, const fs::path& run) {
  auto dir = tactile_run_dir(user_id, serial, run);
  if (!dir) return make_err(std::move(dir).error());
  TactileDatasetReport rep;
  auto list = tc::list_bag_files(*dir);
  if (!list) {
    rep.errors.push_back(fmt::format("cannot read run directory {}: {}", dir->string(), list.error().to_string()));
    return rep;
  }
  if (list->empty()) rep.errors.push_back(fmt::format("no .bag files found in {}", dir->string()));
  // Starts true when there are bags and is cleared by the first one with a signal. It also stays
  // true if no bag can be read, which is why the test at the end asks for readable_bags too.
  rep.every_readable_bag_flat = !list->empty();
  rep.all_timestamps_monotonic = true;
  for (const auto& path : *list) {
    TactileBagEntry entry;
    entry.file_name = file_name_text(path);
    auto bag = tc::read_bag_file(path);
    if (!bag) {
      rep.errors.push_back(fmt::format("{}: unreadable/invalid bag: {}", entry.file_name, bag.error().to_string()));
      rep.bags.push_back(std::move(entry));
      continue;
    }
    ++rep.readable_bags;
    rep.total_paired += bag->frames;
    entry.readable = true;
    entry.paired_frames = bag->frames;
    entry.timestamps_monotonic = true;
    for (std::size_t k = 1; k < bag->t.size(); ++k) {
      // Written as a negated comparison so that a NaN timestamp also counts as out of order. Equal
      // neighbours pass.
      if (!(bag->t[k] >= bag->t[k - 1])) entry.timestamps_monotonic = false;
    }
    if (!entry.timestamps_monotonic) {
      rep.warnings.push_back(fmt::format("{}: timestamps are not monotonic", entry.file_name));
      rep.all_timestamps_monotonic = false;
    }
    const auto range = pressure_range(bag->pressure);
    entry.pressure_range_near_zero = !range || *range < kFlatSignal;
    if (entry.pressure_range_near_zero) {
      rep.warnings.push_back(
          fmt::format("{}: tactile matrix has ~0 dynamic range (sensor dead / all-zero?)", entry.file_name));
    } else {
      rep.every_readable_bag_flat = false;
    }
    entry.joints_moved = joints_moved(bag->qpos, bag->frames);
    if (!entry.joints_moved) {
      rep.warnings.push_back(
          fmt::format("{}: joints did not vary (hand_joint_angles missing or static?)", entry.file_name));
      rep.some_bag_static_joints = true;
    }
    rep.bags.push_back(std::move(entry));
  }
  // Skipped when no bag was readable, since each of those has already added its own error.
  if (rep.total_paired < kDatasetMinimum && rep.readable_bags > 0) {
    rep.errors.push_back(fmt::format("only {} paired samples across {} bag(s) \u2014 training needs \u2265100",
                                     rep.total_paired, rep.readable_bags));
  }
  if (rep.readable_bags > 0 && rep.every_readable_bag_flat) {
    rep.errors.push_back("every readable bag has an all-zero tactile matrix \u2014 check sensor/firmware/topic");
  }
  return rep;
}

// Loads all bags into memory and trains on them together. The model goes into a subdirectory of
// the run, so the returned path holds only while the run directory keeps its name.
SdkResult<TactileTrainOutcome> train_tactile_from_bags(std::string_view user_id, std::string_view serial,
                                                       const fs::path& run, std::uint32_t epochs,
                                                       const tc::TrainSink& progress, const CancelCheck& cancelled) {
  auto dir = tactile_run_dir(user_id, serial, run);
  if (!dir) return make_err(std::move(dir).error());
  auto list = tc::list_bag_files(*dir);
  if (!list) return make_err(SdkError::internal("tactile train: list bags: " + list.error().to_string()));
  if (list->empty()) return make_err(SdkError::internal(fmt::format("tactile train: no .bag files in {}", dir->string())));
  std::vector<tc::CalibrationBag> bags;
  for (const auto& p : *list) {
    auto b = tc::read_bag_file(p);
    if (!b) return make_err(SdkError::internal(fmt::format("tactile train: read {}: {}", p.string(), b.error().to_string())));
    bags.push_back(std::move(b).value());
  }
  const fs::path model_dir = *dir / "trained_model";
  // Empty callbacks are replaced by ones that do nothing and never cancel, so the trainer always
  // gets callable objects.
  const tc::TrainSink sink = progress ? progress : tc::TrainSink([](tc::TrainEvent) {});
  const tc::CancelProbe cancel = cancelled ? tc::CancelProbe(cancelled) : tc::CancelProbe([] { return false; });
  auto trained = tc::train_contact_model_entry(bags, model_dir, std::string(serial), epochs, {}, {}, sink, cancel);
  if (!trained) return make_err(SdkError::internal("tactile calibration: " + trained.error().to_string()));
  return TactileTrainOutcome{std::move(trained).value(), model_dir};
}

}  // namespace tovi_sdk::execute::tactile
