// tactile_residual and tactile_binary: per-frame contact residuals and decisions from the
// user's contact model, with the model directory polled for a new installation.
#include "tovi_sdk/devices/tovi_glove/handlers/tactile_contact.hpp"

#include <chrono>
#include <limits>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/schemas/generated/tactile_binary.hpp"
#include "tovi_core/schemas/generated/tactile_frame.hpp"
#include "tovi_core/schemas/generated/tactile_residual.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"
#include "tovi_sdk/subscription_hub/handler_losses.hpp"
#include "tovi_sdk/users/layout.hpp"
#include "tovi_tactile_calibrator/loader.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace fs = std::filesystem;
using tovi_core::log::LogLevel;
using tovi_core::schemas::generated::tactile_binary::TactileBinary;
using tovi_core::schemas::generated::tactile_frame::TactileFrame;
using tovi_core::schemas::generated::tactile_residual::TactileResidual;

namespace {

constexpr std::string_view kResidualTarget = "tovi_sdk::devices::tovi_glove::handlers::tactile_residual";
constexpr std::string_view kBinaryTarget = "tovi_sdk::devices::tovi_glove::handlers::tactile_binary";
constexpr std::uint16_t kTactileFrameSchema = 0x0100;
constexpr std::uint16_t kTactileBinarySchema = 0x8101;
constexpr std::uint32_t kTimingWindow = 120;

// 24 x 31 = 744 taxels are accepted (0), 768 is the legacy layout (1), and any other length, empty
// included, is 2.
std::uint8_t length_verdict(std::size_t n) { return n == 744 ? 0 : n == 768 ? 1 : 2; }

std::string debug_dir(const std::optional<fs::path>& dir) {
  return dir ? "Some(" + tovi_core::text::debug_str(dir->string()) + ")" : "None";
}

// What one task of the pair differs in while it drains its input.
struct DrainTexts {
  // Both are views, so they must point at text that outlives the task; the two callers pass
  // constants and literals.
  std::string_view target;
  std::string_view label;
};

// The newest sample: `first` and everything queued behind it, the skipped ones counted as lag.
// `passed`: the samples taken and replaced by a newer one (the receiver counts its lags itself).
sh::RawSample drain_newest(sh::SampleReceiver& in, sh::RawSample first, const std::string& serial, const DrainTexts& t,
                           std::uint64_t& passed) {
  // With A as first, then B, a lag of 3 and C queued, the result is C, skipped is 1 + 3 + 1 = 5
  // and passed is 2.
  std::uint64_t skipped = 0;
  passed = 0;
  // Saturates instead of wrapping. n is compared with the room that is left, so the test itself
  // cannot overflow.
  auto add = [&](std::uint64_t n) {
    skipped = n > std::numeric_limits<std::uint64_t>::max() - skipped ? std::numeric_limits<std::uint64_t>::max()
                                                                      : skipped + n;
  };
  for (;;) {
    auto r = in.try_recv();
    if (r) {
      first = std::move(r).value();
      add(1);
      ++passed;
      continue;
    }
    if (r.error().is_lagged()) {
      add(r.error().lagged);
      log_text(LogLevel::Warn, t.target, "{} handler lagged {} messages while draining", t.label, r.error().lagged);
      continue;
    }
    // Any other error ends the drain, with the newest sample still to be processed. A closed input
    // is left for the next recv of the loop to find.
    break;
  }
  if (skipped != 0) sh::record_stream_lag(serial, std::string(t.label), skipped);
  return first;
}

struct ResidualTask {
  tc::ResidualInferState state;
  // While set, no residual is published, but the polling goes on, so a usable model installed
  // later clears it.
  bool incompatible = false;
  std::string serial;
  ModelFingerprint fp;
  Store store;
  // Timing of the current window only; residual_step clears all three after kTimingWindow
  // inferences.
  std::uint64_t sum_us = 0, max_us = 0;
  std::uint32_t steps = 0;
  sh::TopicLosses lost;  // the frames passed over: residuals not made
};

// Removes the serial's share when the residual task ends, however it ends.
struct ShareRemoval {
  std::string serial;
  ~ShareRemoval() { latest_tactile_residual().remove(serial); }
};

// A zero timestamp on either side means the age cannot be told, and the angles are then not used.
bool fresh_joint_angles(const std::shared_ptr<const HandJointAngles>& entry, std::uint64_t t) {
  if (!entry || t == 0) return false;
  const std::uint64_t j = entry->header.timestamp_us;
  if (j == 0) return false;
  // Angles stamped after the frame count as age 0, which also keeps the unsigned difference from
  // wrapping: t = 1000 and j = 1500 is fresh, not hugely old.
  return (t >= j ? t - j : 0) <= kJointAnglesMaxAgeUs;
}

// Turns one frame into one residual message and leaves the same result, with z, in
// latest_tactile_residual for the binary task. An undecodable frame or one of the wrong length
// returns before the model poll, so it does not advance the poll counter.
std::optional<sh::RawSample> residual_step(ResidualTask& task, const sh::RawSample& sample) {
  auto frame = decode_sample<TactileFrame>(sample, kResidualTarget, "tactile_residual: failed to deserialize TactileFrame: {}");
  if (!frame) return std::nullopt;
  const std::size_t n = frame->data.size();
  if (!tactile_length_gate("tactile", kTactileFrameSchema, length_verdict(n), n, task.serial)) return std::nullopt;
  const std::uint64_t t = frame->header.timestamp_us;
  auto joints = latest_hand_joint_angles().get(task.serial);
  const bool fresh = fresh_joint_angles(joints, t);

  // The reload runs inside the step, between two inferences, so the state is never exchanged while
  // it is in use and needs no lock.
  if (auto change = poll_model_fingerprint(task.fp, *task.store)) {
    auto loaded = load_residual_model(change->first, task.serial);
    // A rejected model leaves state, flag and fingerprint as they were. A model that worked before
    // stays in use, and since the fingerprint still differs, the next poll tries again.
    if (loaded.incompatible) {
      TOVI_LOG_WARN(kResidualTarget, "tactile_residual: model reload rejected; will retry after the next poll");
    } else {
      task.state = std::move(loaded.state);
      task.incompatible = false;
      TOVI_LOG_INFO(kResidualTarget, "tactile_residual: reloaded contact model for sn={} from {}", task.serial,
                    debug_dir(change->first));
      // Stored only after a successful load; storing it earlier would end the retries.
      store_model_fingerprint(task.fp, change->second);
    }
  }
  if (task.incompatible) return std::nullopt;

  std::optional<std::array<double, 20>> qpos;
  if (fresh) qpos = qpos_from_joint_angles(*joints);
  // q views the array inside qpos, so qpos has to live until the inference is done. Stale angles
  // or fewer than five fingers leave q empty, and the inference runs without a pose.
  std::optional<std::span<const double>> q;
  if (qpos) q = std::span<const double>(*qpos);

  const auto started = std::chrono::steady_clock::now();
  auto out = tc::contact_residual_infer(task.state, frame->data, q, t);
  const auto e = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  task.sum_us += e;
  task.max_us = std::max(task.max_us, e);
  // The average covers exactly kTimingWindow steps: a sum of 60000 us over 120 steps is logged as
  // avg=500us.
  if (++task.steps >= kTimingWindow) {
    log_text(LogLevel::Debug, kResidualTarget, "tactile_residual step timing (n=120): avg={}us max={}us",
             task.sum_us / kTimingWindow, task.max_us);
    task.sum_us = task.max_us = 0;
    task.steps = 0;
  }
  // An inference without a result still yields a sample for this frame, so the topic does not
  // stall.
  if (!out) out = tc::neutral_residual_output(frame->data);

  auto share = std::make_shared<TactileResidualShare>();
  share->header.frame_id = frame->header.frame_id;
  share->header.timestamp_us = t;
  share->header.seq = frame->header.seq;
  share->z = std::move(out->z);
  TactileResidual msg;
  // Copied here because share is moved away two statements later.
  msg.header = share->header;
  msg.data = std::move(out->residual);
  // Put before the encoded sample is returned for sending, so a receiver woken by that sample
  // finds this share, or a newer one, while the task runs.
  latest_tactile_residual().put(task.serial, std::move(share));
  return encode_sample(msg, kResidualTarget, "tactile_residual: failed to serialize TactileResidual: {}");
}

// The loop both tasks share: receive, count a lag, end on a closed input, process only the
// newest of what is queued, publish until nobody receives. The samples passed over go to
// `passed_over`, before the output that follows them. `keep` lives as long as the loop.
template <class Task, class Step, class Keep>
tovi_core::rt::Task<void> run_newest_first(Task task, DrainTexts texts, sh::SampleReceiver in, sh::SampleSender out,
                                           Step step, sh::TopicLosses passed_over, Keep keep) {
  (void)keep;
  const std::string label(texts.label);
  for (;;) {
    // A lag is an error result but not the end: the receiver can still be read, so the loop goes
    // on. Any other error is taken as a closed input.
    auto r = co_await in.recv();
    if (!r) {
      if (r.error().is_lagged()) {
        sh::record_stream_lag(task.serial, label, r.error().lagged);
        log_text(LogLevel::Warn, texts.target, "{} handler lagged {} messages", label, r.error().lagged);
        continue;
      }
      log_text(LogLevel::Debug, texts.target, "{} handler: source closed", label);
      co_return;
    }
    std::uint64_t passed = 0;
    auto sample = drain_newest(in, std::move(r).value(), task.serial, texts, passed);
    auto bytes = step(task, sample);
    // Added before the check on bytes, so the samples passed over are counted even when the newest
    // one gives no output.
    passed_over.add(passed);
    if (!bytes) continue;
    // A failed send ends the coroutine, which destroys task and keep with it.
    if (!out.send(std::move(*bytes))) co_return;
  }
}

// Not a coroutine itself: everything it holds is moved into the frame of run_newest_first, so
// nothing here has to outlive the call.
tovi_core::rt::Task<void> run_tactile_residual_handler(ResidualTask task, sh::SampleReceiver in, sh::SampleSender out) {
  // ShareRemoval declares a destructor and so has no implicit move: passing it by value would make
  // copies, each erasing the share when it dies. Behind a unique_ptr there is one object and one
  // removal.
  auto removal = std::make_unique<ShareRemoval>();
  removal->serial = task.serial;
  // Taken before the call, because task is moved from in the same argument list and the order in
  // which arguments are evaluated is not fixed.
  auto lost = task.lost;
  return run_newest_first(std::move(task), DrainTexts{kResidualTarget, "tactile_residual"}, std::move(in), std::move(out),
                          &residual_step, std::move(lost), std::move(removal));
}

struct BinaryTask {
  std::string serial;
  tc::BinaryInferState state;
  ModelFingerprint fp;
  Store store;
  // Starts at the interval so that the very first step reads the parameter. After that the counter
  // restarts at 0 and the next read comes kSensitivityPollInterval steps later.
  std::uint32_t sensitivity_counter = kSensitivityPollInterval;
  float sensitivity = 1.0f;
  bool incompatible = false;
  // The seq of the residual last decided on, none after a trigger without output, and the
  // residuals passed over since (its messages carry their seq).
  std::optional<std::uint32_t> last_seq;
  sh::TopicLosses lost;
};

std::optional<sh::RawSample> binary_output(BinaryTask& task) {
  // The entry may be newer than the sample that triggered the step, or absent when the residual
  // task has not produced one yet or has ended.
  auto entry = latest_tactile_residual().get(task.serial);
  if (!entry) return std::nullopt;
  const std::size_t n = entry->z.size();
  // Uses the same verdict record as the residual task, so a length already reported for this
  // serial is rejected here without a second log line.
  if (!tactile_length_gate("tactile_binary", kTactileBinarySchema, length_verdict(n), n, task.serial)) return std::nullopt;

  if (auto change = poll_model_fingerprint(task.fp, *task.store)) {
    auto loaded = load_binary_arrays(change->first, task.serial);
    if (loaded.incompatible) {
      TOVI_LOG_WARN(kBinaryTarget, "tactile_binary: model reload rejected; will retry after the next poll");
    } else {
      // Only the arrays are exchanged within the running state, whereas the residual task replaces
      // its whole state on a reload.
      tc::replace_binary_arrays(task.state, std::move(loaded.arrays));
      task.incompatible = false;
      TOVI_LOG_INFO(kBinaryTarget, "tactile_binary: reloaded calibration for sn={} from {}", task.serial,
                    debug_dir(change->first));
      // As in residual_step, a rejected load leaves the old fingerprint in place, so that the next
      // poll tries again.
      store_model_fingerprint(task.fp, change->second);
    }
  }
  if (task.incompatible) return std::nullopt;

  if (++task.sensitivity_counter > kSensitivityPollInterval - 1) {
    task.sensitivity_counter = 0;
    task.sensitivity = sensitivity_from_param(task.store->get(kSensitivityKey));
  }
  tc::set_binary_sensitivity(task.state, task.sensitivity);
  TactileBinary msg;
  msg.header = entry->header;
  msg.data = tc::contact_binary_infer(task.state, entry->z);
  auto bytes = encode_sample(msg, kBinaryTarget, "tactile_binary: failed to serialize TactileBinary: {}");
  if (!bytes) return std::nullopt;
  // A repeat of the last residual (a trigger taken after the next one was published) loses
  // nothing; a seq that went back (half the range or more) starts a new count.
  if (task.last_seq) {
    // The subtraction wraps modulo 2^32, so a seq overflow is harmless: 10 to 13 gives d = 3 and 2
    // lost, 0xFFFFFFFF to 1 gives d = 2 and 1 lost, and 10 back to 5 gives 0xFFFFFFFB, which is
    // not counted.
    const std::uint32_t d = msg.header.seq - *task.last_seq;
    if (d > 1 && d < 0x80000000u) task.lost.add(d - 1);
  }
  task.last_seq = msg.header.seq;
  return bytes;
}

std::optional<sh::RawSample> binary_step(BinaryTask& task) {
  auto bytes = binary_output(task);
  // Without this, the first output after a pause would count every residual of the pause as passed
  // over, though triggers did arrive for them and gave no output.
  if (!bytes) task.last_seq.reset();
  return bytes;
}

tovi_core::rt::Task<void> run_tactile_binary_handler(BinaryTask task, sh::SampleReceiver in, sh::SampleSender out) {
  // The sample is only a trigger: the step reads the residual task's share, and counts what its
  // output skips of it; the triggers passed over lose nothing.
  return run_newest_first(std::move(task), DrainTexts{kBinaryTarget, "tactile_binary"}, std::move(in), std::move(out),
                          [](BinaryTask& t, const sh::RawSample&) { return binary_step(t); }, sh::TopicLosses{},
                          nullptr);
}

}  // namespace

