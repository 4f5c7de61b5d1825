/*
 * Downloads a hand's flash log and writes it as a file of JSON lines, one per log record.
 * export_flash_logs reserves a file name, downloads into a temporary file beside it and renames
 * that over the reservation on success. Two protocols do the download: record windows when the
 * device offers both of their resources, otherwise raw chunks described by a head. Both tie their
 * requests to a snapshot id, and start the temporary file again from empty when the device reports
 * that the snapshot is no longer valid.
 */
#include "tovi_sdk/devices/tovi_hand_2/flash_log_export.hpp"

#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/home.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_sdk/log/flash_log.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

namespace {

namespace fs = std::filesystem;
using tovi_core::make_err;
using tovi_core::platform::IoError;
using tovi_core::platform::UniqueFd;
using Bytes = std::vector<std::uint8_t>;
using namespace background_task;  // the flash log records and their errors
using Kind = FlashLogExportErrorKind;
template <class T>
using FResult = tovi_core::Result<T, FlashLogExportError>;

constexpr const char* kTarget = "tovi_sdk::device";
constexpr std::uint16_t kWindowMax = 1024;
constexpr std::uint16_t kChunkMax = 1024;
// One budget for a whole window download, not for each attempt: 30 waits of 100 ms, about three
// seconds.
constexpr int kReadinessBudget = 30;
// Counted anew after each write of a window request: 30 waits of 20 ms, about 0.6 seconds.
constexpr int kPendingBudget = 30;
constexpr int kResendBudget = 5;
constexpr int kSnapshotAttempts = 4;  // the first try and three after an invalidated snapshot

FlashLogExportError err(Kind k) { return FlashLogExportError::of(k); }
FlashLogExportError io_err(IoError e) { return FlashLogExportError::io(std::move(e)); }
FlashLogExportError sdk_err(SdkError e) { return FlashLogExportError::sdk(std::move(e)); }
FlashLogExportError client_err(tovi_client::ClientError e) { return sdk_err(sdk_error_from_client_error(std::move(e))); }

// Little-endian read of n bytes, at most 8; the caller checks the range. Bytes 10 27 give 0x2710,
// or 10000.
std::uint64_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}
void put_le(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A postcard byte string that fills the whole value.
FResult<std::span<const std::uint8_t>> unwrap_bytes(std::span<const std::uint8_t> v) {
  // The length is a varint, seven bits a byte with the lowest group first and the top bit set
  // while more follow: AC 02 is 44 + (2 << 7) = 300.
  std::uint64_t len = 0;
  std::size_t i = 0;
  for (int shift = 0;; shift += 7) {
    // Ends on a length cut short and on one longer than ten bytes, whose next shift would exceed
    // the 64-bit width.
    if (i >= v.size() || shift > 63) return make_err(err(Kind::MalformedPayload));
    const std::uint8_t b = v[i++];
    len |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) break;
  }
  // The length must match exactly; missing bytes and trailing ones are both refused.
  if (len != v.size() - i) return make_err(err(Kind::MalformedPayload));
  return v.subspan(i);
}
// The inverse of unwrap_bytes. The loop tests at its end, so an empty value still gets its one
// length byte, 0.
Bytes wrap_bytes(std::span<const std::uint8_t> v) {
  Bytes out;
  std::uint64_t n = v.size();
  do {
    std::uint8_t b = n & 0x7F;
    n >>= 7;
    if (n != 0) b |= 0x80;
    out.push_back(b);
  } while (n != 0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

// The local time at the export's start, "%Y-%m-%d_%H%M%S".
std::string format_export_timestamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // A failed conversion falls back to a zeroed tm instead of failing the export.
  if (!tovi_core::platform::local_time(t, tm)) tm = std::tm{};
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &tm);
  return std::string(buf, n);
}

