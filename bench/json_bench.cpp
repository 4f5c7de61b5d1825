// JSON record codec against RapidJSON on the same values in the same run:
// compact writing of ImuData and TactileFrame (peer: rapidjson::Writer into a StringBuffer)
// and reading TactileFrame (peer: rapidjson::Document::Parse plus copying into the record).
#include <benchmark/benchmark.h>
#include "alternating.hpp"

#include <string>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_core/schemas/generated/tactile_frame.hpp"

#ifdef TOVI_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#endif

namespace {

using tovi_core::codec::from_json;
using tovi_core::codec::to_json_into;
using tovi_core::schemas::generated::imu_data::ImuData;
using tovi_core::schemas::generated::tactile_frame::TactileFrame;

ImuData make_imu() {
  ImuData m;
  m.header.seq = 123456;
  m.header.timestamp_us = 1734567890123456ull;
  m.header.frame_id = "imu_link";
  m.orientation = {0.0123456789, -0.7071067811865476, 0.25, 0.7071067811865475};
  for (int i = 0; i < 9; ++i) {
    // Indices 0, 4 and 8 are the diagonal of a 3 x 3 matrix, so each covariance mixes three short
    // decimals with six zeros.
    m.orientation_covariance[i] = i % 4 == 0 ? 0.0012 : 0.0;
    m.angular_velocity_covariance[i] = i % 4 == 0 ? 0.0004 : 0.0;
    m.linear_acceleration_covariance[i] = i % 4 == 0 ? 0.0025 : 0.0;
  }
  m.angular_velocity = {0.01234, -0.5, 1.75};
  m.linear_acceleration = {0.123, 9.80665, -0.04};
  return m;
}

TactileFrame make_tactile() {
  TactileFrame f;
  f.header.seq = 42;
  f.header.timestamp_us = 1734567890123456ull;
  f.header.frame_id = "left_palm";
  f.data.resize(744);
  // 37 shares no factor with 1000 and 744 is below 1000, so no value repeats. The steps run 0, 37,
  // 74 and wrap at i = 28 to 36, giving 0, 0.4551, 0.9102 and later 0.4428. The varied digits keep
  // number formatting from being measured on one easy case.
  for (int i = 0; i < 744; ++i) f.data[i] = static_cast<float>((i * 37) % 1000) * 0.0123f;
  return f;
}

void BM_Tovi_WriteImu(benchmark::State& state) {
  const ImuData m = make_imu();
  std::string out;
  for (auto _ : state) {
    // The string is cleared rather than recreated so that its storage can be reused; after the
    // first write the loop measures formatting more than allocation.
    out.clear();
    to_json_into(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The input never changes, so the size of the last text stands for each iteration's output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Tovi_WriteImu);

void BM_Tovi_WriteTactile(benchmark::State& state) {
  const TactileFrame f = make_tactile();
  std::string out;
  for (auto _ : state) {
    out.clear();
    to_json_into(f, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Tovi_WriteTactile);

void BM_Tovi_ReadTactile(benchmark::State& state) {
  // The RapidJSON reader below is given text made by the same call, so both sides parse identical
  // bytes.
  const std::string text = tovi_core::codec::to_json(make_tactile());
  for (auto _ : state) {
    auto r = from_json<TactileFrame>(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Tovi_ReadTactile);

#ifdef TOVI_HAVE_RAPIDJSON
template <class W>
void rj_header(W& w, const tovi_core::schemas::generated::frame_header::FrameHeader& h) {
  w.StartObject();
  w.Key("seq");
  w.Uint(h.seq);
  w.Key("timestamp_us");
  w.Uint64(h.timestamp_us);
  w.Key("frame_id");
  // The length is passed explicitly, so the writer does not have to search for a terminator and
  // the string may contain zero bytes.
  w.String(h.frame_id.data(), static_cast<rapidjson::SizeType>(h.frame_id.size()));
  w.EndObject();
}

template <class W>
void rj_doubles(W& w, const double* v, int n) {
  w.StartArray();
  for (int i = 0; i < n; ++i) w.Double(v[i]);
  w.EndArray();
}

template <class W>
void rj_vec3(W& w, const tovi_core::schemas::generated::vector3_f64::Vector3F64& v) {
  w.StartObject();
  w.Key("x");
  w.Double(v.x);
  w.Key("y");
  w.Double(v.y);
  w.Key("z");
  w.Double(v.z);
  w.EndObject();
}

// RapidJSON's writing of ImuData and TactileFrame, measured alone and in turns with ours.
void rj_write_imu(rapidjson::StringBuffer& sb, const ImuData& m) {
  // Clear empties the buffer but keeps its memory, the counterpart of out.clear() on our side.
  // Without it each document would be appended to the one before.
  sb.Clear();
  // A Writer produces one root value, so each call makes a new one on the kept buffer. Its setup
  // is part of the measured time.
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("header");
  rj_header(w, m.header);
  w.Key("orientation");
  w.StartObject();
  w.Key("x");
  w.Double(m.orientation.x);
  w.Key("y");
  w.Double(m.orientation.y);
  w.Key("z");
  w.Double(m.orientation.z);
  w.Key("w");
  w.Double(m.orientation.w);
  w.EndObject();
  w.Key("orientation_covariance");
  rj_doubles(w, m.orientation_covariance.data(), 9);
  w.Key("angular_velocity");
  rj_vec3(w, m.angular_velocity);
  w.Key("angular_velocity_covariance");
  rj_doubles(w, m.angular_velocity_covariance.data(), 9);
  w.Key("linear_acceleration");
  rj_vec3(w, m.linear_acceleration);
  w.Key("linear_acceleration_covariance");
  rj_doubles(w, m.linear_acceleration_covariance.data(), 9);
  w.EndObject();
}

void rj_write_tactile(rapidjson::StringBuffer& sb, const TactileFrame& f) {
  sb.Clear();
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("header");
  rj_header(w, f.header);
  w.Key("data");
  w.StartArray();
  // RapidJSON's Writer has no float overload in use here, so each value is widened and written
  // with the digits of the double: 0.1f would come out as 0.10000000149011612. This affects both
  // the work done and the length of the text.
  for (float v : f.data) w.Double(static_cast<double>(v));
  w.EndArray();
  w.EndObject();
}

void BM_RapidJson_WriteImu(benchmark::State& state) {
  const ImuData m = make_imu();
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    rj_write_imu(sb, m);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sb.GetSize()));
}
BENCHMARK(BM_RapidJson_WriteImu);

void BM_RapidJson_WriteTactile(benchmark::State& state) {
  const TactileFrame f = make_tactile();
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    rj_write_tactile(sb, f);
    benchmark::DoNotOptimize(sb.GetString());
  }
  // The rate uses RapidJSON's own text length. Where the two texts differ in length, compare the
  // times per write, not the bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sb.GetSize()));
}
BENCHMARK(BM_RapidJson_WriteTactile);

// The peer's read of a tactile frame: parsed into a DOM, then copied into the message.
void rj_read_tactile(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.data(), text.size());
  TactileFrame f;
  // If parsing fails the copy is skipped and an empty message is consumed. The member lookups
  // inside do not test for presence, so they rely on the text having come from to_json of a
  // TactileFrame.
  if (!d.HasParseError() && d.IsObject()) {
    const auto& h = d["header"];
    f.header.seq = h["seq"].GetUint();
    f.header.timestamp_us = h["timestamp_us"].GetUint64();
    f.header.frame_id.assign(h["frame_id"].GetString(), h["frame_id"].GetStringLength());
    // The array view refers to elements owned by the document, so it must not outlive d.
    const auto& a = d["data"].GetArray();
    f.data.resize(a.Size());
    // GetDouble accepts any JSON number, so an element written as a plain 0 is read as well as one
    // with a fraction. The value is then narrowed back to float.
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i) f.data[i] = static_cast<float>(a[i].GetDouble());
  }
  // The message is handed over before it is destroyed, so the copy cannot be optimized away.
  // Building and freeing the DOM counts as part of each read.
  benchmark::DoNotOptimize(f);
}

void BM_RapidJson_ReadTactile(benchmark::State& state) {
  const std::string text = tovi_core::codec::to_json(make_tactile());
  for (auto _ : state) {
    rj_read_tactile(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJson_ReadTactile);


// Writing here and with RapidJSON in turns (tovi_bench::alternate), µs per write.
template <class T, class Peer>
void write_alternating(benchmark::State& state, const T& m, Peer&& peer, std::size_t writes) {
  // Both buffers outlive the batches, so each side grows its storage early and reuses it in later
  // rounds.
  std::string out;
  rapidjson::StringBuffer sb;
  tovi_bench::alternate(
      state,
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              out.clear();
              to_json_into(m, out);
              benchmark::DoNotOptimize(out.data());
              // The barrier makes the compiler treat the buffer's contents as read, so the stores
              // cannot be dropped. Both sides carry it to keep the comparison even.
              benchmark::ClobberMemory();
            },
            writes);
      },
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              peer(sb, m);
              benchmark::DoNotOptimize(sb.GetString());
              benchmark::ClobberMemory();
            },
            writes);
      });
}