// Identifies the installed model cheaply, without reading its content. A directory that is missing
// or relative, or that holds neither file, gives a fingerprint without a stamp, so removing the
// model is seen as a change too.
ModelFingerprint model_fingerprint(const std::optional<fs::path>& dir) {
  ModelFingerprint fp;
  fp.dir = dir;
  if (!dir || !dir->is_absolute()) return fp;
  std::error_code ec;
  const fs::path json = *dir / "contact.json";
  // contact.json wins when both files exist. An error during the check counts as "not there" and
  // does not throw.
  const fs::path file = fs::exists(json, ec) ? json : *dir / "contact.safetensors";
  const auto st = tovi_core::platform::path_info(file, true);
  if (!st) return fp;
  // The inode tells apart a file renamed into place with the same modification time as the old
  // one.
  fp.stamp = ModelFingerprint::Stamp{st->mtime_ns, st->inode};
  return fp;
}

// poll_counter is left out on purpose: it is bookkeeping, not part of the model's identity.
bool same_model(const ModelFingerprint& a, const ModelFingerprint& b) { return a.dir == b.dir && a.stamp == b.stamp; }

std::optional<std::pair<std::optional<fs::path>, ModelFingerprint>> poll_model_fingerprint(
    ModelFingerprint& fp, const params::SdkParamStore& store) {
  // Counts calls, not time: the first kModelPollInterval - 1 calls return at once and the next one
  // looks at the disk.
  if (++fp.poll_counter < kModelPollInterval) return std::nullopt;
  fp.poll_counter = 0;
  // Looked up anew at each poll, so a change of user changes the directory and triggers a reload
  // even if the files are untouched.
  auto dir = user_tactile_model_dir(store);
  // Taken before the caller loads the model. A file replaced during the load therefore has another
  // stamp at the next poll and is loaded again.
  auto fresh = model_fingerprint(dir);
  if (same_model(fresh, fp)) return std::nullopt;
  // fp keeps its old dir and stamp here; the caller writes the new ones with
  // store_model_fingerprint once the load has succeeded.
  return std::make_pair(std::move(dir), std::move(fresh));
}

