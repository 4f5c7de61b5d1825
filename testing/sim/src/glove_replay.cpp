/*
 * Turns an MCAP recording into lists of postcard payloads per glove topic and plays them back
 * through the simulator's payload hook. The parser walks length-prefixed records, opens chunks
 * found at the file's own level, and keeps the channels of one glove. A message is looked up by
 * channel id, so its channel record has to come first; otherwise the message is dropped. Playback
 * is layered over the hook that was installed before it and loops over the recorded payloads by
 * sample number.
 */
#include "tovi_sim/glove_replay.hpp"

#include <lz4frame.h>
#include <zstd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/emf_raw_data.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_sim/glove_streams.hpp"

namespace tovi_sim {

namespace {

using tovi_core::make_err;
using Bytes = std::vector<std::uint8_t>;
constexpr std::uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', 0x30, '\r', '\n'};
// Bounds the buffer allocated for a compressed chunk, because its size is taken from the file
// before anything is decompressed.
constexpr std::uint64_t kMaxChunk = 256ull << 20;
constexpr std::uint8_t kOpChannel = 0x04, kOpMessage = 0x05, kOpChunk = 0x06, kOpFooter = 0x02, kOpDataEnd = 0x0F;

// Little-endian fields of one record body; every read is checked against the body's end.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  // at_ never passes n_, so the subtraction cannot wrap. A failed read leaves both v and the
  // position as they were. Bytes 34 12 (hex) read with width 2 give 0x1234, because the loop
  // starts at the last byte.
  bool le(std::size_t width, std::uint64_t& v) {
    if (n_ - at_ < width) return false;
    v = 0;
    for (std::size_t i = width; i-- > 0;) v = (v << 8) | p_[at_ + i];
    at_ += width;
    return true;
  }
  // The width is that of the length prefix, not of the text. The length is compared with what is
  // left rather than added to at_, so a huge 64-bit length cannot overflow. The view points into
  // the record's buffer and is valid only while that buffer lives.
  bool bytes(std::size_t width, std::string_view& out) {
    std::uint64_t len;
    if (!le(width, len) || len > n_ - at_) return false;
    out = {reinterpret_cast<const char*>(p_ + at_), static_cast<std::size_t>(len)};
    at_ += static_cast<std::size_t>(len);
    return true;
  }
  std::string_view rest() {
    std::string_view r(reinterpret_cast<const char*>(p_ + at_), n_ - at_);
    at_ = n_;
    return r;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_, at_ = 0;
};

struct Channel {
  std::string serial, topic;  // "/<serial>/<topic>"
};

// The channel map lasts for the whole parse, so a channel declared in one chunk also serves
// messages in later chunks.
struct Parser {
  std::map<std::uint64_t, Channel> channels;
  std::string wanted_serial;
  GloveRecording out;

  static bool glove_topic(std::string_view t) {
    if (t == "emf_raw_data") return true;
    for (const char* part : kGloveImuParts)
      if (t == std::string("imu_raw/") + part) return true;
    return false;
  }

  // A channel that is not wanted is skipped as a success; only a truncated body is an error. The
  // name is split at its second slash, so "/A7/imu_raw/x" gives serial "A7" and topic "imu_raw/x".
  tovi_core::Result<void, std::string> channel(Reader r) {
    std::uint64_t id, schema;
    std::string_view topic, encoding;
    if (!r.le(2, id) || !r.le(2, schema) || !r.bytes(4, topic) || !r.bytes(4, encoding))
      return make_err(std::string("malformed channel record"));
    if (topic.size() < 2 || topic[0] != '/') return {};
    const auto slash = topic.find('/', 1);
    if (slash == std::string_view::npos) return {};
    Channel c{std::string(topic.substr(1, slash - 1)), std::string(topic.substr(slash + 1))};
    if (encoding != "json" || !glove_topic(c.topic)) return {};
    if (!wanted_serial.empty() && c.serial != wanted_serial) return {};
    // With no serial asked for, the first glove channel accepted decides which glove is read, and
    // channels of other gloves are then left out.
    if (out.serial.empty()) out.serial = c.serial;
    if (c.serial == out.serial) channels[id] = std::move(c);
    return {};
  }

