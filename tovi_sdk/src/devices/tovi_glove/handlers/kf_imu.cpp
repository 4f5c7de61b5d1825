// kf_imu/<part>: each raw IMU sample forwarded unchanged (the same shared bytes) while 5 of
// every 8 feed the glove's joint filters: the palm's all five, a finger's its own.
#include <array>
#include <chrono>

#include "tovi_sdk/algorithms/imu_fusion.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/kf_shared.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace {
using algorithms::imu_fusion::ImuData;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::handlers::kf_imu";
constexpr double kDecimation = 0.625;  // 500 filter steps per second out of 800 samples
// Filter steps between two health log lines, about 5 s at 500 steps per second.
constexpr std::uint64_t kHealthWindow = 2500;
// Index order used by the finger handlers below and by kLagged; the names are also the keys of the
// joint filters.
constexpr std::array<std::string_view, 5> kFingerOrder = {"thumb", "index", "middle", "ring", "pinky"};

// Says whether this sample feeds the filter. From 0 the sums run 0.625, 1.25, 0.875, 1.5, 1.125,
// 0.75, 1.375, 1.0, so samples 2, 4, 5, 7 and 8 pass and the accumulator is back at 0. All these
// values are exact in binary, so the pattern does not drift.
bool decimate(double& accumulator) {
  accumulator += kDecimation;
  if (accumulator < 1.0) return false;
  accumulator -= 1.0;
  return true;
}

algorithms::joint_kf::Vec3 vec(const tovi_core::schemas::generated::vector3_f64::Vector3F64& v) { return {v.x, v.y, v.z}; }

// Feeds one palm stream into all five finger filters. They come from the shared registry, so these
// are the same objects the finger tasks step, whichever task asked first.
tovi_core::rt::Task<void> run_kf_imu_palm(sh::SampleReceiver in, sh::SampleSender out, Store store, HandSide side) {
  std::vector<SharedJointKf> filters;
  for (std::string_view f : kFingerOrder) filters.push_back(get_or_create_joint_kf(*store, side, f));
  static constexpr FrameTexts kTexts{kTarget, "kf_imu palm handler: lagged {} messages", std::nullopt, std::nullopt};
  auto step = [filters = std::move(filters), accumulator = 0.0](const sh::RawSample& s) mutable {
    // Decodes only the chosen samples. One that fails to decode is left out of the filters but is
    // still forwarded, unlike in the finger handler.
    if (decimate(accumulator)) {
      if (auto imu = decode_sample<ImuData>(s, kTarget, "kf_imu palm handler: failed to deserialize ImuData: {}")) {
        const auto a = vec(imu->linear_acceleration), w = vec(imu->angular_velocity);
        for (const auto& kf : filters) {
          // Locks one filter at a time, so a finger task waits at most for its own filter's palm
          // step, not for all five.
          std::lock_guard lock(kf->mutex);
          kf->filter.on_palm_imu(a, w);
        }
      }
    }
    return std::optional<sh::RawSample>(s);
  };
  co_await run_frame(std::move(in), std::move(out), store->device_sn(), kTexts, std::move(step));
}

// Timing of one finger's filter steps, used only for the debug log; it does not influence the
// filter.
struct FingerHealth {
  double mean_us = 0.0;
  std::uint64_t total = 0;
  std::uint64_t window_steps = 0;
  Clock::time_point window_start = Clock::now();
};