FResult<fs::path> export_dir(const std::optional<fs::path>& given) {
  fs::path dir;
  if (given) {
    dir = *given;
  } else {
    auto home = tovi_core::platform::home_dir();
    if (!home) {
      return make_err(io_err(IoError::custom("cannot resolve home directory for the default export dir")));
    }
    dir = *home / ".tovi" / "logs";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_err(io_err(IoError::from_error_code(ec)));
  return dir;
}

// The first free name of "flash_<sn>_<ts>.jsonl", "flash_<sn>_<ts>-2.jsonl", ..., reserved by an
// exclusive create of an empty file.
FResult<fs::path> reserve_export_file(const fs::path& dir, const std::string& serial, const std::string& ts) {
  for (std::size_t n = 1; n <= kFlashLogNameCandidates; ++n) {
    const std::string name = n == 1 ? fmt::format("flash_{}_{}.jsonl", serial, ts)
                                    : fmt::format("flash_{}_{}-{}.jsonl", serial, ts, n);
    const fs::path p = dir / tovi_core::platform::utf8_path(name);
    auto fd = tovi_core::platform::create_exclusive(p, 0600);
    // The descriptor is not needed further. The empty file stays behind to hold the name until
    // export_flash_logs renames the download over it.
    if (fd) return p;
    // Only a taken name leads to the next candidate. Any other error, such as a missing
    // permission, would meet each candidate alike, so it is returned at once.
    if (!fd.error().already_exists()) return make_err(io_err(std::move(fd).error()));
  }
  return make_err(io_err(IoError::custom(
      fmt::format("flash_{}_{}: all {} candidate file names are taken", serial, ts, kFlashLogNameCandidates))));
}

// The temporary file of the download: created once, exclusively, never through a symlink.
struct TempFile {
  UniqueFd fd;
  FResult<void> create(const fs::path& p) {
    auto f = tovi_core::platform::create_exclusive(p, 0600);
    if (!f) return make_err(io_err(std::move(f).error()));
    fd = std::move(f).value();
    return {};
  }
  // Shortening a file does not move its write position. Without the rewind the next write would
  // land at the old offset and leave a gap of zero bytes before it.
  FResult<void> truncate() {
    auto r = tovi_core::platform::truncate_file(fd.get(), 0);
    if (r) r = tovi_core::platform::rewind_file(fd.get());
    if (!r) return make_err(io_err(std::move(r).error()));
    return {};
  }
  FResult<void> write(std::string_view s) {
    auto w = tovi_core::platform::write_all(fd.get(), std::as_bytes(std::span<const char>(s.data(), s.size())));
    if (!w) return make_err(io_err(std::move(w).error()));
    return {};
  }
};

// Used for the window protocol, with the keys in alphabetical order. append_json_line_ordered
// writes the same four keys for the chunk protocol, but begins with the timestamp.
void append_json_line_sorted(std::uint64_t ts, const LogEntry& e, std::string& out) {
  out += "{\"level\":";
  tovi_core::codec::json::write_string(log_level_tag_name(e.level), out);
  out += ",\"message\":";
  tovi_core::codec::json::write_string(e.second, out);
  out += ",\"target\":";
  tovi_core::codec::json::write_string(e.first, out);
  // In the format string "}}" prints one brace, the one that closes the object.
  out += fmt::format(",\"timestamp_ms\":{}}}\n", ts);
}

void append_json_line_ordered(std::uint64_t ts, const LogEntry& e, std::string& out) {
  out += fmt::format("{{\"timestamp_ms\":{},\"level\":", ts);
  tovi_core::codec::json::write_string(log_level_tag_name(e.level), out);
  out += ",\"target\":";
  tovi_core::codec::json::write_string(e.first, out);
  out += ",\"message\":";
  tovi_core::codec::json::write_string(e.second, out);
  out += "}\n";
}

// ---- record-window protocol ----

struct WindowNames {
  std::string state, window;
};

// Polls the record state until the storage is ready and returns the snapshot id for the window
// requests. readiness belongs to the caller and is not reset here, so waits in earlier attempts
// count too.
FResult<std::uint32_t> read_ready_sid(const tovi_client::backend::DeviceClient& client, const std::string& name,
                                      int& readiness) {
  for (;;) {
    auto raw = client.get_raw(name);
    if (!raw) return make_err(client_err(std::move(raw).error()));
    auto inner = unwrap_bytes(*raw);
    if (!inner) return make_err(std::move(inner).error());
    auto st = decode_log_record_state(*inner);
    if (!st) return make_err(std::move(st).error());
    switch (st->state) {
      // Ready without a value is taken as id 0.
      case 0: return st->value.value_or(0);
      case 1:
        if (readiness >= kReadinessBudget) {
          return make_err(sdk_err(SdkError::internal("flash log storage is not ready after the readiness retry budget")));
        }
        ++readiness;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      case 2: return make_err(err(Kind::Unsupported));
      default: return make_err(err(Kind::GenericDeviceError));
    }
  }
}

// Invalidated is a result and not an error, because download_windows answers it with another
// attempt.
enum class Attempt : std::uint8_t { Done, Invalidated };

struct WindowReply {
  std::uint8_t status = 0;
  bool last = false;
  Bytes records;
};

// One window request: written, resent on an echo mismatch (five times), read again while the
// device answers pending (thirty times).
FResult<WindowReply> request_window(const tovi_client::backend::DeviceClient& client, const std::string& name,
                                    const tovi_sdk::log::flash_log::HeadRequest& req) {
  namespace ff = tovi_sdk::log::flash_log;
  // The braces make a vector holding the single byte 2, not two zero bytes. With the fields below
  // the body is 1 + 4 + 4 + 2 = 11 bytes.
  Bytes body{2};
  put_le(body, req.a, 4);
  put_le(body, req.b, 4);
  put_le(body, req.max_len, 2);
  const Bytes wrapped = wrap_bytes(body);
  for (int mismatches = 0;; ++mismatches) {
    if (auto w = client.set_raw(name, wrapped); !w) return make_err(client_err(std::move(w).error()));
    bool resend = false;
    for (int pending = 0; !resend;) {
      auto raw = client.get_raw(name);
      if (!raw) return make_err(client_err(std::move(raw).error()));
      auto inner = unwrap_bytes(*raw);
      if (!inner) return make_err(std::move(inner).error());
      auto rep = ff::parse_flash_log_head_reply(*inner, req);
      if (!rep) {
        if (rep.error() != ff::ReplyError::EchoMismatch) return make_err(err(Kind::MalformedPayload));
        // mismatches counts the resends already made: values 0 to 4 lead to another write, so the
        // request is written at most six times before the export is called busy.
        if (mismatches >= kResendBudget) return make_err(err(Kind::ExportBusy));
        // Ends the inner loop through its condition; the outer loop then writes the same request
        // again with a fresh pending count.
        resend = true;
        continue;
      }
      // Kind 4 means not ready yet, so the reply is read again without a new write.
      if (rep->kind == 4) {
        if (pending >= kPendingBudget) return make_err(err(Kind::ExportBusy));
        ++pending;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // inner only views the bytes of raw, which go away on return, so the records are copied into
      // a buffer of their own.
      return WindowReply{rep->kind, rep->last, Bytes(rep->payload.begin(), rep->payload.end())};
    }
  }
}

FResult<Attempt> window_attempt(const tovi_client::backend::DeviceClient& client, const WindowNames& names,
                                TempFile& tmp, std::uint64_t& count, int& readiness) {
  // Each attempt starts with an empty file, a zero count and a newly read id, so lines of an
  // invalidated snapshot do not mix with those of the next.
  if (auto t = tmp.truncate(); !t) return make_err(std::move(t).error());
  count = 0;
  std::uint32_t offset = 0;
  auto sid = read_ready_sid(client, names.state, readiness);
  if (!sid) return make_err(std::move(sid).error());
  for (;;) {
    auto rep = request_window(client, names.window, {*sid, offset, kWindowMax});
    if (!rep) return make_err(std::move(rep).error());
    switch (rep->status) {
      case 1: return Attempt::Invalidated;
      case 2: return make_err(err(Kind::OffsetOutOfRange));
      case 3: return make_err(err(Kind::GenericDeviceError));
      default: break;
    }
    // A snapshot over 16 MiB is refused rather than downloaded.
    const std::uint64_t next = std::uint64_t{offset} + rep->records.size();
    if (next > kFlashLogExportMaxBytes) return make_err(err(Kind::MalformedPayload));
    std::string lines;
    auto n = render_flash_log_records(rep->records, lines);
    if (!n) return make_err(std::move(n).error());
    if (auto w = tmp.write(lines); !w) return make_err(std::move(w).error());
    offset = static_cast<std::uint32_t>(next);
    count += *n;
    if (rep->last) return Attempt::Done;
  }
}

// Returns the number of records written. The temporary file is created once and reused by the
// attempts, and an error other than an invalidated snapshot ends the download at once.
FResult<std::uint64_t> download_windows(const tovi_client::backend::DeviceClient& client, const WindowNames& names,
                                        const fs::path& tmp_path) {
  TempFile tmp;
  if (auto c = tmp.create(tmp_path); !c) return make_err(std::move(c).error());
  int readiness = 0;
  std::uint64_t count = 0;
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    auto r = window_attempt(client, names, tmp, count, readiness);
    if (!r) return make_err(std::move(r).error());
    if (*r == Attempt::Done) return count;
  }
  return make_err(err(Kind::RetryBudgetExceeded));
}

// ---- chunk protocol ----

FResult<FlashLogHead> read_head(const device::ToviDevice& dev) {
  auto raw = dev.get("flash_log.head");
  if (!raw) {
    // A device without this path has no chunk protocol either, which the caller should see as
    // unsupported and not as a failed read.
    if (raw.error().kind == SdkErrorKind::PathNotFound) return make_err(err(Kind::Unsupported));
    return make_err(sdk_err(std::move(raw).error()));
  }
  auto inner = unwrap_bytes(*raw);
  if (!inner) return make_err(std::move(inner).error());
  return decode_flash_log_head(*inner);
}

// Writes each whole record of the carry buffer as its line; bad records are skipped.
struct ChunkSink {
  // Refers to the caller's file, which must outlive the sink. decode_flash_log_frames returns
  // nothing, so a failed write is left in write_error for the caller to test after each chunk.
  TempFile& tmp;
  std::uint64_t entries = 0;
  std::optional<FlashLogExportError> write_error;
};
// A record can be split between chunks, so new data is joined to what the last call left in carry.
// Taking frames off moves rest forward, and the loop stops when no whole frame remains.
void decode_flash_log_frames(Bytes& carry, std::span<const std::uint8_t> data, ChunkSink& sink) {
  carry.insert(carry.end(), data.begin(), data.end());
  std::span<const std::uint8_t> rest(carry);
  // The chunk's lines go to the file in one write.
  std::string lines;
  std::uint64_t decoded = 0;
  while (auto frame = next_flash_log_frame(rest)) {
    if (sink.write_error) continue;
    auto entry = decode_log_entry(frame->payload);
    if (!entry) {
      TOVI_LOG_WARN(kTarget, "skipping bad flash-log frame at ts={}: {}", frame->ts, entry.error().to_string());
      continue;
    }
    append_json_line_ordered(frame->ts, *entry, lines);
    ++decoded;
  }
  if (!sink.write_error && !lines.empty()) {
    if (auto w = sink.tmp.write(lines); !w) {
      sink.write_error = std::move(w).error();
    } else {
      // Added only after the write succeeded, so entries counts lines that reached the file.
      sink.entries += decoded;
    }
  }
  // Drops the consumed front and keeps the unfinished record: with 1500 bytes in carry and 200 in
  // rest, the first 1300 go. It comes last because rest and the frames point into carry.
  carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(carry.size() - rest.size()));
}

