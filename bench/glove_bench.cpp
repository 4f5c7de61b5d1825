// The glove topics' per-sample work, each beside its peer: the IMU step beside a bare postcard
// decode + encode of ImuData, the EMF solve beside five 3 x 3 JacobiSVDs, the hand IK step
// beside the calibration library's solve alone; the reach-plane build, the structural offset,
// the tf rotation, the skeleton message and a cached offline call.
#include <benchmark/benchmark.h>

#include <Eigen/SVD>

#include "tovi_caliber/api/solve_ik.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/algorithms/emf_solver.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"
#include "tovi_sdk/algorithms/imu_fusion.hpp"
#include "tovi_sdk/devices/tovi_glove/emf_reach.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/emf_poses.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/frames.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/hand_messages.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/structural.hpp"
#include "tovi_sdk/devices/tovi_glove/offline_pipeline.hpp"
#include "glove_inputs.hpp"
#include "tovi_sim/glove_emf.hpp"

namespace {

namespace es = tovi_sdk::algorithms::emf_solver;
namespace fu = tovi_sdk::algorithms::imu_fusion;
namespace ik = tovi_sdk::algorithms::hand_ik_solver;
namespace gh = tovi_sdk::devices::tovi_glove::handlers;
using tovi_sdk::devices::tovi_glove::HandSide;

tovi_sim::GloveEmfScript script() { return glove_bench::right_script(); }

std::vector<std::uint8_t> imu_bytes(std::uint64_t n) {
  fu::ImuData s;
  s.header.seq = static_cast<std::uint32_t>(n);
  // Steps of 1,250 us make 800 samples per second: sample 4 lies at 5,000 us.
  s.header.timestamp_us = 1250 * n;
  s.header.frame_id = "palm";
  s.angular_velocity = {0.01, 0.02, 0.5};
  s.linear_acceleration = {0.1, 0.2, 9.8};
  return tovi_core::codec::to_postcard(s);
}

// The floor for BM_ImuDataSample: the same decode and encode without the filter, so the difference
// between the two is the fusion step.
void BM_ImuPostcardPeer(benchmark::State& st) {
  const auto b = imu_bytes(1);
  for (auto _ : st) {
    auto s = tovi_core::codec::from_postcard<fu::ImuData>(b);
    benchmark::DoNotOptimize(tovi_core::codec::to_postcard(*s));
  }
}
BENCHMARK(BM_ImuPostcardPeer);

void BM_ImuDataSample(benchmark::State& st) {
  fu::ImuComplementaryFilter f(0.98);
  std::uint64_t n = 0;
  std::vector<std::vector<std::uint8_t>> in;
  // Encoded before the loop so that building the inputs is not timed. The loop goes round these
  // 1,024 messages, while one filter lives through all of them and carries its state from sample
  // to sample.
  for (int i = 0; i < 1024; ++i) in.push_back(imu_bytes(i));
  for (auto _ : st) {
    auto s = tovi_core::codec::from_postcard<fu::ImuData>(in[n++ % in.size()]);
    benchmark::DoNotOptimize(tovi_core::codec::to_postcard(fu::imu_fusion_apply(f, *s)));
  }
}
BENCHMARK(BM_ImuDataSample);

void BM_JacobiSvdFivePeer(benchmark::State& st) {
  Eigen::Matrix3f m;
  // Symmetric and of full rank, with one positive and two negative diagonal entries. Asking for
  // both U and V makes each decomposition deliver full bases, not just singular values.
  m << 2, 0.1, 0.2, 0.1, -1, 0.05, 0.2, 0.05, -1.1;
  for (auto _ : st) {
    for (int i = 0; i < 5; ++i) {
      Eigen::JacobiSVD<Eigen::Matrix3f> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
      benchmark::DoNotOptimize(svd.singularValues());
    }
  }
}
BENCHMARK(BM_JacobiSvdFivePeer);

void BM_EmfPosesFrame(benchmark::State& st) {
  const auto s = script();
  // The calibration and the frames come from the same script, so the solver works on readings that
  // fit its calibration. value() throws if the bytes do not decode.
  es::EmfSolver solver(tovi_core::codec::from_postcard<es::EmfCalibrationData>(tovi_sim::glove_emf_calibration_bytes(s)).value());
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 0; i < 256; ++i) frames.push_back(tovi_sim::glove_emf_frame(s, i, 7700 * i));
  std::size_t n = 0;
  for (auto _ : st) {
    // One pass covers the whole work for a sample: decoding the raw frame, solving, changing the
    // axes of each pose in place, and encoding the result.
    auto raw = tovi_core::codec::from_postcard<es::EmfRawData>(frames[n++ % frames.size()]);
    auto out = solver.solve(*raw, "r_hand_emf_tx");
    for (auto& p : out.poses) gh::emf_change_of_axes(p, HandSide::Right);
    benchmark::DoNotOptimize(tovi_core::codec::to_postcard(out));
  }
}
BENCHMARK(BM_EmfPosesFrame);