  // Re-encodes the JSON body as postcard. The log time is read only to step over it; the publish
  // time is what is kept. One message that does not decode fails the whole parse.
  tovi_core::Result<void, std::string> message(Reader r) {
    std::uint64_t id, seq, log_ns, publish_ns;
    if (!r.le(2, id) || !r.le(4, seq) || !r.le(8, log_ns) || !r.le(8, publish_ns))
      return make_err(std::string("malformed message record"));
    auto it = channels.find(id);
    if (it == channels.end()) return {};
    const std::string_view json = r.rest();
    Bytes payload;
    if (it->second.topic == "emf_raw_data") {
      auto v = tovi_core::codec::from_json<tovi_core::schemas::generated::emf_raw_data::EmfRawData>(json);
      if (!v) return make_err(fmt::format("message {} of emf_raw_data is not an EmfRawData", seq));
      payload = tovi_core::codec::to_postcard(*v);
    } else {
      auto v = tovi_core::codec::from_json<tovi_core::schemas::generated::imu_data::ImuData>(json);
      if (!v) return make_err(fmt::format("message {} of {} is not an ImuData", seq, it->second.topic));
      payload = tovi_core::codec::to_postcard(*v);
    }
    // The entry is created by the first message, so a channel without messages leaves no stream.
    // Both lists grow together, and one index means the same message in each.
    auto& s = out.streams[it->second.topic];
    s.payloads.push_back(std::move(payload));
    s.source_ns.push_back(publish_ns);
    return {};
  }

  // The records of [p, p + n); `top` for the file's own level. False at the data section's end.
  tovi_core::Result<bool, std::string> records(const std::uint8_t* p, std::size_t n, bool top) {
    std::size_t at = 0;
    // A record header is one opcode byte and an eight-byte length. Fewer than nine bytes left over
    // end the walk without an error.
    while (n - at >= 9) {
      const std::uint8_t op = p[at];
      std::uint64_t len = 0;
      for (int i = 8; i-- > 0;) len = (len << 8) | p[at + 1 + i];
      at += 9;
      if (len > n - at) {
        if (top) return false;  // a file cut inside a record: what came before is whole
        return make_err(std::string("a record runs past the end of its chunk"));
      }
      Reader body(p + at, static_cast<std::size_t>(len));
      // Moving on before the dispatch lets records with other opcodes be skipped by their length
      // alone.
      at += static_cast<std::size_t>(len);
      tovi_core::Result<void, std::string> r{};
      if (op == kOpChannel) {
        r = channel(body);
      } else if (op == kOpMessage) {
        r = message(body);
      } else if (op == kOpChunk && top) {
        // Chunks are opened only at the top level, which limits the recursion to one step.
        r = chunk(body);
      } else if (top && (op == kOpDataEnd || op == kOpFooter)) {
        return false;
      }
      if (!r) return make_err(std::move(r.error()));
    }
    return true;
  }

