// Device log capture: the task that reads a device's "log" topic, files every frame and logs
// the decoded entries.
#include <deque>

#include <fmt/format.h>

#include "slots.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/select.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/background_task/background_task.hpp"
#include "tovi_sdk/background_task/flash_log.hpp"
#include "tovi_sdk/firmware/defmt.hpp"
#include "tovi_sdk/firmware/elf_manager.hpp"
#include "tovi_sdk/log/file_writer.hpp"
#include "tovi_sdk/log/local_time.hpp"

namespace tovi_sdk::background_task {

namespace rt = tovi_core::rt;
namespace fs = std::filesystem;
using tovi_client::ClientResult;
using tovi_client::RawSample;
using tovi_client::backend::RawStream;

namespace {

constexpr std::string_view kTarget = "tovi_sdk::background_task";
constexpr std::string_view kDeviceLog = "device_log";
// Limit on frames held for decoding while the ELF is fetched. Frames beyond it are still filed but
// never decoded.
constexpr std::size_t kPendingWhileFetching = 1024;

// Reads a little-endian integer of `width` bytes: 0x34 0x12 gives 0x1234. There is no bounds
// check, so callers must first make sure that at + width fits in the span, and width must not
// exceed 8.
std::uint64_t le(std::span<const std::uint8_t> b, std::size_t at, std::size_t width) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// "[1, 2, 3]" of at most the first 32 bytes.
std::string byte_list(std::span<const std::uint8_t> b) {
  std::string s = "[";
  const std::size_t n = std::min<std::size_t>(b.size(), 32);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "]";
}


struct CaptureArgs {
  DeviceClient client;
  std::string name;
  std::shared_ptr<DeviceLogState> state;
  DeviceLogSettings settings;
  bool has_log_format = false;
  std::string fw_type;
  std::string fw_version;
  rt::CancellationToken token;
};

// What the ELF fetch gives the capture: a table, or nothing (the warning is logged by the fetch).
using FetchResult = std::optional<std::shared_ptr<const firmware::DefmtTable>>;

// Blocking work, run through spawn_blocking. Cancellation and each failure come back as an empty
// result, so the caller need not tell them apart; the frames go on being filed either way.
FetchResult fetch_and_load(const std::string& name, const std::string& type, const std::string& version,
                           const rt::CancellationToken& token) {
  auto manager = firmware::ElfManager::create();
  auto fetched = manager.fetch_firmware_elf(type, version, token);
  if (!fetched) return std::nullopt;  // cancelled
  if (!*fetched && fetched->error().kind() == firmware::FirmwareElfErrorKind::ParseElf) {
    TOVI_LOG_WARN(kTarget, "[{}] Failed to parse ELF: {}. Logs saved but not decoded.", escape_control(name),
                  fetched->error().to_string());
    return std::nullopt;
  }
  if (!*fetched) {
    TOVI_LOG_WARN(kTarget, "[{}] Failed to download ELF for {} v{}: {}. Logs saved but not decoded.", escape_control(name),
                  escape_control(type), escape_control(version), escape_control(fetched->error().to_string()));
    return std::nullopt;
  }
  auto table = firmware::load_device_log_table(**fetched);
  if (!table) {
    TOVI_LOG_WARN(kTarget, "[{}] Failed to parse ELF: {}. Logs saved but not decoded.", escape_control(name),
                  table.error().to_string());
    // A cached file that does not load is dropped, so that the next stream downloads it again.
    remove_file_quietly(**fetched);
    return std::nullopt;
  }
  TOVI_LOG_INFO(kTarget, "[{}] ELF loaded, device log decoding enabled", escape_control(name));
  return std::make_shared<const firmware::DefmtTable>(std::move(*table));
}

// Holds one capture from start to end. run() drives it, and the frame handlers are called from its
// loop one at a time, so the members need no lock; blocking jobs get copies of what they use. A
// frame is checked, filed, then decoded and published through emit().
class Capture {
 public:
  // name_ is built from a_.name, not a.name, because `a` has already been moved from. This relies
  // on a_ being declared before name_.
  explicit Capture(CaptureArgs a) : a_(std::move(a)), name_(escape_control(a_.name)) {}
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { fetch_token_.cancel(); }  // an aborted capture leaves no fetch behind

  void file_frame(std::uint64_t ts, std::span<const std::uint8_t> bytes) {
    // No path means that file writing is switched off.
    if (!path_) return;
    if (!log::file_writer::send_device_log_frame(*path_, ts, bytes)) {
      ++dropped_;
      // True when dropped_ is a power of two, so warnings come at 1, 2, 4, 8 and so on and a long
      // stall does not flood the log. With 6 drops, 6 & 5 is 4 and nothing is logged; with 8, 8 &
      // 7 is 0 and it warns.
      if ((dropped_ & (dropped_ - 1)) == 0) {
        TOVI_LOG_WARN(kTarget, "[{}] Device log file writer busy: {} frame(s) dropped so far", name_, dropped_);
      }
    }
  }

