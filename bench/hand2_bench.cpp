// The second-generation hand's hot paths, each beside its peer in the same run.
//   BM_TypedGetMitParams / BM_ClientGetTypedMitParams   typed GET of "mit_params" through the
//       device (parameter log off) beside the link client's get_typed, against the simulated hand
//       on 127.0.0.1; counter p50_us
//   BM_RenderMitParams / BM_RapidJsonMitParams          the parameter log's value text of 20 MIT
//       gains beside RapidJSON's writer producing the same JSON
//   BM_ProcessRealtimeFrame / BM_BareRealtimeDecode     one 20-joint realtime frame into both
//       outputs (fault log included) beside a bare postcard decode of the frame
//   BM_ImageAssemblyPerSample / BM_MemcpyPerSample      one 256-byte fingertip sample into the
//       image assembler (a 6 KiB JPEG every 24 samples) beside a memcpy of the same bytes
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/schemas/generated/fingertip_sensor_data.hpp"
#include "tovi_core/schemas/generated/mit_params.hpp"
#include "tovi_core/schemas/generated/realtime_stream_frame.hpp"
#include "round_trip.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/devices/tovi_hand_2/fingertip_image.hpp"
#include "tovi_sdk/devices/tovi_hand_2/realtime.hpp"
#include "tovi_sdk/log/param_log.hpp"
#include "tovi_sdk/manager/manager.hpp"
#include "tovi_sim/hand2_sim.hpp"

#ifdef TOVI_HAVE_RAPIDJSON
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

namespace h2 = tovi_sdk::devices::tovi_hand_2;
namespace sh = tovi_sdk::subscription_hub;
namespace gen = tovi_core::schemas::generated;
namespace pc = tovi_core::codec;
using MitParams = gen::mit_params::MitParams;

// One simulated hand and one connected device, shared by the two GET benchmarks so that both
// measure over the same setup.
struct Rig {
  // Declared before dev because members are destroyed in reverse order: the device goes away while
  // the simulated hand it talks to still exists.
  std::unique_ptr<tovi_sim::Hand2Sim> hand;
  std::optional<tovi_sdk::device::ToviDevice> dev;
  Rig() {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a string
    // literal. HOME is switched before connecting, so whatever looks it up from then on gets the
    // temporary directory; if mkdtemp fails, HOME stays as it was.
    static char home[] = "/tmp/tovi-hand2-bench-XXXXXX";
    if (::mkdtemp(home)) ::setenv("HOME", home, 1);
    hand = std::make_unique<tovi_sim::Hand2Sim>(tovi_sim::Hand2SimOptions{.serial = "BENCHHAND20001"});
    tovi_sdk::manager::SdkConnectOptions o;
    o.auto_time_sync_interval_ms = std::nullopt;
    o.zenoh_sharing = false;
    auto d = tovi_sdk::manager::SdkManager::global().connect(tovi_sdk::manager::ByAddress{hand->address()}, "bench", o);
    // A throw here leaves the static in get() unconstructed, so the next call to get() builds the
    // rig again from the start.
    if (!d) throw std::runtime_error(d.error().to_string());
    dev = std::move(d).value();
    // The level is process-wide and nothing here restores it, so benchmarks that run after the rig
    // is built also run with logging off.
    tovi_core::log::set_max_level(tovi_core::log::LogLevel::Off);
  }
  // Built on the first call, so a run filtered to the other benchmarks starts no simulated hand.
  static Rig& get() {
    static Rig r;
    return r;
  }
};


void BM_TypedGetMitParams(benchmark::State& state) {
  auto& r = Rig::get();
  tovi_bench::timed_round_trips(state, [&] { return tovi_sdk::device::device_param_get_typed<MitParams>(*r.dev, "mit_params").ok(); });
}
void BM_ClientGetTypedMitParams(benchmark::State& state) {
  auto& r = Rig::get();
  // Goes through the client of the same device, so the gap to BM_TypedGetMitParams is the cost of
  // the device layer above it.
  tovi_bench::timed_round_trips(state, [&] { return tovi_client::backend::get_typed<MitParams>(r.dev->client(), "mit_params").ok(); });
}

// Twenty joints with kp from 1.25 to 10.75 and kd from 0 to 1.1875. All are multiples of 1/16,
// hence exact in float, and widening them to double for RapidJSON adds no stray digits.
MitParams gains() {
  MitParams p;
  for (int j = 0; j < 20; ++j) p.joints.push_back({1.25F + 0.5F * static_cast<float>(j), 0.0625F * static_cast<float>(j)});
  return p;
}

void BM_RenderMitParams(benchmark::State& state) {
  const auto p = gains();
  for (auto _ : state) {
    auto s = tovi_sdk::log::param_log::render_param_value(tovi_sdk::log::param_log::ParamClass::Known, p);
    benchmark::DoNotOptimize(s);
  }
}