void BM_WriteImuAlternating(benchmark::State& state) {
  write_alternating(state, make_imu(), rj_write_imu, 20000);
}
BENCHMARK(BM_WriteImuAlternating)->Unit(benchmark::kMillisecond)->Iterations(21)->UseRealTime();

void BM_WriteTactileAlternating(benchmark::State& state) {
  // A tactile frame has 744 numbers against a few dozen in the IMU message, so a batch has a tenth
  // as many writes to keep its duration in bounds.
  write_alternating(state, make_tactile(), rj_write_tactile, 2000);
}
BENCHMARK(BM_WriteTactileAlternating)->Unit(benchmark::kMillisecond)->Iterations(21)->UseRealTime();

// Reading TactileFrame here and with RapidJSON in turns (tovi_bench::alternate), µs per read.
void BM_ReadTactileAlternating(benchmark::State& state) {
  const std::string text = tovi_core::codec::to_json(make_tactile());
  // Both readers use the same batch size, so their per-call averages rest on equal numbers of
  // reads.
  constexpr std::size_t kReads = 20000;
  tovi_bench::alternate(
      state,
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              auto r = from_json<TactileFrame>(text);
              benchmark::DoNotOptimize(r);
            },
            kReads);
      },
      [&] {
        return tovi_bench::us_per_call([&] { rj_read_tactile(text); }, kReads);
      });
}
BENCHMARK(BM_ReadTactileAlternating)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();
#endif

}  // namespace