  tovi_core::Result<void, std::string> chunk(Reader r) {
    std::uint64_t start, end, size, crc;
    std::string_view compression, data;
    if (!r.le(8, start) || !r.le(8, end) || !r.le(8, size) || !r.le(4, crc) || !r.bytes(4, compression) ||
        !r.bytes(8, data))
      return make_err(std::string("malformed chunk record"));
    const auto* src = reinterpret_cast<const std::uint8_t*>(data.data());
    // An uncompressed chunk is walked in place, without a copy.
    if (compression.empty()) {
      if (size != data.size()) return make_err(std::string("an uncompressed chunk of the wrong size"));
      auto done = records(src, data.size(), false);
      if (!done) return make_err(std::move(done.error()));
      return {};
    }
    if (size > kMaxChunk) return make_err(fmt::format("a chunk declares {} bytes", size));
    Bytes plain(static_cast<std::size_t>(size));
    if (compression == "zstd") {
      const std::size_t got = ZSTD_decompress(plain.data(), plain.size(), data.data(), data.size());
      if (ZSTD_isError(got) || got != plain.size()) return make_err(std::string("a zstd chunk does not decompress"));
    } else if (compression == "lz4") {
      LZ4F_dctx* ctx = nullptr;
      if (LZ4F_isError(LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION)))
        return make_err(std::string("no lz4 decompression context"));
      // Frees the context on every return below, including the error returns in the loop.
      std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> hold(ctx, &LZ4F_freeDecompressionContext);
      std::size_t in_at = 0, out_at = 0;
      for (;;) {
        std::size_t in_n = data.size() - in_at, out_n = plain.size() - out_at;
        // in_n and out_n go in as the room available and come back as the bytes consumed and
        // produced. A hint of 0 means the frame is complete.
        const std::size_t hint = LZ4F_decompress(ctx, plain.data() + out_at, &out_n, data.data() + in_at, &in_n, nullptr);
        if (LZ4F_isError(hint)) return make_err(std::string("an lz4 chunk does not decompress"));
        in_at += in_n;
        out_at += out_n;
        if (hint == 0) break;
        // Without this check, truncated input or a full output buffer would make the loop spin
        // forever with no progress.
        if (in_n == 0 && out_n == 0) return make_err(std::string("an lz4 chunk ends early"));
      }
      if (out_at != plain.size()) return make_err(std::string("an lz4 chunk of the wrong size"));
    } else {
      return make_err(fmt::format("unknown chunk compression \"{}\"", compression));
    }
    // The views handed out during this walk point into plain, so whatever is kept must be copied
    // before it is destroyed, as the channel names and payloads are.
    auto done = records(plain.data(), plain.size(), false);
    if (!done) return make_err(std::move(done.error()));
    return {};
  }
};

}  // namespace

// N stamps span N - 1 periods: 101 stamps over one second give 100 Hz. Returns 0 when there are
// fewer than two stamps or the last is not later than the first, which also keeps the unsigned
// difference from wrapping.
double GloveRecordedStream::rate_hz() const {
  if (source_ns.size() < 2 || source_ns.back() <= source_ns.front()) return 0;
  return static_cast<double>(source_ns.size() - 1) * 1e9 / static_cast<double>(source_ns.back() - source_ns.front());
}

tovi_core::Result<GloveRecording, std::string> parse_glove_recording(const std::vector<std::uint8_t>& bytes,
                                                                    const std::string& serial) {
  // The size is tested first because the comparison reads eight bytes from the input.
  if (bytes.size() < 8 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
    return make_err(std::string("not an MCAP file"));
  Parser p;
  p.wanted_serial = serial;
  auto r = p.records(bytes.data() + 8, bytes.size() - 8, true);
  if (!r) return make_err(std::move(r.error()));
  if (p.out.streams.empty()) return make_err(std::string("no glove stream in the recording"));
  return std::move(p.out);
}

tovi_core::Result<GloveRecording, std::string> read_glove_recording(const std::filesystem::path& path,
                                                                   const std::string& serial) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return make_err(fmt::format("cannot open {}", path.string()));
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), {}};
  return parse_glove_recording(bytes, serial);
}

void apply_glove_replay(SimConfig& cfg, const GloveRecording& recording) {
  // Shared, so that copies of the hook refer to one set of payloads.
  auto streams = std::make_shared<std::map<std::uint16_t, GloveRecordedStream>>();
  for (const auto& [topic, s] : recording.streams) {
    const auto id = root_resource_id(cfg, topic);
    // Leaving out empty streams keeps the modulo in the hook from dividing by zero.
    if (!id || s.payloads.empty()) continue;
    // If no rate can be derived, the configured one stays in force.
    if (const double rate = s.rate_hz(); rate > 0) cfg.stream_rates[{0, *id}] = rate;
    (*streams)[*id] = s;
  }
  auto previous = cfg.stream_payload;
  cfg.stream_payload = [streams, previous](std::uint16_t node, std::uint16_t resource, std::uint64_t n,
                                           std::uint64_t device_us) -> std::vector<std::uint8_t> {
    auto it = node == 0 ? streams->find(resource) : streams->end();
    if (it == streams->end()) return previous ? previous(node, resource, n, device_us) : std::vector<std::uint8_t>{};
    // Wraps round at the end: with 3 payloads, sample 7 returns payload 1. The bytes go out as
    // recorded, so sequence numbers and timestamps in the header repeat as well.
    return it->second.payloads[n % it->second.payloads.size()];
  };
}

}  // namespace tovi_sim