  // The log line gets escaped text, while the published entry keeps the text as decoded. Logging
  // has to come first, because publishing moves level and line away.
  void emit(std::string level, std::string line, std::uint64_t ts) {
    TOVI_LOG_INFO(kDeviceLog, "[{}] [{}] {}", name_, level, escape_control(line));
    const std::size_t n = a_.state->publish(DeviceLogEntry{std::move(level), std::move(line), ts});
    if (n > 0) TOVI_LOG_DEBUG(kTarget, "[{}] Broadcast log entry to {} receiver(s)", name_, n);
    else TOVI_LOG_DEBUG(kTarget, "[{}] Stored log entry for replay (no live receivers)", name_);
  }

  // Needs table_ to be set and not null, since it is dereferenced twice unchecked. One payload can
  // yield several entries, which all carry the timestamp of the frame; an entry that fails to
  // decode is skipped and the rest still go out.
  void decode(std::uint64_t ts, std::span<const std::uint8_t> payload) {
    for (auto& r : firmware::decode_device_log_payload(**table_, payload)) {
      if (!r) {
        const auto& e = r.error();
        TOVI_LOG_DEBUG(kTarget, "[{}] defmt decode error: {}",
                       name_, e.kind == firmware::DeviceLogDecodeErrorKind::Defmt ? e.message : e.to_string());
        continue;
      }
      emit(std::move(r->level), std::move(r->message), ts);
    }
  }

  void on_text(const RawSample& s) {
    auto f = parse_text_log_frame(*s);
    if (!f) {
      TOVI_LOG_WARN(kTarget, "[{}] Rejected malformed version-1 UTF-8 log frame", name_);
      return;
    }
    // Skips the 11 header bytes (version, 8-byte timestamp, 2-byte length), so the file receives
    // the encoded entry alone. The parser has already proved that they are there.
    file_frame(f->timestamp, std::span<const std::uint8_t>(*s).subspan(11));
    emit(std::move(f->level), std::move(f->line), f->timestamp);
  }

  void on_defmt(const RawSample& s, const rt::Handle& runtime) {
    const auto& b = *s;
    // A frame is an 8-byte timestamp, a 2-byte length and the payload. The size test against 10
    // must come first, as it keeps the read of the length in bounds. A length of 5 needs at least
    // 15 bytes; bytes past the payload are ignored.
    if (b.size() < 10 || b.size() < 10 + le(b, 8, 2)) {
      TOVI_LOG_WARN(kTarget, "[{}] Failed to parse log frame ({} bytes): {}", name_, b.size(), byte_list(b));
      return;
    }
    const std::uint64_t ts = le(b, 0, 8);
    const auto payload = std::span<const std::uint8_t>(b).subspan(10, static_cast<std::size_t>(le(b, 8, 2)));
    TOVI_LOG_DEBUG(kTarget, "[{}] Parsed log frame: timestamp={}, data_len={}", name_, ts, payload.size());
    // Filing comes before anything to do with decoding, so the frame is handed to the writer even
    // when no table is ever found.
    file_frame(ts, payload);
    // The first well-formed frame triggers the fetch, so a silent device causes no download. The
    // flag stays set, so a failed fetch is not tried again within this capture.
    if (!fetch_started_) {
      fetch_started_ = true;
      fetch_ = runtime.spawn_blocking([name = a_.name, type = a_.fw_type, version = a_.fw_version,
                                       token = fetch_token_]() { return fetch_and_load(name, type, version, token); });
    }
    // table_ has three states: unset while the fetch runs, so frames queue up; set but null when
    // there is no table, so frames are just filed; set to a table, so they are decoded at once.
    if (table_) {
      if (*table_) decode(ts, payload);
    } else if (pending_.size() < kPendingWhileFetching) {
      pending_.emplace_back(ts, s);
    }
  }

  // Ends the waiting phase. A failed join and an empty fetch both become a null table, and
  // clearing fetch_ makes the receive loop stop waiting on it.
  void on_fetch_done(tovi_core::Result<FetchResult, rt::JoinError> r) {
    table_ = (r && *r) ? **r : std::shared_ptr<const firmware::DefmtTable>{};
    fetch_ = {};
    // The queue is emptied even without a table, which frees the held frames.
    auto pending = std::move(pending_);
    pending_.clear();
    if (!*table_) return;
    // Queued frames are decoded in arrival order before the loop receives another, so entries keep
    // their order. The payload is cut out again from the sample, whose length on_defmt() checked
    // before queuing it.
    for (auto& [ts, s] : pending) decode(ts, std::span<const std::uint8_t>(*s).subspan(10, static_cast<std::size_t>(le(*s, 8, 2))));
  }

