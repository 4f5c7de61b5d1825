// The glove's C exports beside what they wrap, in one run.
//   BM_TypedBesideRawImu: a simulated glove streams ImuData on "imu_raw/palm" at 1 kHz; a typed
//     subscription (tovi_glove_subscribe_imu_palm) and a raw one (tovi_sub_open) of the same
//     topic run together for 1 s. Counters: p50 latency (send to callback) of each, in µs, and
//     their difference.
//   BM_OfflineFirstSecondThird: one EMF frame: joint angles (the solve), then skeleton and tip
//     poses of the same frame (the memo). Counters: each in µs and the 2nd/3rd as % of the 1st.
//   BM_OfflineImu / BM_CppImuFilter: one palm IMU computation through the C export, and the C++
//     filter update alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovi/tovi.h"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_sdk/algorithms/imu_fusion.hpp"
#include "tovi_sim/glove_emf.hpp"
#include "tovi_sim/manager_glove.hpp"
#include "tovi_sim/sim_device.hpp"

namespace {

using namespace std::chrono_literals;
using tovi_core::schemas::generated::imu_data::ImuData;

// Reads the system clock because the stream stamps its messages with this same function, and a
// latency is the difference of two such readings. Resolution is one whole microsecond.
std::uint64_t wall_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The latencies one callback saw, in µs.
struct Latencies {
  // Guards us, which callbacks append to while the benchmark thread sleeps.
  std::mutex mu;
  std::vector<double> us;
  void add(std::uint64_t sent_us) {
    // Both times become double before the subtraction, so a clock stepped back between send and
    // callback gives a small negative latency instead of a wrapped unsigned value.
    const double d = static_cast<double>(wall_us()) - static_cast<double>(sent_us);
    std::lock_guard lk(mu);
    us.push_back(d);
  }
  // Takes the element at index size/2 by partial sorting: of 4 samples that is the third smallest.
  // It reorders the samples but keeps them all, so repeated calls give the same value. With no
  // samples the result is NAN.
  double p50() {
    std::lock_guard lk(mu);
    if (us.empty()) return NAN;
    std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
    return us[us.size() / 2];
  }
};

// ud is the Latencies object given at subscription. Events other than data carry no sample and are
// skipped.
void on_typed(uint8_t event, const ToviImuData* msg, void* ud) {
  if (event == TOVI_SUB_EVENT_DATA && msg != nullptr) static_cast<Latencies*>(ud)->add(msg->header.timestamp_us);
}

// The raw payload is postcard ImuData: the header's seq, then its timestamp, both varints.
bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  // Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02
  // gives 0x2C + (2 << 7) = 44 + 256 = 300. p is left just past the bytes read, so a second call
  // continues with the next field.
  v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  // Reached when the input ends inside a number or when ten bytes all had the high bit set.
  return false;
}
void on_raw(uint8_t event, const uint8_t* data, size_t len, uint64_t, uint64_t, void* ud) {
  if (event != TOVI_SUB_EVENT_DATA) return;
  const std::uint8_t* p = data;
  std::uint64_t seq = 0, ts = 0;
  // seq is not used, but it has to be decoded first because its length decides where the timestamp
  // starts. A payload too short for both fields adds no sample.
  if (varint(p, data + len, seq) && varint(p, data + len, ts)) static_cast<Latencies*>(ud)->add(ts);
}

