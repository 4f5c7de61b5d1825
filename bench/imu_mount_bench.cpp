// The IMU-mount calibration's work, each beside what bounds it: the step solvers against the
// length of their recording (counter `recording_s`), the live progress figures on 16,000
// samples, one finger filter sample
// with its measurement update beside a bare 6 x 6 symmetric eigen decomposition, a kf_imu
// sample (decode, decimation, filter step) and the fusion stage on a coasting frame with its
// IK re-solve.
#include <benchmark/benchmark.h>

#include <Eigen/Eigenvalues>
#include "alternating.hpp"

#include "../tovi_sdk/tests/kf_calib_motion.hpp"
#include "../tovi_sdk/tests/pinch_motion.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"
#include "tovi_sdk/algorithms/imu_fusion.hpp"
#include "tovi_sdk/algorithms/joint_kf.hpp"
#include "tovi_sdk/algorithms/thumb_pinch.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_joint_angles.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_stores.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sim/glove_emf.hpp"

namespace {

namespace kc = tovi_sdk::algorithms::kf_calib;
namespace jk = tovi_sdk::algorithms::joint_kf;
namespace fc = tovi_sdk::algorithms::finger_chain;
namespace ik = tovi_sdk::algorithms::hand_ik_solver;
namespace gh = tovi_sdk::devices::tovi_glove::handlers;
using namespace kf_calib_motion;
using tovi_sdk::devices::tovi_glove::HandSide;

std::string urdf(HandSide side) { return std::string(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(side)); }

// The recording's length in seconds, to set the solve time against.
void report_share(benchmark::State& st, double recording_s) { st.counters["recording_s"] = recording_s; }

void BM_FingerStepSolve(benchmark::State& st) {
  Rig rig;
  // The two mounts turn about different axes by different angles, so neither stands in for the
  // other. Mounts and recording are built before the timed loop, which leaves the solve alone
  // inside it.
  rig.bone_imu = rot(Vec3(0.2, 1, -0.3), 1.1);
  rig.sensor_imu = rot(Vec3(1, -0.4, 0.3), 2.0);
  const auto data = finger_recording(finger_protocol(), rig, 1);
  for (auto _ : st) benchmark::DoNotOptimize(kc::solve_imu_mount_step(kc::ImuMountStep::finger_step(1), data, 1.0, 0.4));
  report_share(st, script_length(finger_protocol()));
}
BENCHMARK(BM_FingerStepSolve)->Unit(benchmark::kMillisecond);

void BM_PalmStepSolve(benchmark::State& st) {
  Rig rig;
  rig.bone_imu = rot(Vec3(0.5, 1, 0.3), 2.4);
  const auto data = palm_recording(palm_protocol(), rig);
  for (auto _ : st) benchmark::DoNotOptimize(kc::solve_imu_mount_step(kc::ImuMountStep::palm(), data, 1.0, 0.4));
  report_share(st, script_length(palm_protocol()));
}
BENCHMARK(BM_PalmStepSolve)->Unit(benchmark::kMillisecond);

void BM_ThumbPinchSolve(benchmark::State& st) {
  // Four pinches of each reachable finger, 2 s each, from a mount 10 degrees off.
  pinch_motion::Script s;
  // Sixteen cycles are four pinches for each of four fingers. At 2 s a cycle with 0.5 s before and
  // after, the length reported below is 0.5 + 32 + 0.5 = 33 s, so the literals there must follow
  // the script's timing.
  s.cycles = 16;
  kc::PinchCalibrationInput in;
  in.events = pinch_motion::record(s);
  in.hand_urdf = pinch_motion::hand().urdf;
  in.receiver_mount = pinch_motion::flat(s.receiver);
  // The starting guess is the true mount turned by a rotation vector of length sqrt(0.12² + 0.08²
  // + 0.1²) = 0.175 rad, about 10 degrees. A larger vector changes how far the solver has to
  // travel, and with it the measured time.
  in.initial_mount = pinch_motion::flat(jk::rotation_exp(Vec3(0.12, -0.08, 0.1)) * s.mount);
  // One untimed solve proves that the input is solvable. After SkipWithError the loop below runs
  // no iterations, so the time of an early failure cannot pass for a solve time.
  if (!kc::solve_thumb_pinch(in)) st.SkipWithError("the pinch recording does not solve");
  for (auto _ : st) benchmark::DoNotOptimize(kc::solve_thumb_pinch(in));
  report_share(st, 0.5 + 2.0 * s.cycles + 0.5);
}
BENCHMARK(BM_ThumbPinchSolve)->Unit(benchmark::kMillisecond);

void BM_MotionProgress16k(benchmark::State& st) {
  Rig rig;
  const auto data = finger_recording(finger_protocol(), rig, 1);
  const std::vector<kc::ImuCalibSample> samples(data.imu.begin(), data.imu.begin() + 16000 > data.imu.end()
                                                                        ? data.imu.end()
                                                                        : data.imu.begin() + 16000);
  std::vector<kc::ImuCalibSample> s16k = samples;
  // A recording shorter than 16,000 samples is repeated from its start, and one that is long
  // enough skips this loop. The modulo and back() both need at least one sample. With 10,000
  // samples, for example, entry 10,000 is a copy of samples[0].
  while (s16k.size() < 16000) {
    auto next = samples[s16k.size() % samples.size()];
    // A repeated sample would carry its old time, so it is restamped 1.25 ms after its predecessor
    // to keep time rising across the seam.
    next.t = s16k.back().t + 1.0 / 800.0;
    s16k.push_back(next);
  }
  for (auto _ : st) benchmark::DoNotOptimize(kc::motion_progress(s16k));
}
BENCHMARK(BM_MotionProgress16k)->Unit(benchmark::kMillisecond);

// A finger filter that measures on every sample: chain, mount, alignment and enabled.
jk::JointKf measuring_filter() {
  jk::JointKf kf(0.002, false);
  // The result is dereferenced without a check, so the built-in left-hand URDF has to yield a
  // chain named "index".
  kf.set_chain(*fc::build_finger_chain(urdf(HandSide::Left), "index"));
  // The nine entries form a proper rotation, a quarter turn about x with determinant 1. Any
  // replacement must stay orthonormal.
  kf.set_r_rx_imu({1, 0, 0, 0, 0, 1, 0, -1, 0});
  kf.chain_alignment = Mat3::Identity();
  kf.enabled = true;
  return kf;
}

void BM_OnFingerImuWithUpdate(benchmark::State& st) {
  auto kf = measuring_filter();
  // The count is taken before the loop so that the check after it sees just the updates made by
  // the timed calls.
  const std::uint64_t before = kf.measurement_count();
  std::size_t i = 0;
  for (auto _ : st) {
    // The gyro signal moves on by 2 ms a call, so one period of the sine takes about 3,142 calls.
    // The filter keeps its state between iterations, and the varying rate keeps it from seeing one
    // constant input.
    const double t = static_cast<double>(i++) * 0.002;
    kf.on_finger_imu(Vec3(0.1, 0.2, 9.8), Vec3(0.3 * std::sin(t), 0.2, 0.1 * std::cos(t)));
  }
  // Without this check, a filter that had stopped measuring would show up as a faster result
  // rather than as an error.
  if (kf.measurement_count() == before) st.SkipWithError("no measurement update ran");
}
BENCHMARK(BM_OnFingerImuWithUpdate);

void BM_SelfAdjointEigen6Peer(benchmark::State& st) {
  Eigen::Matrix<double, 6, 6> m = Eigen::Matrix<double, 6, 6>::Random();
  // A matrix times its own transpose is symmetric, which SelfAdjointEigenSolver takes for granted:
  // it reads just one triangle.
  m = (m * m.transpose()).eval();
  for (auto _ : st) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> es(m);
    benchmark::DoNotOptimize(es.eigenvalues());
    // The small nudge changes the input each time, so the decomposition cannot be moved out of the
    // loop. It touches a diagonal entry and so keeps the symmetry.
    m(0, 0) += 1e-9;
  }
}
BENCHMARK(BM_SelfAdjointEigen6Peer);

