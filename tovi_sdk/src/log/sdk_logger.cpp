/*
 * Carries log records from the calling threads to the terminal and the day's file without making
 * the callers wait for either. A record passes the level filter and the noise filter, is formatted
 * in a per-thread buffer and copied into a bounded ring; one writer thread drains the ring in
 * batches and does the writing. Lines that find no room are counted, and the writer reports the
 * count later. A flush travels through the same ring as a marker, so it is answered after the
 * lines queued before it. The process-wide logger is installed once and its writer is never
 * destroyed.
 */
#include "tovi_sdk/log/sdk_logger.hpp"
#include "tovi_core/platform/system.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_core/platform/thread_exit.hpp"
#include "tovi_core/text.hpp"
#include "tovi_core/version.hpp"
#include "tovi_sdk/log/bounded_queue.hpp"
#include "tovi_sdk/log/log_sink.hpp"

#ifndef TOVI_BUILD_COMMIT
#define TOVI_BUILD_COMMIT "0000000000000000000000000000000000000000"
#endif

namespace tovi_sdk::log {

namespace tlog = tovi_core::log;

namespace {

constexpr std::string_view kSdkVersion = tovi_core::kVersionText;
constexpr std::string_view kBuildInfoKey = "TOVI_SDK_GIT_COMMIT=";
constexpr std::string_view kBuildInfo = "TOVI_SDK_GIT_COMMIT=" TOVI_BUILD_COMMIT;
// build_commit() cuts exactly 40 characters after the key, so a build that passes a text of
// another length must not compile.
static_assert(kBuildInfo.size() == kBuildInfoKey.size() + 40, "TOVI_BUILD_COMMIT must be 40 hexadecimal digits");
constexpr std::string_view kLoggerTarget = "tovi_sdk::log::sdk_logger";
constexpr std::string_view kNoisyTarget = "zenoh_transport::unicast::establishment";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The upper-case level padded to 5 characters.
constexpr std::string_view kPaddedLabels[] = {"OFF  ", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
std::string_view padded_label(LogLevel l) {
  const auto i = static_cast<std::size_t>(l);
  return kPaddedLabels[i < 6 ? i : 0];
}

// Decodes one UTF-8 character at s[i] (len: its byte count); a byte that
// does not start a well-formed character counts as one non-blank character.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  // Number of continuation bytes the lead byte asks for. For C2 A0 it is 1: the lead keeps 0x02,
  // and (0x02 << 6) | 0x20 gives U+00A0 with a length of 2.
  const std::size_t n = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : b0 >= 0xC0 ? 1 : 0;
  // A stray continuation byte or a character cut off by the end of the text leaves len at 1, so a
  // caller stepping by len still moves forward.
  if (n == 0 || i + n >= s.size()) return 0xFFFD;
  char32_t c = b0 & (0x3Fu >> n);
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3Fu);
  }
  len = n + 1;
  return c;
}

}  // namespace

// The route is chosen by the end of the target alone, so a module picks the file or the terminal
// by appending a last segment to its target.
LogRoute route_of_target(std::string_view target) noexcept {
  if (ends_with(target, "::file_only")) return LogRoute::FileOnly;
  if (ends_with(target, "::terminal_only")) return LogRoute::TerminalOnly;
  return LogRoute::Both;
}

std::string_view log_level_name(LogLevel level) noexcept { return tlog::level_name(level); }

std::string default_log_filter(LogLevel level) {
  const std::string_view l = log_level_name(level);
  // The transport and link targets are held at warn when the level is finer than Error, so Debug
  // does not bring in their detail; Off and Error are passed on unchanged.
  const std::string_view z = static_cast<int>(level) > 1 ? std::string_view("warn") : l;
  return fmt::format(
      "{},zenoh={},zenoh_transport={},zenoh_link={},uhlc=off,zenoh::net::routing::dispatcher::pubsub=off,"
      "zenoh::net::runtime::orchestrator=error",
      l, z, z, z);
}

// ---- LogFilter ----