// Leaves the slot's poll_counter alone, so storing a fingerprint does not shift the polling
// rhythm.
void store_model_fingerprint(ModelFingerprint& slot, const ModelFingerprint& fresh) {
  slot.dir = fresh.dir;
  slot.stamp = fresh.stamp;
}

std::optional<fs::path> user_tactile_model_dir(const params::SdkParamStore& store) {
  auto user = store.user_id();
  if (!user) return std::nullopt;
  auto paths = users::user_tactile_model_paths(*user, store.device_sn());
  if (!paths) return std::nullopt;
  return paths->model_dir;
}

// Flattens five fingers of four angles, finger by finger: finger 2, angle 3 lands at index 2 * 4 +
// 3 = 11. Further fingers are ignored, fewer than five give nothing.
std::optional<std::array<double, 20>> qpos_from_joint_angles(const HandJointAngles& msg) {
  if (msg.fingers.size() < 5) return std::nullopt;
  std::array<double, 20> q{};
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t k = 0; k < 4; ++k) q[f * 4 + k] = msg.fingers[f].angles[k];
  }
  return q;
}

LoadedResidual load_residual_model(const std::optional<fs::path>& dir, const std::string& serial) {
  auto model = tc::open_contact_model(dir);
  if (!model) {
    TOVI_LOG_ERROR(kResidualTarget,
                   "tactile_residual: contact model INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). Fail-closed: NOT "
                   "publishing residual until a 744-dim contact model is provided (no all-zero 'no contact' output).",
                   serial, model.error().to_string(), tc::TAXEL_COUNT);
    // The default model only gives the state a valid value; the true flag keeps the caller from
    // publishing anything computed with it.
    return {tc::new_residual_state(tc::default_contact_model()), true};
  }
  // Finding no model is not an error: the default one is used and publishing goes on.
  if (!*model) return {tc::new_residual_state(tc::default_contact_model()), false};
  return {tc::new_residual_state(std::move(**model)), false};
}