// The on-finger update and the Eigen peer in turns (tovi_bench::alternate), µs per call.
void BM_OnFingerImuAlternating(benchmark::State& st) {
  auto kf = measuring_filter();
  Eigen::Matrix<double, 6, 6> m = Eigen::Matrix<double, 6, 6>::Random();
  m = (m * m.transpose()).eval();
  std::size_t i = 0;
  constexpr std::size_t kCalls = 20000;
  tovi_bench::alternate(
      st,
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              // The counter and the filter live outside the lambda, so the signal continues from
              // one batch to the next instead of restarting.
              const double t = static_cast<double>(i++) * 0.002;
              kf.on_finger_imu(Vec3(0.1, 0.2, 9.8), Vec3(0.3 * std::sin(t), 0.2, 0.1 * std::cos(t)));
            },
            kCalls);
      },
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>> es(m);
              benchmark::DoNotOptimize(es.eigenvalues());
              m(0, 0) += 1e-9;
            },
            kCalls);
      });
}
// Each measured batch already holds 20,000 calls, so the iteration count is fixed instead of being
// left to the library.
BENCHMARK(BM_OnFingerImuAlternating)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

// One kf_imu/<finger> sample: decode, the 5-of-8 decimation and (when admitted) the filter step
// under its lock.
void BM_KfImuSample(benchmark::State& st) {
  auto kf = measuring_filter();
  std::mutex mu;
  tovi_sdk::algorithms::imu_fusion::ImuData d;
  d.header.frame_id = "index";
  d.angular_velocity = {0.3, 0.2, 0.1};
  d.linear_acceleration = {0.1, 0.2, 9.8};
  // Encoding happens once here; the loop times the decode of these same bytes.
  const auto bytes = tovi_core::codec::to_postcard(d);
  double acc = 0.0;
  for (auto _ : st) {
    auto s = tovi_core::codec::from_postcard<tovi_sdk::algorithms::imu_fusion::ImuData>(bytes);
    // Each sample adds 5/8 and is admitted when the sum reaches 1. From 0 the sums are 0.625,
    // 1.25, 0.875, 1.5, 1.125, 0.75, 1.375 and 1.0, so samples 2, 4, 5, 7 and 8 pass and the
    // remainder is 0 again. These values are exact in binary, so the pattern does not drift.
    acc += 0.625;
    if (acc >= 1.0) {
      acc -= 1.0;
      // No other thread takes this mutex, so the time includes an uncontended lock and unlock, not
      // waiting.
      std::lock_guard lk(mu);
      kf.on_finger_imu({s->linear_acceleration.x, s->linear_acceleration.y, s->linear_acceleration.z},
                       {s->angular_velocity.x, s->angular_velocity.y, s->angular_velocity.z});
    }
  }
}
BENCHMARK(BM_KfImuSample);