// Three nested loops: the outer one takes a new head for each snapshot, the middle one walks
// through its bytes, and the inner one repeats a chunk request whose echo does not fit.
FResult<std::uint64_t> download_chunks(const device::ToviDevice& dev, const fs::path& tmp_path) {
  namespace ff = tovi_sdk::log::flash_log;
  TempFile tmp;
  bool created = false;
  bool warned_no_echo = false;
  for (int restarts = 0;; ++restarts) {
    auto head = read_head(dev);
    if (!head) return make_err(std::move(head).error());
    // The head's byte count bounds everything that follows: no more than 16 MiB is taken.
    if (head->byte_count > kFlashLogExportMaxBytes) return make_err(err(Kind::MalformedPayload));
    // Created only after a head was read and accepted, so an unsupported device or an oversized
    // log fails before a temporary file exists.
    if (!created) {
      if (auto c = tmp.create(tmp_path); !c) return make_err(std::move(c).error());
      created = true;
    } else if (auto t = tmp.truncate(); !t) {
      return make_err(std::move(t).error());
    }
    // An empty log is a success with zero entries; its empty file is still delivered.
    if (head->byte_count == 0) return std::uint64_t{0};
    // Made anew for each snapshot, so neither half a record nor a count from an invalidated one is
    // carried over.
    Bytes carry;
    ChunkSink sink{tmp};
    std::uint32_t offset = 0;
    bool invalidated = false;
    while (offset < head->byte_count && !invalidated) {
      // The last request asks only for what is left: 2500 bytes are fetched as 1024, 1024 and 452.
      const auto length = static_cast<std::uint16_t>(std::min<std::uint32_t>(head->byte_count - offset, kChunkMax));
      Bytes req;
      put_le(req, head->sid, 4);
      put_le(req, offset, 4);
      put_le(req, length, 2);
      for (int i = 1;; ++i) {
        if (auto w = dev.set("flash_log.chunk_req", req); !w) return make_err(sdk_err(std::move(w).error()));
        auto raw = dev.get("flash_log.chunk");
        if (!raw) return make_err(sdk_err(std::move(raw).error()));
        auto inner = unwrap_bytes(*raw);
        if (!inner) return make_err(std::move(inner).error());
        auto rep = ff::parse_flash_log_chunk_reply(*inner);
        if (!rep) return make_err(err(Kind::MalformedPayload));
        // Without an echo there is nothing to compare, so the reply is accepted. The flag stands
        // outside the loops, so the warning comes once per export.
        if (!rep->echo) {
          if (!warned_no_echo) {
            TOVI_LOG_WARN(kTarget,
                          "flash_log/chunk answered without the request echo; this device's firmware predates it, so "
                          "a concurrent export of the same device cannot be detected on this path");
            warned_no_echo = true;
          }
        } else {
          // The echo packs two fields in one 64-bit number, the id in the low half and the offset
          // in the high half: 0x0000040000000007 is id 7 at offset 1024.
          const auto echo_sid = static_cast<std::uint32_t>(rep->echo->offset);
          const auto echo_off = static_cast<std::uint32_t>(rep->echo->offset >> 32);
          if (echo_sid != head->sid || echo_off != offset || rep->echo->length != length) {
            // i starts at 1, so mismatches 1 to 5 are answered with a resend and the sixth ends
            // the export.
            if (i < kResendBudget + 1) {
              TOVI_LOG_WARN(kTarget, "flash_log/chunk answered offset {} while we asked for {}; resending ({}/{})",
                            echo_off, offset, i, kResendBudget);
              continue;
            }
            TOVI_LOG_ERROR(kTarget,
                           "flash_log/chunk kept answering a foreign request (asked sid={} off={} len={}, got sid={} "
                           "off={} len={}); another export is running on this device",
                           head->sid, offset, length, echo_sid, echo_off, rep->echo->length);
            return make_err(err(Kind::ExportBusy));
          }
        }
        switch (rep->status) {
          case 1: {
            // Accepting it would leave offset where it is, and the loop would ask for the same
            // bytes forever.
            if (rep->payload.empty()) {
              TOVI_LOG_ERROR(kTarget, "flash_log/chunk returned OK with an empty payload at offset {} (byte_count={}); aborting export",
                             offset, head->byte_count);
              return make_err(err(Kind::MalformedPayload));
            }
            // More than was asked, or past the head's byte count, is no reply to this request.
            if (rep->payload.size() > length) return make_err(err(Kind::MalformedPayload));
            decode_flash_log_frames(carry, rep->payload, sink);
            if (sink.write_error) return make_err(std::move(*sink.write_error));
            // The payload is no longer than length, which was cut to the bytes left, so offset can
            // reach byte_count but not pass it.
            offset += static_cast<std::uint32_t>(rep->payload.size());
            break;
          }
          case 0xFD: return make_err(err(Kind::OffsetOutOfRange));
          case 0xFF: return make_err(err(Kind::GenericDeviceError));
          case 0xFE:
            // Restarts 0 to 2 lead to another snapshot, so four are tried in all, as in the window
            // protocol.
            if (restarts == 3) return make_err(err(Kind::RetryBudgetExceeded));
            invalidated = true;
            break;
          default:
            TOVI_LOG_ERROR(kTarget, "unknown flash_log/chunk status byte: 0x{:02X}", rep->status);
            return make_err(err(Kind::MalformedPayload));
        }
        // The breaks inside the switch leave only the switch; this one leaves the resend loop,
        // after a consumed chunk as well as after an invalidated snapshot.
        break;
      }
    }
    if (!invalidated) return sink.entries;
  }
}

}  // namespace