void BM_ReachPlaneBuild(benchmark::State& st) {
  // The text is copied once outside the loop, so the loop times only the work from URDF text to
  // reach geometry.
  const std::string urdf(tovi_sdk::devices::tovi_glove::hand_model::builtin_hand_urdf(HandSide::Right));
  for (auto _ : st) {
    benchmark::DoNotOptimize(tovi_sdk::devices::tovi_glove::emf_reach::reach_geometry_from_urdf(urdf, HandSide::Right));
  }
}
BENCHMARK(BM_ReachPlaneBuild)->Unit(benchmark::kMillisecond);

using glove_bench::published;

void BM_HandIkStep(benchmark::State& st) {
  const auto s = script();
  // One solver serves all iterations, so building it from the URDF is not timed and whatever it
  // keeps between calls carries over, as it would in a running stream.
  auto solver = ik::build_hand_ik_solver(s.urdf, HandSide::Right).value();
  std::vector<tovi_core::schemas::generated::emf_pose_array::EmfPoseArray> in;
  for (int i = 0; i < 64; ++i) in.push_back(published(s, i));
  std::size_t n = 0;
  for (auto _ : st) benchmark::DoNotOptimize(ik::solve_hand_ik(*solver, in[n++ % in.size()]));
}
// CPU time is taken from the whole process because a solve may spread over several threads, and
// the calling thread's time alone would miss the others. Real time decides how many iterations
// run.
BENCHMARK(BM_HandIkStep)->MeasureProcessCPUTime()->UseRealTime();

void BM_SolveFingersPeer(benchmark::State& st) {
  const auto s = script();
  auto solver = tovi_caliber::api::IkApiSolver::from_urdf_str(s.urdf).value();
  (void)solver.set_parallel(true);
  // The same 64 published frames as in BM_HandIkStep, converted to the library's type ahead of the
  // loop. The gap between the two benchmarks is therefore what the SDK's step adds around the
  // solve.
  std::vector<std::array<tovi_caliber::api::FingerObservation, 5>> in;
  for (int i = 0; i < 64; ++i) {
    const auto a = published(s, i);
    std::array<tovi_caliber::api::FingerObservation, 5> o;
    // Relies on published() filling exactly five poses, in the same finger order that the solver's
    // array uses.
    for (int f = 0; f < 5; ++f) {
      const auto& q = a.poses[f].pose.orientation;
      o[f].orientation = {q.x, q.y, q.z, q.w};
      o[f].position = a.poses[f].pose.position;
    }
    in.push_back(o);
  }
  std::size_t n = 0;
  for (auto _ : st) {
    // The span has a fixed length of five; the array's type proves that length at compile time,
    // and no observation is copied.
    benchmark::DoNotOptimize(solver.solve_fingers(std::span<const tovi_caliber::api::FingerObservation, 5>(in[n++ % in.size()])));
  }
}
BENCHMARK(BM_SolveFingersPeer)->MeasureProcessCPUTime()->UseRealTime();

void BM_StructuralOffset(benchmark::State& st) {
  const auto s = script();
  auto sp = tovi_core::codec::from_postcard<es::EmfSpatialCalibrationData>(tovi_sim::glove_emf_spatial_bytes(s)).value();
  const auto rec = gh::structural_records(sp);
  // Reused without a reset, so each call works on the array that the call before left behind. This
  // keeps a copy out of the timing; only the time matters here, not the resulting poses.
  auto a = published(s, 3);
  for (auto _ : st) {
    gh::apply_structural(a, rec, HandSide::Right);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_StructuralOffset);

void BM_TfRotation(benchmark::State& st) {
  // Left empty: this times the path on which no extra rotation is configured.
  const std::optional<std::array<float, 3>> rpy;
  // The quaternion is close to unit length: 0.01 + 0.04 + 0.09 + 0.859 is about 0.999.
  for (auto _ : st) benchmark::DoNotOptimize(gh::tf_rotation({0.1, 0.2, 0.3, 0.927}, HandSide::Right, rpy));
}
BENCHMARK(BM_TfRotation);

void BM_SkeletonMessage(benchmark::State& st) {
  const auto s = script();
  auto solver = ik::build_hand_ik_solver(s.urdf, HandSide::Right).value();
  // Solved once up front, so the loop holds only the building and encoding of the message.
  const auto r = ik::solve_hand_ik(*solver, published(s, 1)).value();
  for (auto _ : st) {
    benchmark::DoNotOptimize(tovi_core::codec::to_postcard(gh::skeleton_message(r.frames, r.confidences, 1, 2, "r_wrist")));
  }
}
BENCHMARK(BM_SkeletonMessage);

void BM_OfflineCachedCall(benchmark::State& st) {
  auto store = tovi_sdk::params::SdkParamStore::new_empty("bench", 1, "");
  auto p = tovi_sdk::devices::tovi_glove::ToviGloveOfflinePipeline::create_with_store(*store, HandSide::Right, std::nullopt).value();
  // The same input goes to each call. The untimed call below does the full computation, and the
  // timed ones then repeat it with unchanged data, which is what lets a cached result answer.
  const auto in = published(script(), 1);
  (void)p->compute_hand_joint_angles(in);
  for (auto _ : st) benchmark::DoNotOptimize(p->compute_hand_joint_angles(in));
}
BENCHMARK(BM_OfflineCachedCall);

}  // namespace