// The fusion stage on a frame whose fingers all coast (confidence 0.5 after the gates had
// opened and aligned), so that every frame builds virtual coil poses and re-solves the IK.
void BM_FusionStageCoastingResolve(benchmark::State& st) {
  tovi_sim::GloveEmfScript s;
  s.urdf = urdf(HandSide::Right);
  s.right = true;
  auto solver = ik::build_hand_ik_solver(s.urdf, HandSide::Right).value();
  auto frame = [&](std::uint64_t n, float conf) {
    tovi_core::schemas::generated::emf_pose_array::EmfPoseArray a;
    a.header.seq = static_cast<std::uint32_t>(n);
    // Frames are 7,692 µs apart, about 130 a second, which makes the 260 warm-up frames 2 s long.
    a.header.timestamp_us = 1'000'000 + n * 7692;
    const auto t = tovi_sim::glove_emf_truth(s, n);
    for (int f = 0; f < 5; ++f) {
      tovi_core::schemas::generated::emf_pose::EmfPose p;
      for (int k = 0; k < 3; ++k) p.pose.position[k] = static_cast<float>(t.coil_pos[f][k]);
      p.pose.orientation = {static_cast<float>(t.coil_rot[f][0]), static_cast<float>(t.coil_rot[f][1]),
                            static_cast<float>(t.coil_rot[f][2]), static_cast<float>(t.coil_rot[f][3])};
      p.confidence = conf;
      a.poses.push_back(p);
    }
    return a;
  };
  gh::FusionContext ctx;
  ctx.serial = "BENCHFUSION";
  ctx.store = tovi_sdk::params::SdkParamStore::new_empty(ctx.serial, 1, "");
  ctx.side = HandSide::Right;
  ctx.solver = solver.get();
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  ctx.last_warning = &last_warning;
  auto consumer = gh::register_synthesized_consumer(ctx.serial);
  std::uint64_t n = 0;
  auto feed_imu = [&]() {
    // This function never sets ctx.fusion itself, so there are no filters to feed until the fusion
    // stage has filled it. That is why the warm-up runs the stage before feed_imu.
    if (!ctx.fusion) return;
    for (auto& f : ctx.fusion->filters) {
      std::lock_guard lk(f->mutex);
      // Three palm and finger samples per frame give about 390 a second. Gravity along z with zero
      // rates describes a hand at rest.
      for (int k = 0; k < 3; ++k) {
        f->filter.on_palm_imu(Vec3(0, 0, 9.80665), Vec3::Zero());
        f->filter.on_finger_imu(Vec3(0, 0, 9.80665), Vec3::Zero());
      }
    }
  };
  for (int i = 0; i < 260; ++i, ++n) {  // 2 s at full confidence: the gates open, the filters align
    const auto in = frame(n, 0.95f);
    gh::run_fusion_stage(ctx, in, ik::solve_hand_ik(*solver, in).value());
    feed_imu();
  }
  // The 64 low-confidence frames are solved ahead of time, so the timed loop does not pay for the
  // first IK solve, just for what the stage does with it.
  std::vector<std::pair<tovi_core::schemas::generated::emf_pose_array::EmfPoseArray, ik::HandIkResult>> coasting;
  for (int i = 0; i < 64; ++i, ++n) {
    auto in = frame(n, 0.5f);
    auto r = ik::solve_hand_ik(*solver, in).value();
    coasting.emplace_back(std::move(in), std::move(r));
  }
  std::size_t k = 0;
  for (auto _ : st) {
    auto& [in, r] = coasting[k++ % coasting.size()];
    // The 64 frames are reused in a ring, and each use moves the stamp on by a whole ring. Entry 0
    // goes from frame time 260 to 324 and entry 63 from 323 to 387, then entry 0 comes back at
    // 388. Time thus keeps rising by one period, even at the wrap.
    in.header.timestamp_us += 7692 * 64;
    gh::run_fusion_stage(ctx, in, r);
  }
  // This reads back the stage's last output, so the counter describes the final frame and not a
  // sum over the run.
  const auto out = gh::synthesized_joint_angles().get(ctx.serial);
  std::size_t coasting_fingers = 0;
  if (out)
    for (const auto& f : out->fingers) coasting_fingers += f.state == 1 ? 1 : 0;
  st.counters["coasting_fingers"] = static_cast<double>(coasting_fingers);
  if (coasting_fingers == 0) st.SkipWithError("no finger coasted: the frames did not re-solve");
}
BENCHMARK(BM_FusionStageCoastingResolve)->Unit(benchmark::kMicrosecond);

}  // namespace