  // body() returns early from many places; this wrapper makes each of them cancel a fetch still in
  // progress and log the end.
  rt::Task<void> run() {
    TOVI_LOG_DEBUG(kTarget, "[{}] Log loader task started", name_);
    co_await body();
    fetch_token_.cancel();
    TOVI_LOG_DEBUG(kTarget, "[{}] Log subscription task ended", name_);
  }

 private:
  // Works in three stages: settle the frame encoding, subscribe, then receive until cancelled or
  // disconnected. Each blocking call is raced against the token, so that a stop does not have to
  // wait for the device.
  rt::Task<void> body() {
    const rt::Handle runtime = rt::Handle::current();
    bool text = false;
    // Without the log_format resource the frames are taken as defmt and no read is made.
    if (a_.has_log_format) {
      auto read = runtime.spawn_blocking([c = a_.client] { return tovi_client::periodic_reads::read_log_format(c); });
      auto v = co_await rt::select(a_.token.cancelled(), detail::wait_join(read));
      if (v.index() == 0) {
        TOVI_LOG_DEBUG(kTarget, "[{}] Log-format read cancelled", name_);
        co_return;
      }
      auto& joined = std::get<1>(v);
      if (!joined) {
        TOVI_LOG_WARN(kTarget, "[{}] Log-format reader failed: {}", name_, joined.error().to_string());
        co_return;
      }
      if (!*joined) {
        TOVI_LOG_WARN(kTarget, "[{}] Cannot read advertised log format: {}", name_, joined->error().to_string());
        co_return;
      }
      const auto& bytes = **joined;
      // An advertised format must be exactly one byte of value 1. Anything else ends the capture
      // before subscribing, as does a failed read, rather than decoding frames under a guessed
      // encoding.
      if (bytes.size() != 1 || bytes[0] != 1) {
        TOVI_LOG_WARN(kTarget, "[{}] Unsupported device log format: {}", name_, "unsupported log_format resource");
        co_return;
      }
      text = true;
    }

    TOVI_LOG_DEBUG(kTarget, "[{}] Initializing log stream...", name_);
    auto sub = runtime.spawn_blocking([c = a_.client] { return c.subscribe_raw("log"); });
    auto sv = co_await rt::select(a_.token.cancelled(), detail::wait_join(sub));
    if (sv.index() == 0) {
      TOVI_LOG_INFO(kTarget, "[{}] Device log subscription cancelled (restart or disconnect)", name_);
      co_return;
    }
    auto& sj = std::get<1>(sv);
    // Covers both a job that did not finish and a subscription that was refused; the message is
    // taken from whichever layer failed.
    if (!sj || !*sj) {
      TOVI_LOG_WARN(kTarget, "[{}] Failed to load device log: {}", name_,
                    sj ? sj->error().to_string() : sj.error().to_string());
      co_return;
    }
    RawStream stream = std::move(*sj).value();
    TOVI_LOG_DEBUG(kTarget, "[{}] Log stream ready", name_);

    if (a_.settings.write_files != 0) {
      // The path is worked out once, so the whole capture goes under the date on which it began.
      path_ = log::file_writer::device_log_file_path(a_.settings.dir, log::now_local().date, text);
    }
    TOVI_LOG_INFO(kTarget, "[{}] Device log load started (type={}, version={})", name_, escape_control(a_.fw_type),
                  escape_control(a_.fw_version));

    std::uint64_t count = 0;
    for (;;) {
      // Placeholder that lets both branches below assign the result; it is replaced before `got`
      // is read.
      ClientResult<RawSample> got = tovi_core::make_err(tovi_client::ClientError(tovi_client::ClientError::Kind::NoData));
      if (fetch_.valid()) {
        // The fetch joins the wait only while it is running. If a frame arrives first, just this
        // wait is dropped: fetch_ keeps the handle, and the next pass waits on it again.
        auto v = co_await rt::select(a_.token.cancelled(), stream.recv_async(), detail::wait_join(fetch_));
        if (v.index() == 0) break;
        if (v.index() == 2) {
          on_fetch_done(std::move(std::get<2>(v)));
          continue;
        }
        got = std::move(std::get<1>(v));
      } else {
        auto v = co_await rt::select(a_.token.cancelled(), stream.recv_async());
        if (v.index() == 0) break;
        got = std::move(std::get<1>(v));
      }
      if (!got) {
        // Disconnection is the one receive error that ends the capture; after others the loop
        // carries on with the next frame.
        if (got.error().kind() == tovi_client::ClientError::Kind::Disconnected) {
          TOVI_LOG_INFO(kTarget, "[{}] Device log ended (disconnected)", name_);
          co_return;
        }
        TOVI_LOG_DEBUG(kTarget, "[{}] Log recv error: {}", name_, got.error().to_string());
        continue;
      }
      const RawSample s = std::move(got).value();
      ++count;
      TOVI_LOG_DEBUG(kTarget, "[{}] Received raw log data: {} bytes (frame #{})", name_, s->size(), count);
      if (text) on_text(s);
      else on_defmt(s, runtime);
    }
    TOVI_LOG_INFO(kTarget, "[{}] Device log subscription cancelled (restart or disconnect)", name_);
  }