// Steps the one filter of this finger. The two views are kept across suspensions, so they must
// point at static text, as the tables here do.
tovi_core::rt::Task<void> run_kf_imu_finger(sh::SampleReceiver in, sh::SampleSender out, Store store, HandSide side,
                                            std::string_view finger, std::string_view lagged) {
  auto kf = get_or_create_joint_kf(*store, side, finger);
  const FrameTexts texts{kTarget, lagged, std::nullopt, std::nullopt};
  auto step = [kf = std::move(kf), finger, accumulator = 0.0,
               health = FingerHealth{}](const sh::RawSample& s) mutable -> std::optional<sh::RawSample> {
    // Decoded before the decimation, so a sample that cannot be read is not forwarded and does not
    // advance the accumulator.
    auto imu = decode_sample<ImuData>(s, kTarget, "kf_imu handler: failed to deserialize ImuData: {}");
    if (!imu) return std::nullopt;
    if (decimate(accumulator)) {
      // Taken before the lock, so the measured time includes waiting for the palm task.
      const auto t0 = Clock::now();
      {
        std::lock_guard lock(kf->mutex);
        kf->filter.on_finger_imu(vec(imu->linear_acceleration), vec(imu->angular_velocity));
      }
      const double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      // Moving average with weight 0.02, starting from 0: a steady 100 us step shows as 2 after
      // one step and about 64 after 50, so early values read low.
      health.mean_us += 0.02 * (d - health.mean_us);
      ++health.total;
      ++health.window_steps;
      if (health.window_steps >= kHealthWindow) {
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - health.window_start).count();
        // 2500 steps in 5 s give 500 Hz. The test avoids a division by zero if the clock has not
        // moved.
        const double rate = seconds > 0.0 ? static_cast<double>(health.window_steps) / seconds : 0.0;
        TOVI_LOG_DEBUG(kTarget, "kf step health [{}]: ema={:.0f}us/step (budget 2000), rate={:.0f}Hz (target 500), total {}",
                       finger, health.mean_us, rate, health.total);
        // Only the window starts over; the average and the total run on for the life of the task.
        health.window_start = now;
        health.window_steps = 0;
      }
    }
    return s;
  };
  co_await run_frame(std::move(in), std::move(out), store->device_sn(), texts, std::move(step));
}

constexpr std::array<std::string_view, 5> kLagged = {
    "kf_imu[thumb] handler: lagged {} messages", "kf_imu[index] handler: lagged {} messages",
    "kf_imu[middle] handler: lagged {} messages", "kf_imu[ring] handler: lagged {} messages",
    "kf_imu[pinky] handler: lagged {} messages"};

// Common start of the five finger topics. The index is not checked and must be 0 to 4, as it
// selects from both tables.
StartResult spawn_kf_imu_finger(std::size_t finger, sh::SampleReceiver input, Store store, const sh::DepParams& deps,
                                const tovi_core::rt::Handle& runtime) {
  const HandSide side = hand_side_from_dep_params(dep(deps, "hand_side")).side;
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kStreamCapacity);
  runtime.spawn(run_kf_imu_finger(std::move(input), std::move(tx), std::move(store), side, kFingerOrder[finger],
                                  kLagged[finger]))
      .detach();
  return std::move(rx);
}

}  // namespace

// Needs the hand side because the palm task may be the one that creates the filters, and their
// mount parameters are read per side.
StartResult spawn_kf_imu_palm_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                      const tovi_core::rt::Handle& runtime) {
  const HandSide side = hand_side_from_dep_params(dep(deps, "hand_side")).side;
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kStreamCapacity);
  runtime.spawn(run_kf_imu_palm(std::move(input), std::move(tx), std::move(store), side)).detach();
  return std::move(rx);
}

StartResult spawn_kf_imu_thumb_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                       const tovi_core::rt::Handle& runtime) {
  return spawn_kf_imu_finger(0, std::move(input), std::move(store), deps, runtime);
}
StartResult spawn_kf_imu_index_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                       const tovi_core::rt::Handle& runtime) {
  return spawn_kf_imu_finger(1, std::move(input), std::move(store), deps, runtime);
}
StartResult spawn_kf_imu_middle_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                        const tovi_core::rt::Handle& runtime) {
  return spawn_kf_imu_finger(2, std::move(input), std::move(store), deps, runtime);
}
StartResult spawn_kf_imu_ring_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                      const tovi_core::rt::Handle& runtime) {
  return spawn_kf_imu_finger(3, std::move(input), std::move(store), deps, runtime);
}
StartResult spawn_kf_imu_pinky_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                       const tovi_core::rt::Handle& runtime) {
  return spawn_kf_imu_finger(4, std::move(input), std::move(store), deps, runtime);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