LogFilter LogFilter::parse(std::string_view text) {
  LogFilter f;
  std::optional<LogLevel> bare;
  std::vector<Directive> named;
  bool any = false;
  std::size_t start = 0;
  // The test includes the end position: substr() accepts it and yields an empty entry that is
  // skipped, and the next start lies past the end and stops the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view entry = tovi_core::text::trim(text.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = tlog::parse_level(entry)) {
        bare = *lvl;
      } else {
        // A lone word that is no level names a target, which is then enabled down to Trace.
        named.push_back({std::string(entry), LogLevel::Trace});
      }
      any = true;
      continue;
    }
    const std::string_view name = tovi_core::text::trim(entry.substr(0, eq));
    const auto lvl = tlog::parse_level(tovi_core::text::trim(entry.substr(eq + 1)));
    if (!lvl) continue;  // an unknown level: the entry is ignored
    any = true;
    if (name.empty()) {
      bare = *lvl;
    } else {
      named.push_back({std::string(name), *lvl});
    }
  }
  // A later entry for the same target replaces an earlier one.
  for (auto& d : named) {
    // Targets stay unique here: "a=info,a=debug" leaves one directive for "a", at Debug.
    auto it = std::find_if(f.directives_.begin(), f.directives_.end(),
                           [&](const Directive& e) { return e.target == d.target; });
    if (it != f.directives_.end()) {
      it->level = d.level;
    } else {
      f.directives_.push_back(std::move(d));
    }
  }
  // Longest target first, because level_for() stops at the first match. With "zenoh" ahead of
  // "zenoh_transport" the longer one would never be reached.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Without a bare level, "zenoh=warn" turns all other targets off, while a text with no usable
  // entry falls back to Error.
  f.default_level_ = bare ? *bare : (any ? LogLevel::Off : LogLevel::Error);
  return f;
}

// The comparison is by plain text, not by "::" segments, so a directive for "zenoh" also covers
// "zenoh_link" unless a longer one matches first.
LogLevel LogFilter::level_for(std::string_view target) const noexcept {
  for (const auto& d : directives_) {
    if (starts_with(target, d.target)) return d.level;
  }
  return default_level_;
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const noexcept {
  // Off needs its own test: it ranks below the other levels and would otherwise pass the
  // comparison for every target.
  return level != LogLevel::Off && static_cast<int>(level) <= static_cast<int>(level_for(target));
}

// The most detailed level that any target can reach. sdk_logger_init() sets it as the global
// maximum, which must not be lower than a single directive asks for.
LogLevel LogFilter::max_level() const noexcept {
  LogLevel m = default_level_;
  for (const auto& d : directives_) {
    if (static_cast<int>(d.level) > static_cast<int>(m)) m = d.level;
  }
  return m;
}

// ---- noise filter ----

bool filter_log_noise(std::string_view target, std::string_view message) noexcept {
  // True means the message is to be dropped. Each check that fails returns false, so a message of
  // unexpected shape stays in the log.
  if (!starts_with(target, kNoisyTarget)) return false;
  if (message.find("Received a close message (reason GENERIC)") == std::string_view::npos) return false;
  if (message.find("in response to an OpenSyn") == std::string_view::npos) return false;
  constexpr std::string_view kDst = "dst: ";
  const std::size_t at = message.find(kDst);
  if (at == std::string_view::npos) return false;
  const std::string_view rest = message.substr(at + kDst.size());
  std::size_t end = 0;
  while (end < rest.size()) {
    std::size_t len = 1;
    const char32_t c = decode_at(rest, end, len);
    if (c == U',' || c == U'}' || tovi_core::text::is_whitespace(c)) break;
    end += len;
  }
  std::string_view endpoint = rest.substr(0, end);
  // Cuts off endpoint parameters, so that the last colon is the one before the port; without "?"
  // or "#" the whole endpoint is kept.
  endpoint = endpoint.substr(0, endpoint.find_first_of("?#"));
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port_text = endpoint.substr(colon + 1);
  // At most five digits keeps the sum below within range before it is compared with 65535.
  if (port_text.empty() || port_text.size() > 5) return false;
  unsigned port = 0;
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') return false;
    port = port * 10 + static_cast<unsigned>(ch - '0');
  }
  if (port > 65535) return false;
  // "dst: tcp/host:50012," gives port 50012 and is dropped as noise; the same message for port
  // 7447 is kept.
  return port != 7447;
}