  CaptureArgs a_;
  std::string name_;  // escaped for log lines
  std::optional<fs::path> path_;
  std::uint64_t dropped_ = 0;
  bool fetch_started_ = false;
  // A child token, so stopping the capture also stops the fetch, while cancelling the fetch leaves
  // the token of the capture alone. The initializer reads a_, which must stay declared above it.
  rt::CancellationToken fetch_token_ = a_.token.child_token();
  rt::JoinHandle<FetchResult> fetch_;
  // Set once the fetch ended: a table, or a null table when there is none.
  std::optional<std::shared_ptr<const firmware::DefmtTable>> table_;
  std::deque<std::pair<std::uint64_t, RawSample>> pending_;
};

}  // namespace

// Layout: version byte 1, 8-byte timestamp, 2-byte length n, then n bytes of entry. The first
// check makes the fixed-offset reads safe to do in bounds.
std::optional<TextLogFrame> parse_text_log_frame(std::span<const std::uint8_t> b) {
  if (b.size() <= 10 || b[0] != 1) return std::nullopt;
  const auto n = static_cast<std::size_t>(le(b, 9, 2));
  // The size must match exactly, unlike in defmt frames: n = 20 needs 31 bytes, and 30 or 32 are
  // refused. The largest n accepted is 246.
  if (n >= 247 || b.size() != n + 11) return std::nullopt;
  auto entry = decode_log_entry(b.subspan(11));
  if (!entry) return std::nullopt;
  return TextLogFrame{std::string(log_level_tag_name(entry->level)), fmt::format("[{}] {}", entry->first, entry->second),
                      le(b, 1, 8)};
}

void start_device_log(const DeviceClient& client, const std::string& device_name,
                      const std::shared_ptr<DeviceLogState>& state) {
  const std::string name = escape_control(device_name);
  bool has_log = false, has_format = false;
  for (const auto& r : client.resource_list()) {
    if (r.path == "log" && r.can_sub()) has_log = true;
    if (r.path == "log_format" && r.can_get()) has_format = true;
  }
  if (!has_log) {
    TOVI_LOG_DEBUG(kTarget, "[{}] Device does not have /log topic, skipping log subscription", name);
    return;
  }
  // Must come before reset(), so that a call made while a capture is running does not clear the
  // state it publishes to.
  if (detail::keep_running_task(state->task_mu, state->task, client)) {
    TOVI_LOG_DEBUG(kTarget, "[{}] Log subscription task is still running, not restarting it", name);
    return;
  }
  state->reset();
  TOVI_LOG_INFO(kTarget, "[{}] Loading device log", name);
  std::string type = "UNKN", version = "0.0.0";
  if (const auto& info = client.device_info()) {
    const std::string& first = info->serial_number;
    // The type is the first four bytes of the serial number: "ABCD0123" gives "ABCD". A shorter
    // serial, or one where a multi-byte character straddles byte 4, keeps "UNKN", so that no
    // character is cut in half.
    if (first.size() >= 4 && tovi_core::text::floor_char_boundary(first, 4) == 4) type = first.substr(0, 4);
    version = info->firmware_version;
  }
  TOVI_LOG_DEBUG(kTarget, "[{}] About to spawn log loader async task", name);
  rt::Handle runtime = client.runtime_handle();
  rt::CancellationToken token;
  // The settings are copied here, so a later change does not affect a capture that is already
  // running.
  CaptureArgs args{client, device_name, state, state->settings(), has_format, type, version, token};
  auto join = runtime.spawn([a = std::move(args)]() mutable -> rt::Task<void> {
    // The Capture lives in the coroutine frame, so destroying the task also runs its destructor
    // and cancels the fetch.
    Capture c(std::move(a));
    co_await c.run();
  });
  detail::install_task(state->task_mu, state->task, BackgroundTask(runtime, device_name, token, std::move(join), client));
}

}  // namespace tovi_sdk::background_task