void BM_TypedBesideRawImu(benchmark::State& state) {
  tovi_sim::SimConfig cfg;
  cfg.serial = "BENCHTYPEDIMU001";
  tovi_sim::ManagerGloveOptions o;
  // The resource has to be in the options before the profile is applied, since the profile is what
  // carries them into cfg.
  o.extra.push_back(tovi_sim::ExtraResource{"imu_raw/palm", 0x04, ImuData::kSchemaId});
  tovi_sim::apply_manager_glove_profile(cfg, o);
  cfg.stream_rate_hz = 1000;
  cfg.stream_payload = [](std::uint16_t, std::uint16_t, std::uint64_t n, std::uint64_t) {
    ImuData s;
    s.header.seq = static_cast<std::uint32_t>(n);
    s.header.timestamp_us = wall_us();  // the send time: the simulator's clock is the host's
    s.header.frame_id = "palm";
    // The quaternion is stored x, y, z, w, so this is the identity rotation, the same one c_sample
    // sets through w.
    s.orientation = {0, 0, 0, 1};
    s.linear_acceleration = {0, 0, 9.80665};
    return tovi_core::codec::to_postcard(s);
  };
  tovi_sim::SimDevice sim(cfg);
  sim.start();
  ToviConnectTarget t{};
  t.kind = TOVI_TARGET_KIND_ADDR;
  // t.value only borrows characters, so the address lives in a named string that outlasts the
  // connect call.
  const std::string address = sim.udp_address();
  t.value = address.c_str();
  ToviConnectOptions opts;
  tovi_connect_options_default(&opts);
  opts.auto_time_sync = 0;
  opts.zenoh_fallback = 0;
  ToviDevice* dev = nullptr;
  if (tovi_connect(&t, "benchtyped", &opts, &dev) != TOVI_OK) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  for (auto _ : state) {
    // Both subscriptions keep a pointer to these, so they are declared ahead of them and must stay
    // alive until both are closed. Each iteration starts with empty samples.
    Latencies typed, raw;
    ToviSubscription *ts = nullptr, *rs = nullptr;
    if (tovi_glove_subscribe_imu_palm(dev, on_typed, &typed, &ts) != TOVI_OK ||
        tovi_sub_open(dev, "imu_raw/palm", on_raw, &raw, &rs) != TOVI_OK) {
      state.SkipWithError(tovi_last_error());
      break;
    }
    // At 1 kHz this gives about 1000 messages per subscription, received while this thread sleeps.
    std::this_thread::sleep_for(1s);
    // Both subscriptions are closed before any result is read: typed.us.size() below is taken
    // without the mutex and relies on no callback still adding samples.
    tovi_sub_close(ts);
    tovi_sub_close(rs);
    state.counters["typed_p50_us"] = typed.p50();
    state.counters["raw_p50_us"] = raw.p50();
    // This is the difference of two medians, not the median of per-message differences.
    state.counters["typed_minus_raw_us"] = typed.p50() - raw.p50();
    state.counters["typed_msgs"] = static_cast<double>(typed.us.size());
  }
  tovi_dev_disconnect(dev);
  tovi_dev_release(dev);
}

// The environment variable overrides the source directory compiled in. A file that can't be opened
// gives an empty string, which the caller treats as failure.
std::string right_hand_urdf() {
  const char* root = std::getenv("TOVI_SOURCE_DIR");
  std::string text;
  std::FILE* fp = std::fopen((std::string(root ? root : TOVI_BENCH_SOURCE_DIR) + "/tovi_sdk/data/tovi_glove/right_hand.urdf").c_str(), "rb");
  if (fp == nullptr) return text;
  char buf[4096];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, got);
  std::fclose(fp);
  return text;
}

void BM_OfflineFirstSecondThird(benchmark::State& state) {
  tovi_sim::GloveEmfScript emf;
  emf.right = true;
  emf.urdf = right_hand_urdf();
  ToviGloveOfflinePipeline* p = nullptr;
  // An empty description is tested first, so no pipeline is created when the file is missing.
  if (emf.urdf.empty() || tovi_glove_offline_create("BENCHOFFLINE0001", TOVI_HANDEDNESS_RIGHT, nullptr, &p) != TOVI_OK) {
    state.SkipWithError("no pipeline");
    return;
  }
  // in.poses points into this vector, so it must not be resized. Each iteration overwrites the
  // five poses in place.
  std::vector<ToviEmfPose> poses(5);
  ToviEmfPoseArray in{};
  std::strcpy(in.header.frame_id, "r_hand_emf_tx");
  in.poses = poses.data();
  in.poses_count = 5;
  double first = 0, second = 0, third = 0;
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Uses n before it is incremented: the first iteration takes frame 0 of the script and sends
    // it with seq 1.
    const auto truth = tovi_sim::glove_emf_truth(emf, n);
    for (int i = 0; i < 5; ++i) {
      poses[i].pose.position = {static_cast<float>(truth.coil_pos[i][0]), static_cast<float>(truth.coil_pos[i][1]),
                                static_cast<float>(truth.coil_pos[i][2])};
      const auto& q = truth.coil_rot[i];
      poses[i].pose.orientation = {static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                                   static_cast<float>(q[3])};
      poses[i].confidence = 1;
    }
    // From here on the frame stays unchanged, because the second and third calls are only
    // comparable with the first if all three get the same input.
    in.header.seq = static_cast<uint32_t>(++n);
    ToviHandJointAngles a{};
    ToviHandSkeleton s{};
    ToviFingertipPoses tips{};
    // The order of the calls matters: the first one on a new frame pays for the solve. The
    // statuses are checked only after t3, which keeps the checks out of the three intervals.
    const auto t0 = std::chrono::steady_clock::now();
    const ToviStatus s1 = tovi_glove_offline_compute_hand_joint_angles(p, &in, &a);
    const auto t1 = std::chrono::steady_clock::now();
    const ToviStatus s2 = tovi_glove_offline_compute_hand_skeleton(p, &in, &s);
    const auto t2 = std::chrono::steady_clock::now();
    const ToviStatus s3 = tovi_glove_offline_compute_tip_poses(p, &in, &tips);
    const auto t3 = std::chrono::steady_clock::now();
    if (s1 != TOVI_OK || s2 != TOVI_OK || s3 != TOVI_OK) {
      state.SkipWithError(tovi_last_error());
      break;
    }
    first += std::chrono::duration<double, std::micro>(t1 - t0).count();
    second += std::chrono::duration<double, std::micro>(t2 - t1).count();
    third += std::chrono::duration<double, std::micro>(t3 - t2).count();
    // The outputs are freed outside the intervals t0 to t3, so the counters exclude it, although
    // the benchmark's own loop time includes it.
    tovi_hand_joint_angles_free(&a);
    tovi_hand_skeleton_free(&s);
    tovi_fingertip_poses_free(&tips);
  }
  // Avoids dividing by zero when no frame was run.
  const double k = n > 0 ? static_cast<double>(n) : 1.0;
  state.counters["first_us"] = first / k;
  state.counters["second_us"] = second / k;
  state.counters["third_us"] = third / k;
  // A ratio of totals: 200 µs for the first calls and 10 µs for the second gives 5 %.
  state.counters["second_pct"] = first > 0 ? 100.0 * second / first : 0;
  state.counters["third_pct"] = first > 0 ? 100.0 * third / first : 0;
  tovi_glove_offline_free(p);
}