// Makes text usable as part of a file name: "A/1 b" becomes "A_1_b". It works byte by byte, so a
// character of several UTF-8 bytes gives as many underscores, and an empty text becomes "unknown".
std::string sanitize_file_name_component(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    out += keep ? c : '_';
  }
  return out.empty() ? "unknown" : out;
}

// Each record is 8 bytes of timestamp, 2 bytes of length and the entry, so a length of 40 makes a
// record of 50 bytes. In contrast to the chunk path, a bad record fails the whole call, and out
// may then already hold the lines before it.
tovi_core::Result<std::uint32_t, FlashLogExportError> render_flash_log_records(std::span<const std::uint8_t> records,
                                                                               std::string& out) {
  std::uint32_t n = 0;
  while (!records.empty()) {
    if (records.size() < 10) return make_err(err(Kind::MalformedPayload));
    const std::size_t len = static_cast<std::size_t>(le(records, 8, 2));
    // A zero length is refused along with one that runs past the data, so subspan below stays in
    // range.
    if (len == 0 || records.size() < 10 + len) return make_err(err(Kind::MalformedPayload));
    auto entry = decode_log_entry(records.subspan(10, len));
    if (!entry) return make_err(std::move(entry).error());
    append_json_line_sorted(le(records, 0, 8), *entry, out);
    ++n;
    records = records.subspan(10 + len);
  }
  return n;
}