#ifdef TOVI_HAVE_RAPIDJSON
void BM_RapidJsonMitParams(benchmark::State& state) {
  const auto p = gains();
  for (auto _ : state) {
    // Buffer and writer are created anew in each iteration, so their allocations count just as
    // those of the rendered string do in the peer.
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("joints");
    w.StartArray();
    for (const auto& g : p.joints) {
      w.StartObject();
      w.Key("kp");
      w.Double(g.kp);
      w.Key("kd");
      w.Double(g.kd);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    // The copy makes both sides end with an owned std::string.
    std::string s(sb.GetString(), sb.GetSize());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RapidJsonMitParams);
#endif

std::vector<std::uint8_t> realtime_frame() {
  gen::realtime_stream_frame::RealtimeStreamFrame f;
  f.header.seq = 7;
  f.header.timestamp_us = 123456789;
  f.num_joints = 20;
  for (std::uint8_t j = 0; j < 20; ++j) {
    gen::realtime_stream_entry::RealtimeStreamEntry e{};
    // Skips every fifth id: j = 3 gives 4, j = 4 gives 6, and j = 19 gives 24.
    e.nid = static_cast<std::uint8_t>(j + j / 4 + 1);
    e.status_word = 0x37;
    e.pos_rad_jnt_fb = 0.01F * j;
    e.vel_rad_s_jnt_fb = 0.1F * j;
    e.effort = 0.2F;
    e.current = 0.5F;
    e.vbus_v_fb = 24.0F;
    e.mcu_temp_c_fb = 40.0F;
    // Just one joint, j = 7 with nid 9, reports an error, which brings the fault path into the
    // measured work.
    e.error_code_current = j == 7 ? 0x1234 : 0;
    f.joints.push_back(e);
  }
  return pc::to_postcard(f);
}

void BM_ProcessRealtimeFrame(benchmark::State& state) {
  const auto bytes = realtime_frame();
  // Lives outside the loop, so whatever state it keeps carries over from frame to frame.
  h2::RealtimeHandler handler("bench", "BENCH-NO-DEVICE");
  sh::FanoutMap outputs;
  auto [ts, tr] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
  auto [ds, dr] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
  outputs.insert_or_assign("joint_states", sh::FanoutChild{std::move(ts), sh::new_closed_flag()});
  outputs.insert_or_assign("joint_diagnostics", sh::FanoutChild{std::move(ds), sh::new_closed_flag()});
  for (auto _ : state) h2::process_realtime_frame(handler, bytes, outputs);  // the receivers lag; sends still land
  benchmark::DoNotOptimize(tr.try_recv());
  benchmark::DoNotOptimize(dr.try_recv());
}

void BM_BareRealtimeDecode(benchmark::State& state) {
  const auto bytes = realtime_frame();
  for (auto _ : state) {
    auto f = pc::from_postcard<gen::realtime_stream_frame::RealtimeStreamFrame>(bytes);
    benchmark::DoNotOptimize(f);
  }
}

// Cuts a 6144-byte buffer into 24 encoded samples. It starts with the JPEG start marker FF D8 and
// finishes with the end marker FF D9; the 0x11 filler holds no FF, so no other marker can appear
// between them.
std::vector<std::vector<std::uint8_t>> image_samples() {
  std::vector<std::uint8_t> jpeg(24 * 256, 0x11);
  jpeg[0] = 0xFF;
  jpeg[1] = 0xD8;
  jpeg[jpeg.size() - 2] = 0xFF;
  jpeg[jpeg.size() - 1] = 0xD9;
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint32_t i = 0; i < 24; ++i) {
    gen::fingertip_sensor_data::FingertipSensorData d;
    d.header.seq = i;
    d.data.assign(jpeg.begin() + i * 256, jpeg.begin() + (i + 1) * 256);
    out.push_back(pc::to_postcard(d));
  }
  return out;
}

void BM_ImageAssemblyPerSample(benchmark::State& state) {
  // Set here as well because a filtered run may never construct Rig.
  tovi_core::log::set_max_level(tovi_core::log::LogLevel::Off);  // the sequence restarts with each image
  const auto samples = image_samples();
  h2::FingertipImageAssembler a("index");
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.push(samples[i]));
    // Samples go in strictly in order, and index 23 wraps to 0, which begins the next image.
    i = (i + 1) % samples.size();
  }
  state.counters["images"] = static_cast<double>(a.images());
}

void BM_MemcpyPerSample(benchmark::State& state) {
  // 6912 bytes are 27 blocks of 256. The offset wraps at 6656, so it runs from 0 to 6400 and a
  // copy ends at 6656 at the latest, inside dst.
  std::vector<std::uint8_t> src(256, 0x11), dst(6912);
  std::size_t at = 0;
  for (auto _ : state) {
    std::memcpy(dst.data() + at, src.data(), src.size());
    at = (at + 256) % (dst.size() - 256);
    benchmark::DoNotOptimize(dst.data());
  }
}

}  // namespace

// Both round-trip benchmarks get the same fixed iteration count, so their medians rest on equally
// many samples.
BENCHMARK(BM_TypedGetMitParams)->Iterations(2000);
BENCHMARK(BM_ClientGetTypedMitParams)->Iterations(2000);
BENCHMARK(BM_RenderMitParams);
BENCHMARK(BM_ProcessRealtimeFrame);
BENCHMARK(BM_BareRealtimeDecode);
BENCHMARK(BM_ImageAssemblyPerSample);
BENCHMARK(BM_MemcpyPerSample);
