// Postcard walker beside protobuf on the same messages, and TactileFrame
// decoding beside a memcpy of its payload. Heap allocations per operation are
// counted with a replaced operator new and reported as "allocs".

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc_count.hpp"
#include "alternating.hpp"
#include "postcard_bench.pb.h"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/all.hpp"


namespace {

namespace codec = tovi_core::codec;
namespace gen = tovi_core::schemas::generated;
using Bytes = std::vector<std::uint8_t>;

// ---- sample messages --------------------------------------------------------

gen::FrameHeader header() { return {.seq = 123456, .timestamp_us = 1766300000123456ull, .frame_id = "r_wrist"}; }

// Every value is computed from the loop index, so each call builds the same message and both
// formats are measured on the same content. num_joints is set by hand and has to agree with the
// number of joints pushed below.
gen::RealtimeStreamFrame realtime() {
  gen::RealtimeStreamFrame f{.header = header(), .num_joints = 20};
  for (std::uint8_t i = 0; i < 20; ++i) {
    // The i / 4 term leaves gaps in the ids: i = 3 gives 4, i = 4 gives 6 and i = 19 gives 24. The
    // integers are spread so that their varints differ in length: error_code_current is 0 (one
    // byte) for the first joint and 300 (two bytes) for the second, while status_word grows from
    // 567 (two bytes) to 19130 (three bytes). The largest error code, 19 * 300 = 5700, still fits
    // 16 bits.
    f.joints.push_back({.nid = static_cast<std::uint8_t>(i + i / 4 + 1), .status_word = 0x0237u + i * 977u,
                        .pos_rad_jnt_fb = 0.1f * i, .vel_rad_s_jnt_fb = -0.02f * i, .effort = 0.5f, .current = 1.25f,
                        .vbus_v_fb = 24.1f, .mcu_temp_c_fb = 41.5f, .error_code_current = static_cast<std::uint16_t>(i * 300)});
  }
  return f;
}

gen::ImuData imu() {
  gen::ImuData d{.header = header()};
  // The squares add up to about 0.999, so this is close to a unit quaternion.
  d.orientation = {0.1, 0.2, 0.3, 0.927};
  for (int i = 0; i < 9; ++i) {
    // Index 0 leaves a zero in each matrix and index 8 gives 0.008, 0.016 and 0.024. Postcard
    // writes a double as eight bytes whatever its value, so these numbers don't affect the encoded
    // size.
    d.orientation_covariance[i] = 0.001 * i;
    d.angular_velocity_covariance[i] = 0.002 * i;
    d.linear_acceleration_covariance[i] = 0.003 * i;
  }
  d.angular_velocity = {0.01, -0.02, 0.03};
  d.linear_acceleration = {0.1, 9.81, -0.2};
  return d;
}

gen::TactileFrame tactile() {
  gen::TactileFrame t{.header = header()};
  t.data.resize(744);
  // The values repeat every 97 elements and run from 0 to 96 * 0.37 = 35.52. The last element,
  // index 743, has remainder 64 and holds about 23.68.
  for (std::size_t i = 0; i < t.data.size(); ++i) t.data[i] = static_cast<float>(i % 97) * 0.37f;
  return t;
}

// One counter, k, runs on through all fingers, transfer stats and nodes, so the totals differ from
// one entry to the next while the rates and percentages stay constant. That mixes long varints
// with one-byte ones.
gen::HandCommunicationDiagnostics comm() {
  gen::HandCommunicationDiagnostics h;
  std::uint32_t k = 1;
  for (auto& f : h.fingers) {
    // The postfix increment binds before the multiplication: the first finger gets 1000000 + 1 *
    // 7777 = 1007777 here and 999000 + 2 * 7777 = 1014554 on the next line.
    f.tx_frame_total = 1000000 + k++ * 7777;
    f.rx_frame_total = 999000 + k++ * 7777;
    f.tx_byte_total = 52000000 + k++;
    f.rx_byte_total = 51000000 + k++;
    f.crc_error_total = k++;
    f.frame_format_error_total = k++;
    f.uart_hw_error_total = k++;
    f.tx_frame_per_sec = 1000;
    f.rx_frame_per_sec = 998;
    f.tx_kbps = 450;
    f.rx_kbps = 440;
    f.error_per_sec = 1;
    // Using k++ twice in one braced list is well defined, because the initializers are evaluated
    // from left to right. In the first finger, the first entry gets tx_total 200008 and
    // timeout_total 9.
    for (auto& t : f.transfer_stats) t = {.tx_total = 200000 + k++, .timeout_total = k++, .tx_per_sec = 200, .timeout_rate_pct = 1};
    for (auto& n : f.nodes) {
      n = {.node_type = 2, .online = 1, .ms_since_last_response = 3, .request_total = 400000 + k++,
           .response_ok_total = 399000 + k++, .timeout_total = k++, .response_rate_pct = 99, .request_per_sec = 500};
    }
  }
  return h;
}

// ---- the same in protobuf ---------------------------------------------------

void pb_header(tovi_bench::FrameHeader* p, const gen::FrameHeader& h) {
  p->set_seq(h.seq);
  p->set_timestamp_us(h.timestamp_us);
  p->set_frame_id(h.frame_id);
}

tovi_bench::RealtimeStreamFrame pb_realtime(const gen::RealtimeStreamFrame& f) {
  tovi_bench::RealtimeStreamFrame p;
  // mutable_header creates the submessage on first use and returns a pointer that p still owns, so
  // pb_header fills it in place. The add_ calls below work the same way for repeated entries.
  pb_header(p.mutable_header(), f.header);
  p.set_num_joints(f.num_joints);
  for (const auto& j : f.joints) {
    auto* e = p.add_joints();
    e->set_nid(j.nid);
    e->set_status_word(j.status_word);
    e->set_pos_rad_jnt_fb(j.pos_rad_jnt_fb);
    e->set_vel_rad_s_jnt_fb(j.vel_rad_s_jnt_fb);
    e->set_effort(j.effort);
    e->set_current(j.current);
    e->set_vbus_v_fb(j.vbus_v_fb);
    e->set_mcu_temp_c_fb(j.mcu_temp_c_fb);
    e->set_error_code_current(j.error_code_current);
  }
  return p;
}

tovi_bench::ImuData pb_imu(const gen::ImuData& d) {
  tovi_bench::ImuData p;
  pb_header(p.mutable_header(), d.header);
  auto* q = p.mutable_orientation();
  q->set_x(d.orientation.x);
  q->set_y(d.orientation.y);
  q->set_z(d.orientation.z);
  q->set_w(d.orientation.w);
  for (double c : d.orientation_covariance) p.add_orientation_covariance(c);
  // The first call creates the vector; the later ones return the same object, so the three setters
  // fill one submessage.
  p.mutable_angular_velocity()->set_x(d.angular_velocity.x);
  p.mutable_angular_velocity()->set_y(d.angular_velocity.y);
  p.mutable_angular_velocity()->set_z(d.angular_velocity.z);
  for (double c : d.angular_velocity_covariance) p.add_angular_velocity_covariance(c);
  p.mutable_linear_acceleration()->set_x(d.linear_acceleration.x);
  p.mutable_linear_acceleration()->set_y(d.linear_acceleration.y);
  p.mutable_linear_acceleration()->set_z(d.linear_acceleration.z);
  for (double c : d.linear_acceleration_covariance) p.add_linear_acceleration_covariance(c);
  return p;
}

tovi_bench::TactileFrame pb_tactile(const gen::TactileFrame& t) {
  tovi_bench::TactileFrame p;
  pb_header(p.mutable_header(), t.header);
  // Copying element by element is slow, but it happens while the sample is prepared, ahead of any
  // timed loop.
  for (float v : t.data) p.add_data(v);
  return p;
}

// Unlike the other three converters this one has no header to copy. Nested entries are added in
// array order, so both formats carry the same sequence.
tovi_bench::HandCommunicationDiagnostics pb_comm(const gen::HandCommunicationDiagnostics& h) {
  tovi_bench::HandCommunicationDiagnostics p;
  for (const auto& f : h.fingers) {
    auto* q = p.add_fingers();
    q->set_tx_frame_total(f.tx_frame_total);
    q->set_rx_frame_total(f.rx_frame_total);
    q->set_tx_byte_total(f.tx_byte_total);
    q->set_rx_byte_total(f.rx_byte_total);
    q->set_crc_error_total(f.crc_error_total);
    q->set_frame_format_error_total(f.frame_format_error_total);
    q->set_uart_hw_error_total(f.uart_hw_error_total);
    q->set_tx_frame_per_sec(f.tx_frame_per_sec);
    q->set_rx_frame_per_sec(f.rx_frame_per_sec);
    q->set_tx_kbps(f.tx_kbps);
    q->set_rx_kbps(f.rx_kbps);
    q->set_error_per_sec(f.error_per_sec);
    for (const auto& t : f.transfer_stats) {
      auto* s = q->add_transfer_stats();
      s->set_tx_total(t.tx_total);
      s->set_timeout_total(t.timeout_total);
      s->set_tx_per_sec(t.tx_per_sec);
      s->set_timeout_rate_pct(t.timeout_rate_pct);
    }
    for (const auto& n : f.nodes) {
      auto* s = q->add_nodes();
      s->set_node_type(n.node_type);
      s->set_online(n.online);
      s->set_ms_since_last_response(n.ms_since_last_response);
      s->set_request_total(n.request_total);
      s->set_response_ok_total(n.response_ok_total);
      s->set_timeout_total(n.timeout_total);
      s->set_response_rate_pct(n.response_rate_pct);
      s->set_request_per_sec(n.request_per_sec);
    }
  }
  return p;
}

// ---- benchmark bodies ---------------------------------------------------------

void report(benchmark::State& state, std::uint64_t allocs_before, std::size_t bytes) {
  // Read the counter before touching state.counters: adding an entry to that map allocates, and
  // those allocations would be counted as the benchmark's own.
  std::uint64_t allocs = g_allocs.load() - allocs_before;
  // kAvgIterations divides by the iteration count, so 2000 allocations in 1000 iterations are
  // shown as 2. wire_bytes below is a plain value and is not divided.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["wire_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Decode into a fresh value each time (what from_postcard<T> does).
template <class T>
void postcard_decode(benchmark::State& state, const T& sample) {
  Bytes wire = codec::to_postcard(sample);
  const auto& desc = codec::type_desc<T>();
  // Taken after the wire buffer and the descriptor are ready, so that their setup stays out of the
  // count.
  std::uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    // Built and destroyed within the loop, so allocating and freeing the value's storage are both
    // part of the measured time.
    T v;
    auto r = codec::postcard::decode(desc, wire, &v);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(v);
  }
  report(state, a0, wire.size());
}

// Decode into one reused value (as a stream reader does; lists keep their storage).
template <class T>
void postcard_decode_reuse(benchmark::State& state, const T& sample) {
  Bytes wire = codec::to_postcard(sample);
  const auto& desc = codec::type_desc<T>();
  // Lives across iterations. Storage the first decode has to allocate is still counted, but it is
  // averaged out: one allocation over 1000 iterations shows as 0.001.
  T v;
  std::uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    auto r = codec::postcard::decode(desc, wire, &v);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  report(state, a0, wire.size());
}

// Measures appending to a buffer that already has room. The reserve comes before the snapshot, so
// an allocation is reported only if encoding itself allocates or the message outgrows 8192 bytes.
template <class T>
void postcard_encode(benchmark::State& state, const T& sample) {
  const auto& desc = codec::type_desc<T>();
  Bytes out;
  out.reserve(8192);
  std::uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    // clear keeps the capacity. It stands at the start of the iteration, so after the loop the
    // buffer still holds the last encoding and out.size() gives the message size for the report.
    out.clear();
    codec::postcard::encode(desc, &sample, out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, a0, out.size());
}

// Counterpart of postcard_decode: the message is constructed, parsed and destroyed in each
// iteration. The wire bytes come from protobuf's own serializer, so wire_bytes shows the size in
// that format.
template <class P>
void protobuf_decode(benchmark::State& state, const P& sample) {
  std::string wire = sample.SerializeAsString();
  std::uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    P v;
    bool ok = v.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(v);
  }
  report(state, a0, wire.size());
}