// Returns the path and the number of entries written. Which protocol to use is settled before the
// directory is touched, so an unsupported combination leaves nothing on the disk.
tovi_core::Result<FlashLogExport, FlashLogExportError> export_flash_logs(
    const device::ToviDevice& dev, const std::optional<std::filesystem::path>& output_dir) {
  const auto& client = dev.client();
  // Tries the dotted name first and returns the spelling that the device resolves, which the later
  // requests then use.
  auto resolved = [&](const char* dotted, const char* slashed) -> std::optional<std::string> {
    if (client.resolve_resource(dotted)) return std::string(dotted);
    if (client.resolve_resource(slashed)) return std::string(slashed);
    return std::nullopt;
  };
  const auto state = resolved("log.record_state", "log/record_state");
  const auto window = resolved("log.read_record_window", "log/read_record_window");
  // The window protocol needs both resources. Having just one is an error, while having neither
  // selects the chunk protocol.
  if (state.has_value() != window.has_value()) return make_err(err(Kind::Unsupported));

  auto dir = export_dir(output_dir);
  if (!dir) return make_err(std::move(dir).error());
  const std::string serial = sanitize_file_name_component(dev.serial_number());
  auto path = reserve_export_file(*dir, serial, format_export_timestamp());
  if (!path) return make_err(std::move(path).error());
  fs::path tmp = *path;
  // Only the last extension is replaced, so x.jsonl becomes x.jsonl.tmp in the same directory, and
  // the later rename stays within one file system.
  tmp.replace_extension("jsonl.tmp");

  auto count = state ? download_windows(client, WindowNames{*state, *window}, tmp) : download_chunks(dev, tmp);
  // Removes the reservation as well as the temporary file, so that a failed export does not leave
  // an empty log behind.
  auto fail = [&](FlashLogExportError e) {
    remove_file_quietly(tmp);
    remove_file_quietly(*path);
    return make_err(std::move(e));
  };
  if (!count) return fail(std::move(count).error());
  std::error_code ec;
  // The download's TempFile has gone out of scope by now, so its descriptor is closed. The rename
  // replaces the empty reserved file, and until then the final name holds no partial log.
  fs::rename(tmp, *path, ec);
  if (ec) return fail(io_err(IoError::from_error_code(ec)));
  return FlashLogExport{*path, *count};
}

}  // namespace tovi_sdk::devices::tovi_hand_2