// ---- formatting ----

void format_log_line(std::string& out, std::string_view time, LogLevel level, std::string_view message) {
  out.reserve(out.size() + time.size() + message.size() + 18);
  out += '[';
  out += time;
  out += ' ';
  // Labels have one width, so messages start in the same column. With a 19-character stamp the
  // blank before the label is at index 20, where the sink's time_of() looks for it.
  out += padded_label(level);
  out += " tovi_sdk] ";
  out += message;
  out += '\n';
}

std::string format_log_line(std::string_view time, LogLevel level, std::string_view message) {
  std::string out;
  format_log_line(out, time, level, message);
  return out;
}

std::string overload_report_line(std::uint64_t n, std::string_view time) {
  return fmt::format("[{} WARN  tovi_sdk] logging sink overloaded: {} message(s) dropped\n", time, n);
}

// ---- the queue ----

// A bounded ring of exactly kLogQueueCapacity slots for many producers and
// the one writer (the sequence-number scheme of Vyukov's bounded queue).
// A producer claims a slot with one compare-and-swap, copies its line into the
// slot (short lines inline, long ones into the slot's own heap buffer) and
// publishes it; it never waits. The writer parks on a futex after its idle
// polls; producers wake it only when it is parked.
class LogQueue {

 public:
  static constexpr std::size_t kInline = 232;
  // The capacity is a power of two, so masking a position gives its slot, and positions can count
  // up without being wrapped.
  static constexpr std::size_t kMask = kLogQueueCapacity - 1;
  static_assert((kLogQueueCapacity & kMask) == 0);

  enum class Kind : std::uint8_t { Line, Flush };

  // Aligned to 64 bytes so that neighbouring slots filled by different threads do not share a
  // cache line.
  struct alignas(64) Slot {
    // Tells who may use the slot. For position p it is p while free, p + 1 once published, and p +
    // capacity after the writer has given it back for the next lap.
    std::atomic<std::uint64_t> seq{0};
    Kind kind = Kind::Line;
    LogRoute route = LogRoute::Both;
    LocalDate date;
    std::uint32_t len = 0;
    std::uint32_t heap_cap = 0;
    std::unique_ptr<char[]> heap;
    std::shared_ptr<FlushAck> ack;
    char inline_bytes[kInline];

    // The length alone selects the storage, since a heap buffer from an earlier long line may
    // still be there while a short line sits inline.
    std::string_view bytes() const { return {len <= kInline ? inline_bytes : heap.get(), len}; }
  };