template <class P>
void protobuf_decode_reuse(benchmark::State& state, const P& sample) {
  std::string wire = sample.SerializeAsString();
  // ParseFromArray clears the message before it parses, but protobuf keeps the memory of cleared
  // fields for reuse. This makes it the fair partner of postcard_decode_reuse.
  P v;
  std::uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    bool ok = v.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  report(state, a0, wire.size());
}

template <class P>
void protobuf_encode(benchmark::State& state, const P& sample) {
  std::string out;
  out.reserve(8192);
  std::uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    out.clear();
    // AppendToString adds to what the string holds, so without the clear above each pass would
    // append another copy and the buffer would keep growing.
    sample.AppendToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, a0, out.size());
}

// Defines and registers six benchmarks for one message type, each postcard case next to its
// protobuf partner. The sample is built as a function argument, before the timed loop starts, and
// pb_fn converts the same sample, so both sides carry equal values. A new message type needs a
// sample function and a converter.
#define TOVI_PAIR(Name, sample_fn, pb_fn)                                                                       \
  void BM_Postcard_Decode_##Name(benchmark::State& s) { postcard_decode(s, sample_fn()); }                     \
  void BM_Postcard_DecodeReuse_##Name(benchmark::State& s) { postcard_decode_reuse(s, sample_fn()); }          \
  void BM_Protobuf_Decode_##Name(benchmark::State& s) { protobuf_decode(s, pb_fn(sample_fn())); }              \
  void BM_Protobuf_DecodeReuse_##Name(benchmark::State& s) { protobuf_decode_reuse(s, pb_fn(sample_fn())); }   \
  void BM_Postcard_Encode_##Name(benchmark::State& s) { postcard_encode(s, sample_fn()); }                     \
  void BM_Protobuf_Encode_##Name(benchmark::State& s) { protobuf_encode(s, pb_fn(sample_fn())); }              \
  BENCHMARK(BM_Postcard_Decode_##Name);                                                                         \
  BENCHMARK(BM_Protobuf_Decode_##Name);                                                                         \
  BENCHMARK(BM_Postcard_DecodeReuse_##Name);                                                                    \
  BENCHMARK(BM_Protobuf_DecodeReuse_##Name);                                                                    \
  BENCHMARK(BM_Postcard_Encode_##Name);                                                                         \
  BENCHMARK(BM_Protobuf_Encode_##Name);

// Encoding here and with protobuf in turns (tovi_bench::alternate), µs per encode; both append
// to a reused buffer, as a publisher does.
template <class T, class P>
void encode_alternating(benchmark::State& state, const T& sample, const P& pb) {
  const auto& desc = codec::type_desc<T>();
  Bytes out;
  out.reserve(8192);
  std::string pout;
  pout.reserve(8192);
  // Both sides get the same number of encodes per measurement, so their per-call figures average
  // over equally many calls.
  constexpr std::size_t kEncodes = 20000;
  tovi_bench::alternate(
      state,
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              // Clearing is part of the timed call on both sides, so its small cost falls on each
              // alike.
              out.clear();
              codec::postcard::encode(desc, &sample, out);
              benchmark::DoNotOptimize(out.data());
              benchmark::ClobberMemory();
            },
            kEncodes);
      },
      [&] {
        return tovi_bench::us_per_call(
            [&] {
              pout.clear();
              pb.AppendToString(&pout);
              benchmark::DoNotOptimize(pout.data());
              benchmark::ClobberMemory();
            },
            kEncodes);
      });
}

// The sample is kept in a local because both sides read it: directly for postcard and through
// pb_fn for protobuf. The iteration count is fixed at 21, so the library doesn't pick one itself,
// and timing is by wall clock.
#define TOVI_ALTERNATING(Name, sample_fn, pb_fn)                                                      \
  void BM_EncodeAlternating_##Name(benchmark::State& s) {                                              \
    const auto sample = sample_fn();                                                                   \
    encode_alternating(s, sample, pb_fn(sample));                                                      \
  }                                                                                                    \
  BENCHMARK(BM_EncodeAlternating_##Name)->Unit(benchmark::kMillisecond)->Iterations(21)->UseRealTime();

TOVI_ALTERNATING(RealtimeStreamFrame20, realtime, pb_realtime)
TOVI_ALTERNATING(ImuData, imu, pb_imu)
TOVI_ALTERNATING(TactileFrame744, tactile, pb_tactile)

TOVI_PAIR(RealtimeStreamFrame20, realtime, pb_realtime)
TOVI_PAIR(ImuData, imu, pb_imu)
TOVI_PAIR(TactileFrame744, tactile, pb_tactile)
TOVI_PAIR(HandCommunicationDiagnostics, comm, pb_comm)

// The floor for TactileFrame: copying its 744 floats out of the payload.
void BM_Memcpy_TactilePayload(benchmark::State& state) {
  Bytes wire = codec::to_postcard(tactile());
  std::vector<float> dst(744);
  const std::size_t n = dst.size() * sizeof(float);
  // Relies on data being the last field of TactileFrame and on postcard storing each float as four
  // raw bytes: the final 744 * 4 = 2976 bytes of the wire are then the payload. A field added
  // after data would shift this pointer off the floats. It may be unaligned for float, which
  // memcpy allows.
  const std::uint8_t* src = wire.data() + wire.size() - n;
  std::uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    // Makes the pointer opaque to the compiler, so the copy can't be moved out of the loop as a
    // repeat of the same work.
    benchmark::DoNotOptimize(src);
    std::memcpy(dst.data(), src, n);
    benchmark::ClobberMemory();
  }
  // Reports the 2976 payload bytes only, without header and length prefix, so wire_bytes is a
  // little smaller here than for the TactileFrame decode.
  report(state, a0, n);
}
BENCHMARK(BM_Memcpy_TactilePayload);

// The same copy into a fresh vector (one allocation, as a fresh decode makes).
void BM_MemcpyAlloc_TactilePayload(benchmark::State& state) {
  Bytes wire = codec::to_postcard(tactile());
  const std::size_t n = 744 * sizeof(float);
  const std::uint8_t* src = wire.data() + wire.size() - n;
  std::uint64_t a0 = g_allocs.load();
  for (auto _ : state) {
    // The constructor sets all 744 floats to zero before the copy overwrites them, so this figure
    // holds an allocation, a fill, a copy and a free.
    std::vector<float> dst(744);
    benchmark::DoNotOptimize(src);
    std::memcpy(dst.data(), src, n);
    benchmark::DoNotOptimize(dst.data());
  }
  report(state, a0, n);
}
BENCHMARK(BM_MemcpyAlloc_TactilePayload);

}  // namespace