LoadedArrays load_binary_arrays(const std::optional<fs::path>& dir, const std::string& serial) {
  auto arrays = tc::open_contact_arrays(dir);
  if (!arrays) {
    TOVI_LOG_ERROR(kBinaryTarget,
                   "tactile_binary: contact calibration INCOMPATIBLE for sn={}: {}; expected {}-dim (24x31). Fail-closed: "
                   "NOT publishing binary until a 744-dim contact model is provided (no all-zero 'no contact' output).",
                   serial, arrays.error().to_string(), tc::TAXEL_COUNT);
    // Same rule as for the residual model: defaults fill the result, and the flag forbids their
    // use.
    return {tc::default_contact_arrays(), true};
  }
  if (!*arrays) return {tc::default_contact_arrays(), false};
  return {std::move(**arrays), false};
}

// The map is never destroyed, so ShareRemoval can still reach it when a task ends during process
// exit.
PerSerialMap<TactileResidualShare>& latest_tactile_residual() {
  static auto* map = new PerSerialMap<TactileResidualShare>;
  return *map;
}

// Accepts a TOML float or integer, so 2 and 2.0 mean the same; an absent value or another type
// gives the neutral 1.0.
float sensitivity_from_param(const std::optional<params::ParamValue>& v) {
  if (!v) return 1.0f;
  const toml::node& n = v->node();
  if (auto f = n.as_floating_point()) return static_cast<float>(f->get());
  if (auto i = n.as_integer()) return static_cast<float>(static_cast<double>(i->get()));
  return 1.0f;
}

