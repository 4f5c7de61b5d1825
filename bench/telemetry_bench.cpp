// Telemetry costs beside their peers in the same run:
// - a collector-delivered track call (envelope, identity properties, JSON text, channel send)
//   beside RapidJSON writing the same properties plus an mpsc send;
// - a one-event queue file beside open/write/close of the same bytes;
// - the IK-calibration encoding of six 200-frame actions beside zlib's gzip level 1 alone.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/rt/mpsc.hpp"
#include "tovi_sdk/telemetry/ik_calibration.hpp"
#include "tovi_sdk/telemetry/telemetry.hpp"

namespace tel = tovi_sdk::telemetry;
namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path p = [] {
    auto d = tovi_core::platform::PrivateTempDir::create("tovi-telemetry-bench-");
    return d->release();
  }();
  return p;
}

void start_local() {
  static bool once = [] {
    ::setenv("HOME", scratch().c_str(), 1);
    ::setenv("TOVI_TELEMETRY_NO_UPLOAD", "1", 1);
    tel::start_telemetry(tel::telemetry_config());
    return true;
  }();
  (void)once;
}

void BM_TrackParamsUpdate(benchmark::State& st) {
  start_local();
  const tel::ParamsUpdate p{"hand_model_path"};
  for (auto _ : st) {
    tel::track_params_update(p);
    // Keep the channel from filling: a full channel would only count drops.
    if (tel::telemetry_dropped_events() > 0) st.SkipWithError("channel full");
  }
}
BENCHMARK(BM_TrackParamsUpdate)->Iterations(3000);

void BM_RapidJsonPropertiesPlusMpsc(benchmark::State& st) {
  auto [tx, rx] = tovi_core::rt::mpsc::unbounded_channel<tel::QueuedTelemetryEvent>();
  std::uint64_t seq = 0;
  for (auto _ : st) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    w.Key("env"); w.String("production");
    w.Key("event_type"); w.String("behavior");
    w.Key("payload"); w.StartObject(); w.Key("param_key"); w.String("hand_model_path"); w.EndObject();
    w.Key("plat_source"); w.String("sdk");
    w.Key("seq"); w.Uint64(seq++);
    w.Key("session_id"); w.String("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
    w.Key("software_version"); w.String("2026.11.23");
    w.Key("system"); w.String("Linux");
    w.EndObject();
    (void)tx.send({"behavior.params_update", "1b4e28ba-2fa1-41d2-883f-0016d3cca427", sb.GetString(),
                   "2026-01-02T03:04:05.001500+00:00"});
    (void)rx.try_recv();
  }
}
BENCHMARK(BM_RapidJsonPropertiesPlusMpsc)->Iterations(3000);

tel::QueuedTelemetryEvent sample_event() {
  return {"behavior.params_update", "1b4e28ba-2fa1-41d2-883f-0016d3cca427",
          "{\"env\":\"production\",\"event_type\":\"behavior\",\"payload\":{\"param_key\":\"k\"},\"seq\":1}",
          "2026-01-02T03:04:05.001500+00:00"};
}

void BM_QueueFileOneEvent(benchmark::State& st) {
  const fs::path dir = scratch() / "bench-queue";
  const std::vector<tel::QueuedTelemetryEvent> one{sample_event()};
  for (auto _ : st) {
    auto p = tel::create_queue_file(dir, one);
    st.PauseTiming();
    fs::remove(*p);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_QueueFileOneEvent);

void BM_OpenWriteCloseSameBytes(benchmark::State& st) {
  const fs::path file = scratch() / "plain";
  const std::vector<tel::QueuedTelemetryEvent> one{sample_event()};
  const auto bytes = tovi_sdk::records::telemetry::encode_queue(one);
  for (auto _ : st) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::fsync(fd);
    ::close(fd);
    st.PauseTiming();
    fs::remove(file);
    st.ResumeTiming();
  }
}
BENCHMARK(BM_OpenWriteCloseSameBytes);

std::map<std::string, std::vector<tel::FingertipPoses>> actions() {
  std::map<std::string, std::vector<tel::FingertipPoses>> m;
  for (const auto& n : tel::required_ik_actions()) {
    std::vector<tel::FingertipPoses> v(200);
    for (std::size_t i = 0; i < v.size(); ++i) {
      v[i].header.seq = static_cast<std::uint32_t>(i);
      v[i].poses.resize(5);
      for (std::size_t k = 0; k < 5; ++k) v[i].poses[k].confidence = 0.001f * static_cast<float>(i * 5 + k);
    }
    m[n] = std::move(v);
  }
  return m;
}

void BM_IkCalibrationSixActions(benchmark::State& st) {
  const auto a = actions();
  for (auto _ : st) benchmark::DoNotOptimize(tel::encode_ik_calibration("right", "<robot/>", a));
}
BENCHMARK(BM_IkCalibrationSixActions);

void BM_ZlibGzipLevel1Alone(benchmark::State& st) {
  const auto a = actions();
  std::vector<std::vector<std::uint8_t>> encoded;
  for (const auto& [name, frames] : a) {
    std::vector<std::uint8_t> pc{200, 1};
    for (const auto& f : frames) tovi_core::codec::postcard::encode(tovi_type_desc(&f), &f, pc);
    encoded.push_back(std::move(pc));
  }
  for (auto _ : st) {
    for (const auto& pc : encoded) benchmark::DoNotOptimize(tel::gzip_level1(pc));
  }
}
BENCHMARK(BM_ZlibGzipLevel1Alone);

}  // namespace