  LogQueue() : slots_(new Slot[kLogQueueCapacity]) {
    for (std::size_t i = 0; i < kLogQueueCapacity; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }

  OfferResult push_line(LogRoute route, const LocalDate& date, std::string_view line) {
    // Refused before a slot is claimed: the length field has 32 bits, and a claimed slot can no
    // longer be handed back, only published.
    if (line.size() > std::numeric_limits<std::uint32_t>::max()) return OfferResult::Full;
    std::uint64_t pos;
    Slot* s = claim(pos);
    if (s == nullptr) return closed_.load(std::memory_order_relaxed) ? OfferResult::Closed : OfferResult::Full;
    s->kind = Kind::Line;
    s->route = route;
    s->date = date;
    const auto n = static_cast<std::uint32_t>(line.size());
    char* dst = s->inline_bytes;
    if (n > kInline) {
      if (s->heap_cap < n) {
        // Must not throw: an exception here would leave the claimed slot unpublished, and the
        // writer would stop at it for good.
        s->heap.reset(new (std::nothrow) char[n]);
        s->heap_cap = s->heap ? n : 0;
      }
      dst = s->heap.get();
    }
    if (dst == nullptr) {  // out of memory: publish an empty line, which the writer skips
      s->len = 0;
    } else {
      std::memcpy(dst, line.data(), n);
      s->len = n;
    }
    publish(s, pos);
    return OfferResult::Queued;
  }

  // The marker takes its place in the ring like a line, so the writer meets it only after
  // everything claimed earlier.
  OfferResult push_flush(std::shared_ptr<FlushAck> ack) {
    std::uint64_t pos;
    Slot* s = claim(pos);
    if (s == nullptr) return closed_.load(std::memory_order_relaxed) ? OfferResult::Closed : OfferResult::Full;
    s->kind = Kind::Flush;
    s->len = 0;
    s->ack = std::move(ack);
    publish(s, pos);
    return OfferResult::Queued;
  }

  // Writer only: the next published slot, or nullptr.
  Slot* front() {
    Slot* s = &slots_[head_ & kMask];
    // The acquire pairs with the store in publish(), so the line and its fields are visible once
    // the number matches.
    return s->seq.load(std::memory_order_acquire) == head_ + 1 ? s : nullptr;
  }
  // Writer only: gives the front slot back to the producers.
  void pop(Slot* s) {
    s->ack.reset();
    // Smaller buffers stay with the slot for later long lines; larger ones are freed so that one
    // huge line does not hold memory.
    if (s->heap_cap > 64 * 1024) {
      s->heap.reset();
      s->heap_cap = 0;
    }
    // Has to come after all other changes to the slot, because from this store on a producer may
    // claim and overwrite it.
    s->seq.store(head_ + kLogQueueCapacity, std::memory_order_release);
    ++head_;
  }

  std::size_t size() const {
    const auto tail = tail_.load(std::memory_order_acquire);
    // The writer updates this head once per batch, so the result may still include lines already
    // handled. A head seen ahead of the older tail gives 0 instead of wrapping.
    const auto head = head_seen_.load(std::memory_order_acquire);
    return tail >= head ? static_cast<std::size_t>(tail - head) : 0;
  }
  void note_head() { head_seen_.store(head_, std::memory_order_release); }

  void close() {
    // New claims are refused from here on, but slots already claimed are still published and
    // drained by the writer.
    closed_.store(true, std::memory_order_seq_cst);
    wake();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Writer only: blocks until a slot is published or the queue closes.
  // parked_ is stored and the slot read with seq_cst, as publish() stores the
  // slot and reads parked_: one of the two sides always sees the other.
  void park() {
    for (;;) {
      // Read before the checks below: a wake() that comes between them and the wait has changed
      // the word by then, so the wait does not sleep through it.
      const std::uint32_t epoch = epoch_.load(std::memory_order_acquire);
      parked_.store(true, std::memory_order_seq_cst);
      if (published_now() || closed()) break;
      tovi_core::platform::wait_on_word(epoch_, epoch);  // the system's address wait (Windows: no lost wakes)
      if (published_now() || closed()) break;
    }
    parked_.store(false, std::memory_order_relaxed);
  }
  bool parked() const { return parked_.load(std::memory_order_relaxed); }

 private:
  bool published_now() const {
    return slots_[head_ & kMask].seq.load(std::memory_order_seq_cst) == head_ + 1;
  }

  Slot* claim(std::uint64_t& pos) {
    if (closed_.load(std::memory_order_relaxed)) return nullptr;
    pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot* s = &slots_[pos & kMask];
      const std::uint64_t seq = s->seq.load(std::memory_order_acquire);
      // The signed difference tells the cases apart. With capacity C, position C finds slot 0 at 1
      // while its line is unread, giving 1 - C: full. After pop() it reads C, giving 0: free.
      const auto diff = static_cast<std::int64_t>(seq - pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) return s;
      } else if (diff < 0) {
        return nullptr;  // full
      } else {
        // Another producer has taken this position, so start again from the current tail. A failed
        // compare-and-swap reloads pos by itself.
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  void publish(Slot* s, std::uint64_t pos) {
    s->seq.store(pos + 1, std::memory_order_seq_cst);
    // Pairs with park(): either the writer sees this slot, or we see it parked.
    if (parked_.load(std::memory_order_seq_cst)) wake();
  }

  void wake() {
    // The word changes before the wake call, so a writer about to wait on the old value notices.
    epoch_.fetch_add(1, std::memory_order_release);
    tovi_core::platform::wake_one_on_word(epoch_);
  }

  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> tail_{0};
  alignas(64) std::atomic<bool> parked_{false};
  std::atomic<bool> closed_{false};
  alignas(64) std::atomic<std::uint32_t> epoch_{0};
  // A plain integer is enough, as no other thread touches it; size() reads the copy in head_seen_.
  alignas(64) std::uint64_t head_ = 0;  // the writer's own
  std::atomic<std::uint64_t> head_seen_{0};

 public:
  alignas(64) std::atomic<std::uint64_t> dropped{0};
};

// ---- LogWriter ----

struct LogWriter::Impl {
  explicit Impl(const Options& o) : sink(o.dir, o.notice_fd, o.day_bytes), terminal(o.terminal_fd, false) {}
  LogQueue queue;
  LogSink sink;              // writer thread only (and the constructor)
  BufferedFdWriter terminal;  // writer thread only
};

// The sink is used here on the constructing thread, which is allowed only because the writer
// thread does not exist yet. After start() it belongs to run().
LogWriter::LogWriter(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>(options_)) {
  // Today's file is opened at once; a failure is reported by the sink and
  // retried by the writer later.
  (void)impl_->sink.open_destination(now_local().date);
  if (options_.start) (void)start();
}

LogWriter::~LogWriter() {
  // Must come before the join: run() returns only when the queue is closed and drained.
  close();
  if (thread_.joinable()) thread_.join();
}

bool LogWriter::start() {
  // One caller creates the thread; later calls only report whether a failure has been recorded.
  if (started_.exchange(true)) return !failed_.load();
  try {
    thread_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error& e) {
    failed_.store(true);
    // With no thread to drain it the queue is closed, so offers are counted as dropped and flush()
    // returns false at once instead of waiting out its timeout.
    impl_->queue.close();
    const std::string msg =
        fmt::format("tovi-sdk: log writer thread failed to start ({}); SDK logging is disabled\n", e.what());
    if (options_.notice_fd >= 0) (void)tovi_core::platform::write_all(options_.notice_fd, msg);
    return false;
  }
}

void LogWriter::offer(LogRoute route, const LocalDate& date, std::string_view line) noexcept {
  if (line.empty()) return;
  // Full, closed and oversized are treated alike: the line is lost and counted, and the caller is
  // not held up.
  if (impl_->queue.push_line(route, date, line) != OfferResult::Queued) {
    impl_->queue.dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

bool LogWriter::flush(std::chrono::milliseconds timeout) noexcept {
  try {
    // One deadline covers both finding a free slot and waiting for the answer.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto ack = std::make_shared<FlushAck>();
    for (;;) {
      // The queue gets its own reference, so the writer can still signal the request after this
      // call has timed out and returned.
      const OfferResult r = impl_->queue.push_flush(ack);
      if (r == OfferResult::Queued) break;
      if (r == OfferResult::Closed) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The writer signals after trying to write, whether or not the file took the lines, so true
    // does not prove that they are on disk.
    return ack->wait_until(deadline);
  } catch (...) {
    return false;
  }
}

void LogWriter::close() noexcept { impl_->queue.close(); }

std::uint64_t LogWriter::dropped_pending() const noexcept {
  return impl_->queue.dropped.load(std::memory_order_relaxed);
}
std::size_t LogWriter::queued() const noexcept { return impl_->queue.size(); }
bool LogWriter::parked() const noexcept { return impl_->queue.parked(); }

void LogWriter::run() noexcept {
  tovi_core::platform::set_current_thread_name("tovi-log-writer");
  LogQueue& q = impl_->queue;
  LogSink& sink = impl_->sink;
  BufferedFdWriter& term = impl_->terminal;
  // Drops not yet recorded in the file. If 5 are lost while the file fails and 2 more later, the
  // terminal reports 5 and then 2, the file 7.
  std::uint64_t carried = 0;
  int idle = 0;
  // Stays true after the first line. Until then drops are only carried along, not reported.
  bool any_line = false;
  std::vector<std::shared_ptr<FlushAck>> acks;

  const auto finish = [&] {
    (void)term.flush();
    // Asked for before the flush, so that the count of left-out lines goes out with this last
    // write.
    sink.note_left_out(true);
    (void)sink.flush_file();
    for (auto& a : acks) a->signal();
  };

  try {
    for (;;) {
      std::size_t taken = 0;
      while (taken < kLogBatchMax) {
        LogQueue::Slot* s = q.front();
        if (s == nullptr) break;
        ++taken;
        if (s->kind == LogQueue::Kind::Flush) {
          // Held back until the batch is flushed below; signalling here would answer before the
          // preceding lines are written.
          acks.push_back(std::move(s->ack));
        } else if (s->len > 0) {
          const std::string_view bytes = s->bytes();
          if (s->route != LogRoute::FileOnly) (void)term.write(bytes);
          if (s->route != LogRoute::TerminalOnly) (void)sink.write_bytes(s->date, bytes);
          any_line = true;
        }
        // Only after the writes, because bytes points into the slot.
        q.pop(s);
      }
      q.note_head();
      // The queue counts as drained only when a pass finds nothing and it is closed, so lines
      // queued before the close are still written.
      if (taken == 0 && q.closed()) {
        finish();
        return;
      }
      if (taken > 0) {
        // Takes the count and resets it in one step, so a drop that happens meanwhile is kept for
        // the next batch.
        const std::uint64_t n = q.dropped.exchange(0, std::memory_order_relaxed);
        const std::uint64_t total =
            n > std::numeric_limits<std::uint64_t>::max() - carried ? std::numeric_limits<std::uint64_t>::max()
                                                                    : carried + n;
        std::optional<LocalStamp> t;
        if (total != 0 && any_line) t = now_local();
        bool file_reported = false;
        if (n != 0 && t) (void)term.write(overload_report_line(n, t->view()));
        if (t && sink.retry_due()) {
          // The total is passed as the line count, so if the day's bound leaves this report out,
          // the sink adds the lost lines to its own count.
          file_reported = sink.write_bytes(t->date, overload_report_line(total, t->view()), total);
        }
        // The count of lines left out at the day's bound: at once when asked to flush.
        sink.note_left_out(!acks.empty());
        (void)term.flush();
        const bool flushed = sink.flush_file();
        // The drops are settled only when the report was accepted and the flush succeeded;
        // otherwise the whole total is tried again.
        carried = (file_reported && flushed) ? 0 : total;
        for (auto& a : acks) a->signal();
        acks.clear();
        idle = 0;
      } else if (++idle >= kLogIdlePolls) {
        q.park();
        idle = 0;
        // Skips the sleep, so the line that ended the park is taken at once.
        continue;
      }
      // The pause lets lines gather into a batch, and while the writer only sleeps, producers need
      // no wake call.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (...) {
    // Nothing here throws in practice (allocation aside); end quietly so the
    // process is never taken down by its logger.
    finish();
  }
}

// ---- SdkLogger ----

SdkLogger::SdkLogger(LogFilter filter, bool noise_filter, std::shared_ptr<LogWriter> writer)
    : filter_(std::move(filter)), noise_filter_(noise_filter), writer_(std::move(writer)) {}

// log() does not test the level again, so callers have to ask here first.
bool SdkLogger::enabled(const tlog::Metadata& meta) const { return filter_.enabled(meta.level, meta.target); }

void SdkLogger::log(const tlog::Record& record) {
  if (noise_filter_ && starts_with(record.target, kNoisyTarget) && filter_log_noise(record.target, record.message)) {
    return;
  }
  const LogRoute route = route_of_target(record.target);
  // One stamp gives both the text and the date, so a line formatted just before midnight goes to
  // that day's file even if it is written later.
  const LocalStamp stamp = now_local();
  thread_local std::string* t_line = nullptr;
  std::string& line = tovi_core::platform::thread_owned(t_line);
  line.clear();
  // The thread's buffer is reused between calls; after a very long line its memory is offered back
  // at the next one.
  if (line.capacity() > 64 * 1024) line.shrink_to_fit();
  format_log_line(line, stamp.view(), record.level, record.message);
  writer_->offer(route, stamp.date, line);
}

// ---- the process's logger ----

namespace {
struct Installed {
  // Set by the first caller of the init, while done is set once the writer pointer and the sink
  // are in place.
  std::atomic<bool> claimed{false};
  std::atomic<bool> done{false};
  // Never destroyed: the writer runs until the process ends.
  std::shared_ptr<LogWriter>* writer = nullptr;
};
Installed& installed() {
  static Installed* g = new Installed;
  return *g;
}
}  // namespace

bool sdk_logger_installed() noexcept { return installed().done.load(std::memory_order_acquire); }

void sdk_logger_init(LogLevel level) {
  Installed& g = installed();
  // Only the first call has an effect; the level given by a later one is ignored.
  if (g.claimed.exchange(true)) return;
  const std::filesystem::path dir = sdk_log_dir();
  const LocalDate today = now_local().date;
  const std::filesystem::path current = sdk_log_file_path(dir, today);

  auto writer = std::make_shared<LogWriter>(LogWriter::Options{dir, 2, 2, false});
  (void)writer->start();

  const auto env = tovi_core::platform::env_var(kLogFilterEnv);
  // A filter from the environment replaces the default and the level argument entirely. The
  // temporary default text lives until parse() has copied what it needs.
  LogFilter filter = LogFilter::parse(env ? std::string_view(*env) : std::string_view(default_log_filter(level)));
  const LogLevel max = filter.max_level();
  // The noise filter applies only without an environment filter, so a user who sets one sees those
  // messages too.
  auto logger = std::make_shared<SdkLogger>(std::move(filter), !env, writer);

  g.writer = new std::shared_ptr<LogWriter>(writer);
  tlog::set_sink(logger);
  tlog::set_max_level(max);
  // Stored last with release: shutdown_logger() reads the plain writer pointer only after it has
  // seen this flag.
  g.done.store(true, std::memory_order_release);

  const std::string_view prefixes[] = {"sdk_"};
  (void)prune_old_log_files(dir, prefixes, kSdkLogFilesKept, current);

  if (static_cast<int>(max) >= static_cast<int>(LogLevel::Info)) {
    tlog::log(LogLevel::Info, kLoggerTarget, "SDK log file: {}", current.string());
    tlog::log(LogLevel::Info, kLoggerTarget, "Tovi SDK {} ({})", kSdkVersion, build_commit().substr(0, 8));
  }
}

std::string_view build_info_text() noexcept { return kBuildInfo; }

std::string_view build_commit() noexcept { return kBuildInfo.substr(kBuildInfoKey.size(), 40); }

namespace {
std::atomic<ShutdownFlush> g_shutdown_flush{nullptr};
}  // namespace

void set_shutdown_flush(ShutdownFlush flush) noexcept { g_shutdown_flush.store(flush, std::memory_order_release); }

// Flushes without closing, so the writer runs on and later lines are still taken. The registered
// hook runs after the log flush, and also when no logger was installed.
void shutdown_logger() noexcept {
  Installed& g = installed();
  if (g.done.load(std::memory_order_acquire) && g.writer != nullptr) (void)(*g.writer)->flush();
  if (const ShutdownFlush flush = g_shutdown_flush.load(std::memory_order_acquire)) flush();
}

}  // namespace tovi_sdk::log
