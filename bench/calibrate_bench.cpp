// The calibrate procedure's per-frame work: the pose collector (stability, constraints and the
// diagnostics of a progress record) beside a copy of the frame's positions, record_emf_frame while
// the recorder writes a step file, and the memory the recording's index takes per frame.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/execute/calibrate/collector.hpp"
#include "tovi_sdk/execute/calibrate/recording.hpp"
#include "tovi_sdk/manager/manager.hpp"

namespace {

namespace cal = tovi_sdk::execute::calibrate;
namespace rec = tovi_sdk::execute::calibrate::recording;

cal::EmfPoseArray make_frame(std::uint32_t seq) {
  cal::EmfPoseArray f;
  f.header.seq = seq;
  f.header.timestamp_us = 1000 * seq;
  f.header.frame_id = "emf";
  f.poses.resize(5);
  for (std::size_t i = 0; i < 5; ++i) {
    const float a = 0.001f * static_cast<float>(seq % 7);
    f.poses[i].pose.position = {0.05f * static_cast<float>(i) + a, 0.02f, 0.1f};
    f.poses[i].pose.orientation = {0.0f, 0.0f, std::sin(0.1f * static_cast<float>(i)), std::cos(0.1f * static_cast<float>(i))};
    f.poses[i].confidence = 1.0f;
  }
  return f;
}

// One frame through the collector of the first pose, constraints and progress records on.
void BM_CollectorPerFrame(benchmark::State& state) {
  std::vector<const cal::PoseSpec*> poses;
  for (const auto& p : cal::calibration_poses()) poses.push_back(&p);
  cal::PoseCollector c(poses, false, cal::Handedness::Right, true);
  std::vector<tovi_sdk::device::ExecuteFeedback> out;
  auto now = cal::Clock::now();
  c.begin_pose(now, out);
  std::uint32_t seq = 0;
  const auto frame = make_frame(0);
  for (auto _ : state) {
    now += std::chrono::milliseconds(8);  // 130 Hz: a progress record every 0.3 s
    out.clear();
    benchmark::DoNotOptimize(c.on_frame(frame, now, out));
    benchmark::DoNotOptimize(out.data());
    ++seq;
  }
}
BENCHMARK(BM_CollectorPerFrame);

// The peer: copying the frame's positions out (what any per-frame consumer does at least).
void BM_CopyPositions(benchmark::State& state) {
  const auto frame = make_frame(0);
  for (auto _ : state) {
    auto p = cal::frame_positions(frame);
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_CopyPositions);

// record_emf_frame while the worker writes a 20,000-frame step: p99 and max of single calls.
void BM_RecordEmfFrameWhileAStepIsWritten(benchmark::State& state) {
  auto dir = tovi_core::platform::PrivateTempDir::create("tovi-calbench-");
  if (!dir) {
    state.SkipWithError("no temp dir");
    return;
  }
  rec::CalibrationRecordingRequest req;
  req.sdk_user_id = "u_bench";
  req.device_sn = "GLV-B";
  req.topic_namespace = "glove";
  req.hand_side = "right";
  req.recordings_root = dir->path();
  auto rt = tovi_sdk::manager::sdk_runtime_handle();
  auto started = rt.block_on(rec::start_calibration_recording(req, tovi_core::rt::CancellationToken()));
  auto* r = std::get_if<std::shared_ptr<rec::CalibrationRecording>>(&started);
  if (!r) {
    state.SkipWithError("no recording");
    return;
  }
  std::vector<cal::EmfPoseArray> big;
  for (std::uint32_t i = 0; i < 20000; ++i) big.push_back(make_frame(i));
  std::vector<double> ns;
  std::uint32_t seq = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    (*r)->queue_calibration_step(seq, "flat_open", big, 1, 0);
    state.ResumeTiming();
    for (int i = 0; i < 2000; ++i) {
      const auto f = make_frame(++seq);
      const auto t0 = std::chrono::steady_clock::now();
      (*r)->record_emf_frame(f);
      ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));  // about the stream's pace
    }
  }
  std::sort(ns.begin(), ns.end());
  state.counters["p99_us"] = ns[static_cast<std::size_t>(0.99 * static_cast<double>(ns.size() - 1))] / 1000.0;
  state.counters["p50_us"] = ns[ns.size() / 2] / 1000.0;
  rt.block_on((*r)->finish(rec::CalibrationRunStatus::Success, std::nullopt));
}
BENCHMARK(BM_RecordEmfFrameWhileAStepIsWritten)->Iterations(3)->Unit(benchmark::kMillisecond);

// Bytes the receive index keeps per frame (heap growth over 100,000 entries).
void BM_ReceiveIndexBytesPerFrame(benchmark::State& state) {
  for (auto _ : state) {
    rec::FrameReceiveIndex index;
    const auto before = mallinfo2().uordblks;
    for (std::uint32_t i = 0; i < 100000; ++i) index.times[{i, 1000ULL * i}] = i;
    const auto after = mallinfo2().uordblks;
    state.counters["bytes_per_frame"] = static_cast<double>(after - before) / 100000.0;
  }
}
BENCHMARK(BM_ReceiveIndexBytesPerFrame)->Iterations(1);

}  // namespace
