/*
 * Stores telemetry events as files in a queue directory, named by their time in milliseconds. New
 * files are written under a temporary name and then linked to the final one, so a listed queue
 * file is complete. Reading refuses whatever is not a regular file of acceptable size, and the
 * size limit is kept by deleting files in name order. Events arrive singly or as a collected
 * buffer, and in both cases a failed write is logged instead of being returned to the sender.
 */
#include "tovi_sdk/telemetry/queue.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/random.hpp"

namespace tovi_sdk::telemetry {

namespace fs = std::filesystem;
using tovi_core::make_err;
using tovi_core::Result;
using tovi_core::platform::UniqueFd;

namespace {

constexpr const char* kQueueTarget = "tovi_sdk::telemetry::queue";
constexpr const char* kStoreTarget = "tovi_sdk::telemetry::store";
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::time_t kStaleTempSeconds = 60;

std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives 0 rather than a huge unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

using Entry = tovi_core::platform::DirEntry;

// Regular files directly in the directory (symlinks are not followed and not kept).
Result<std::vector<Entry>, IoError> regular_entries(const fs::path& dir, bool& missing) {
  missing = dir.empty();
  if (missing) return std::vector<Entry>{};
  auto all = tovi_core::platform::list_directory(dir);
  if (!all) {
    if (all.error().not_found()) {
      missing = true;
      return std::vector<Entry>{};
    }
    return make_err(std::move(all).error());
  }
  std::vector<Entry> out;
  for (Entry& e : *all) {
    if (e.info.is_regular()) out.push_back(std::move(e));
  }
  return out;
}

// Writes the bytes to a fresh temporary file in the directory and links it to the first free
// queue name; the temporary name is removed in every case.
Result<fs::path, IoError> link_new_file(const fs::path& dir, std::span<const std::uint8_t> bytes, std::uint64_t ms) {
  const fs::path tmp = dir / (std::string(kTempPrefix) + tovi_core::platform::Uuid::new_v4().simple());
  auto fd = tovi_core::platform::create_exclusive(tmp, 0600);
  if (!fd) return make_err(std::move(fd).error());
  auto w = tovi_core::platform::write_all(fd->get(), std::as_bytes(bytes));
  if (w) w = tovi_core::platform::sync_file(fd->get());
  auto closed = tovi_core::platform::close_file(std::move(*fd));
  // A close error counts as a failed write, unless an earlier error is already held.
  if (w && !closed) w = std::move(closed);
  if (!w) {
    (void)tovi_core::platform::remove_file(tmp);
    return make_err(std::move(w).error());
  }
  const std::string base = std::to_string(ms);
  for (int i = 0; i < 100; ++i) {
    // narrow-path-ok: digits
    const fs::path target = dir / (i == 0 ? base : base + "_" + std::to_string(i));
    // A hard link fails if the name is taken, where a rename could overwrite it. For ms 1700 the
    // names tried are 1700, 1700_1 and so on to 1700_99, the same range that is_queue_file_name
    // accepts.
    if (tovi_core::platform::hard_link(tmp, target)) {
      (void)tovi_core::platform::remove_file(tmp);
      return target;
    }
  }
  (void)tovi_core::platform::remove_file(tmp);
  return make_err(IoError::custom("failed to create unique queue file"));
}

QueueReadError read_failure(IoError io) {
  QueueReadError e;
  e.io = std::move(io);
  return e;
}

QueueReadError decode_failure(std::string_view text) {
  QueueReadError e;
  e.decode = std::string(text);
  return e;
}

}  // namespace

// Accepts digits with an optional suffix from 1 to 99 without a leading zero: 1700 and 1700_12
// pass, while 1700_0, 1700_05 and 1700_123 do not. Twenty digits are enough for any 64-bit number.
// Temporary names fail because they do not start with a digit.
bool is_queue_file_name(std::string_view name) {
  const auto us = name.find('_');
  // Without an underscore us is npos, and substr then yields the whole name.
  const std::string_view stem = name.substr(0, us);
  if (!all_digits(stem) || stem.size() > 20) return false;
  if (us == std::string_view::npos) return true;
  const std::string_view suffix = name.substr(us + 1);
  if (!all_digits(suffix) || suffix.size() > 2 || suffix[0] == '0') return false;
  return true;
}

std::string QueueReadError::to_string() const { return decode.empty() ? io.to_string() : decode; }

Result<fs::path, IoError> create_queue_file_at(const fs::path& dir, std::span<const QueuedTelemetryEvent> events,
                                              std::uint64_t ms) {
  if (dir.empty()) return make_err(IoError::custom("no private queue directory"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_err(IoError::from_error_code(ec));
  const std::vector<std::uint8_t> bytes = records::telemetry::encode_queue(events);
  return link_new_file(dir, bytes, ms);
}

Result<fs::path, IoError> create_queue_file(const fs::path& dir, std::span<const QueuedTelemetryEvent> events) {
  return create_queue_file_at(dir, events, now_ms());
}

Result<std::vector<fs::path>, IoError> list_queue_files(const fs::path& dir) {
  // A missing directory counts as an empty queue, not as an error.
  bool missing = false;
  auto entries = regular_entries(dir, missing);
  if (!entries) return make_err(std::move(entries).error());
  std::vector<fs::path> out;
  for (const Entry& e : *entries) {
    if (is_queue_file_name(e.name)) out.push_back(dir / e.name);
  }
  // Plain text order: stamps with the same number of digits sort by time, and 1700 comes before
  // 1700_1 because a prefix sorts first.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

Result<std::vector<QueuedTelemetryEvent>, QueueReadError> read_queue_file(const fs::path& path) {
  namespace platform = tovi_core::platform;
  // Non-blocking, so that opening a FIFO does not hang, and without following a symlink. The type
  // is then checked on the open descriptor, which keeps referring to the same file even if the
  // path changes.
  auto opened = platform::open_file(path, platform::kRead | platform::kNoFollow | platform::kNonBlocking);
  if (!opened) return make_err(read_failure(std::move(opened).error()));
  UniqueFd fd = std::move(opened).value();
  auto st = platform::file_info(fd.get());
  if (!st) return make_err(read_failure(std::move(st).error()));
  if (!st->is_regular()) return make_err(read_failure(IoError::custom("not a regular file")));
  if (st->size > QUEUE_SIZE_LIMIT) {
    return make_err(read_failure(IoError::custom("queue file larger than the queue limit")));
  }
  std::vector<std::uint8_t> bytes;
  auto r = tovi_core::platform::read_to_end(fd.get(), bytes, QUEUE_SIZE_LIMIT);
  if (!r) return make_err(read_failure(std::move(r).error()));
  // The file may have grown since its size was read, hence the second check on the bytes actually
  // received.
  if (bytes.size() > QUEUE_SIZE_LIMIT) {
    return make_err(read_failure(IoError::custom("queue file larger than the queue limit")));
  }
  auto list = records::telemetry::decode_queue(bytes);
  if (!list) {
    return make_err(decode_failure(tovi_core::codec::to_string(list.error())));
  }
  return std::move(*list);
}

Result<void, IoError> enforce_queue_size_limit(const fs::path& dir, std::uint64_t limit) {
  bool missing = false;
  auto entries = regular_entries(dir, missing);
  if (!entries) return make_err(std::move(entries).error());
  const std::time_t now = std::time(nullptr);
  std::vector<const Entry*> files;
  std::uint64_t total = 0;
  for (const Entry& e : *entries) {
    if (std::string_view(e.name).starts_with(kTempPrefix)) {
      // A young temporary file may belong to a writer still at work, so just those unchanged for
      // more than 60 seconds are removed.
      if (now - static_cast<std::time_t>(e.info.mtime_ns / 1'000'000'000) > kStaleTempSeconds) {
        (void)tovi_core::platform::remove_file(dir / e.name);
      }
      continue;
    }
    if (!is_queue_file_name(e.name)) continue;
    // These pointers refer into entries, which must stay unchanged until the removal loop is done.
    files.push_back(&e);
    total += e.info.size;
  }
  if (total <= limit) return {};
  std::sort(files.begin(), files.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
  // With a limit of 100 and files of 60, 50 and 40, the excess is 50; removing the first frees 60,
  // and the loop stops with 90 left.
  const std::uint64_t excess = total - limit;
  std::uint64_t freed = 0;
  for (const Entry* e : files) {
    if (freed >= excess) break;
    const fs::path p = dir / e->name;
    auto st = tovi_core::platform::path_info(p);
    if (!st || !st->is_regular()) continue;
    if (auto r = tovi_core::platform::remove_file(p); !r) {
      TOVI_LOG_DEBUG(kStoreTarget, "Telemetry: failed to remove queue file {}: {}", p.string(), r.error().to_string());
      // A file that cannot be removed does not end the cleanup; later ones are removed in its
      // place.
      continue;
    }
    freed += st->size;
  }
  return {};
}

void write_sync_telemetry_event(const TelemetryQueue& queue, const QueuedTelemetryEvent& event) {
  auto r = create_queue_file(queue.dir(), std::span<const QueuedTelemetryEvent>(&event, 1));
  if (!r) TOVI_LOG_DEBUG(kQueueTarget, "Telemetry: failed to write sync event to disk: {}", r.error().to_string());
}

void flush_telemetry_events(const TelemetryQueue& queue, std::vector<QueuedTelemetryEvent>& buffer) {
  if (buffer.empty()) return;
  auto r = create_queue_file(queue.dir(), buffer);
  if (r) {
    buffer.clear();
    return;
  }
  TOVI_LOG_DEBUG(kQueueTarget, "Telemetry: failed to write events to disk: {}", r.error().to_string());
  // A failed write keeps the events for the next flush. Past COLLECTOR_KEEP_LIMIT the oldest go
  // and the newest COLLECTOR_BATCH stay. The keep limit must not be below the batch size, or the
  // subtraction could pass begin().
  if (buffer.size() > COLLECTOR_KEEP_LIMIT) {
    buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(COLLECTOR_BATCH));
  }
}

}  // namespace tovi_sdk::telemetry