StartResult spawn_tactile_residual_handler(sh::SampleReceiver input, Store store, sh::DepParams,
                                           const tovi_core::rt::Handle& runtime) {
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kHandCapacity);
  // Copied out while store is still valid, as store is moved into the task below.
  const std::string serial = store->device_sn();
  auto dir = user_tactile_model_dir(*store);
  auto loaded = load_residual_model(dir, serial);
  // Positional initialisation of the first five members; changing their order in ResidualTask
  // means changing it here.
  ResidualTask task{std::move(loaded.state), loaded.incompatible, serial, model_fingerprint(dir), std::move(store)};
  task.lost = sh::TopicLosses::of_started_topic();
  runtime.spawn(run_tactile_residual_handler(std::move(task), std::move(input), std::move(tx))).detach();
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(rx);
}

StartResult spawn_tactile_binary_handler(sh::SampleReceiver input, Store store, sh::DepParams,
                                         const tovi_core::rt::Handle& runtime) {
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kHandCapacity);
  const std::string serial = store->device_sn();
  auto dir = user_tactile_model_dir(*store);
  auto loaded = load_binary_arrays(dir, serial);
  BinaryTask task;
  // Filled member by member, so the initial sensitivity_counter and the empty last_seq keep their
  // defaults.
  task.serial = serial;
  task.state = tc::new_binary_state(std::move(loaded.arrays));
  task.fp = model_fingerprint(dir);
  task.store = std::move(store);
  task.incompatible = loaded.incompatible;
  task.lost = sh::TopicLosses::of_started_topic(sh::HandlerInput::Trigger);
  runtime.spawn(run_tactile_binary_handler(std::move(task), std::move(input), std::move(tx))).detach();
  return std::move(rx);
}

void bind_tactile_contact_topics() {
  (void)sh::bind_spawn_fn(sh::kKindGlove, "tactile_residual", &spawn_tactile_residual_handler);
  (void)sh::bind_spawn_fn(sh::kKindGlove, "tactile_binary", &spawn_tactile_binary_handler);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