// Zeroing the struct first defines every field not set below. Timestamps advance by 1000 µs per
// sample (1000, 2000, 3000), which is a 1 kHz stream, and BM_CppImuFilter uses the same formula
// and values so that both get equal input.
ToviImuData c_sample(std::uint64_t n) {
  ToviImuData s;
  std::memset(&s, 0, sizeof s);
  s.header.seq = static_cast<uint32_t>(n);
  s.header.timestamp_us = 1000 + n * 1000;
  std::strcpy(s.header.frame_id, "palm");
  s.orientation.w = 1;
  s.angular_velocity = {0.01, 0.02, 0.5};
  s.linear_acceleration = {0.1, 0.2, 9.80665};
  return s;
}

void BM_OfflineImu(benchmark::State& state) {
  ToviGloveOfflinePipeline* p = nullptr;
  if (tovi_glove_offline_create("BENCHOFFLINEIMU1", TOVI_HANDEDNESS_RIGHT, nullptr, &p) != TOVI_OK) {
    state.SkipWithError(tovi_last_error());
    return;
  }
  std::uint64_t n = 0;
  ToviImuData out;
  for (auto _ : state) {
    // Building the sample is part of the measured time here, as it is in BM_CppImuFilter.
    const ToviImuData in = c_sample(n++);
    if (tovi_glove_offline_compute_imu_data_palm(p, &in, &out) != TOVI_OK) state.SkipWithError(tovi_last_error());
    benchmark::DoNotOptimize(out);
  }
  tovi_glove_offline_free(p);
}

void BM_CppImuFilter(benchmark::State& state) {
  // Created once outside the loop, so its state carries over from sample to sample like that of a
  // running stream.
  tovi_sdk::algorithms::imu_fusion::ImuComplementaryFilter f(0.98);
  std::uint64_t n = 0;
  for (auto _ : state) {
    ImuData s;
    s.header.seq = static_cast<std::uint32_t>(n);
    s.header.timestamp_us = 1000 + n * 1000;
    s.header.frame_id = "palm";
    s.orientation = {0, 0, 0, 1};
    s.angular_velocity = {0.01, 0.02, 0.5};
    s.linear_acceleration = {0.1, 0.2, 9.80665};
    ++n;
    auto q = f.update(s);
    // Keeps the compiler from dropping an update whose result is otherwise unused.
    benchmark::DoNotOptimize(q);
  }
}

}  // namespace

// One iteration already lasts a fixed second, so the spread comes from the nine repetitions, each
// with its own simulator and connection.
BENCHMARK(BM_TypedBesideRawImu)->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);
// Each repetition creates a new pipeline and starts again at frame 0, so all nine run the same 200
// frames.
BENCHMARK(BM_OfflineFirstSecondThird)->Iterations(200)->Repetitions(9);
// Alternated, so that the machine's load falls on both alike.
BENCHMARK(BM_OfflineImu)->Repetitions(9);
BENCHMARK(BM_CppImuFilter)->Repetitions(9);
