/*
 * Turns error-code changes into readable lines and sends them to the logger and to a rotating
 * history file. One part compares the previous active set with a new listing and words codes with
 * texts from the catalogue. The other part logs a line and queues a stamped copy, which a single
 * detached thread appends to the file, so callers do not wait for that write. The process-wide
 * HistoryWriter holds the queue, which is set up once, on the first written line at the latest. A
 * flush queues an acknowledgement behind the waiting lines and waits until the thread reaches it.
 */
#include "tovi_sdk/error_codes/history.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "tovi_core/catalogue/component_catalogue.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_sdk/log/bounded_queue.hpp"
#include "tovi_sdk/log/local_time.hpp"
#include "tovi_sdk/log/log_sink.hpp"
#include "tovi_sdk/log/sdk_logger.hpp"

namespace tovi_sdk::error_codes {

namespace fs = std::filesystem;
namespace tlog = tovi_core::log;
using tovi_sdk::log::BoundedQueue;
using tovi_sdk::log::FlushAck;
using tovi_sdk::log::OfferResult;

namespace {

constexpr std::string_view kFallbackActionWithPeriod = "Update the SDK, or contact technical support with this code.";

tlog::LogLevel to_log_level(std::uint8_t level) {
  return static_cast<tlog::LogLevel>(level > 5 ? 5 : level);
}

// Takes the vector by value, so the caller's copy keeps its order. std::unique drops only
// neighbouring duplicates, hence the sort first: 5, 2, 5 becomes 2, 5.
std::vector<std::uint8_t> sorted_unique(std::vector<std::uint8_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Builds one line per reported code, in input order. Codes that are active, or were before
// power-off, carry the catalogue's level and the advised action; cleared ones drop to info and
// carry no action. A code absent from the catalogue still gets a line, with fallback texts.
template <class Display>
std::vector<LevelLine> report_lines(std::uint8_t family, std::string_view prefix, std::span<const ReportedCode> codes,
                                    Display display) {
  std::vector<LevelLine> out;
  out.reserve(codes.size());
  for (const auto& c : codes) {
    const auto ids = sorted_unique(c.components);
    std::string id_list;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) id_list += ", ";
      id_list += display(ids[i]);
    }
    const ErrorCatalogueEntry* entry = catalogue_entry_for(family, c.code);
    const std::string full = full_error_code(family, ids, c.code);
    const std::string_view title = entry != nullptr ? entry->title : fallback::kTitle;
    const std::string_view action = entry != nullptr ? entry->action : kFallbackActionWithPeriod;
    const std::uint8_t shown = display_level_of(entry);
    switch (c.kind) {
      case ReportKind::Active:
        // The tripled braces print one literal pair around the id list, as in "{index_pip (F1S3),
        // ring_dip (F3S4)}".
        out.push_back({shown, fmt::format("{} {{{}}} {} ({}). {}", prefix, id_list, title, full, action)});
        break;
      case ReportKind::Cleared:
        out.push_back({kLevelInfo, fmt::format("{} {{{}}} {} cleared ({}).", prefix, id_list, title, full)});
        break;
      case ReportKind::ActiveBeforePowerOff:
        out.push_back({shown, fmt::format("{} {{{}}} {} was active before the last power-off ({}). {}", prefix,
                                          id_list, title, full, action)});
        break;
      case ReportKind::EarlierThisPowerCycle:
        out.push_back({kLevelInfo, fmt::format("{} {{{}}} {}, earlier this power cycle and since cleared ({}).",
                                               prefix, id_list, title, full)});
        break;
    }
  }
  return out;
}

// ---- the history writer ----

using HistoryItem = std::variant<std::string, std::shared_ptr<FlushAck>>;

// queue is written only inside call_once, before started is set. A thread that has been through
// call_once may read it directly; flush_error_history has not, so it must see started as true
// first.
struct HistoryWriter {
  std::once_flag once;
  std::shared_ptr<BoundedQueue<HistoryItem>> queue;  // none when the thread failed to start
  std::atomic<bool> started{false};
};
HistoryWriter& history_writer() {
  static HistoryWriter* w = new HistoryWriter;  // never destroyed: the thread runs to the end
  return *w;
}

void run_error_history_writer(std::shared_ptr<BoundedQueue<HistoryItem>> queue, fs::path dir) {
  tovi_core::platform::set_current_thread_name("tovi-error-history");
  // The loop ends when pop yields nothing. Acknowledgements share the queue with the lines, so a
  // signal means "everything queued earlier has been handled" only as long as items come out in
  // the order they went in.
  while (auto item = queue->pop()) {
    if (auto* ack = std::get_if<std::shared_ptr<FlushAck>>(&*item)) {
      (*ack)->signal();
    } else {
      append_history_line(dir, std::get<std::string>(*item));
    }
  }
}

}  // namespace

// ---- diff ----

CodeDiff diff_active_codes(const std::set<ComponentCode>& previous, std::span<const ComponentCode> listed,
                           bool truncated) {
  CodeDiff out;
  for (const auto& p : listed) {
    if (p.second != 0) out.active.insert(p);
  }
  std::optional<ComponentCode> boundary;
  // A truncated listing may have cut off codes that are still active, so its last entry marks how
  // far an absence counts. The test below relies on an order of largest code first, then smallest
  // component. With (5, 0x0100) last, a previous (6, 0x0100) or (1, 0x00FF) would have come later,
  // so it stays active without an event, while a missing (4, 0x0100) is reported as cleared.
  if (listed.size() >= 64 && truncated) boundary = listed.back();
  for (const auto& p : previous) {  // std::set: by component, then code
    if (out.active.count(p) != 0) continue;
    if (boundary) {
      const auto [bc, bk] = *boundary;
      if (p.second < bk || (p.second == bk && p.first > bc)) {
        out.active.insert(p);
        continue;
      }
    }
    out.events.push_back({CodeEvent::Kind::Cleared, p.first, p.second});
  }
  // Keeps a pair that is listed twice from raising two events. New codes follow the cleared ones
  // in events, in listing order.
  std::set<ComponentCode> seen;
  for (const auto& p : listed) {
    if (p.second == 0 || previous.count(p) != 0) continue;
    if (!seen.insert(p).second) continue;
    out.events.push_back({CodeEvent::Kind::Active, p.first, p.second});
  }
  return out;
}

// ---- component texts ----

std::string hand_component_display(std::uint8_t id) {
  static constexpr std::string_view kFingers[] = {"thumb", "index", "middle", "ring", "pinky"};
  static constexpr std::string_view kThumbJoints[] = {"cmc_flex", "cmc_abd", "mcp", "ip", "tip_tactile"};
  static constexpr std::string_view kJoints[] = {"mcp_flex", "mcp_abd", "pip", "dip", "tip_tactile"};
  if (id == 0) return "sboard";
  if (id <= 25) {
    // Ids 1 to 25 are five fingers of five joints each. Id 13 gives f = 2 and j = 2, so
    // "middle_pip (F2S3)"; id 3 falls on the thumb, which has its own joint names, and gives
    // "thumb_mcp (F0S3)". Id 0 has already returned, so the subtraction cannot wrap.
    const unsigned f = (id - 1u) / 5u;
    const unsigned j = (id - 1u) % 5u;
    const std::string_view joint = f == 0 ? kThumbJoints[j] : kJoints[j];
    return fmt::format("{}_{} (F{}S{})", kFingers[f], joint, f, j + 1);
  }
  if (const auto* e = tovi_core::catalogue::lookup_hand_component(id)) {
    return fmt::format("{} ({})", e->name, e->label);
  }
  return fmt::format("node_{} (NODE_{})", id, id);
}

std::string glove_component_display(std::uint8_t id) {
  if (const auto* e = tovi_core::catalogue::lookup_glove_component(id)) return std::string(e->display_name);
  return fmt::format("Module {}", id);
}

namespace glove {
std::vector<LevelLine> error_code_report_lines(std::string_view prefix, std::span<const ReportedCode> codes) {
  return report_lines(kGloveFamily, prefix, codes, glove_component_display);
}

// Gathers the components of each code into one entry, leaving out zero and test-only codes; a code
// the catalogue lacks is kept. When nothing remains it returns nullopt and logs nothing.
std::optional<LevelLine> still_active_summary(std::string_view label, std::span<const ComponentCode> active) {
  std::map<std::uint16_t, std::vector<std::uint8_t>, std::greater<>> groups;  // largest code first
  for (const auto& [component, code] : active) {
    if (code == 0) continue;
    if (is_test_only_code(code).value_or(false)) continue;
    groups[code].push_back(component);
  }
  if (groups.empty()) return std::nullopt;
  std::string text;
  bool any_error = false;
  for (auto& [code, ids] : groups) {
    const auto sorted = sorted_unique(std::move(ids));
    if (!text.empty()) text += ", ";
    text += fmt::format("{} {}", full_error_code(sorted, code), error_code_name(code));
    // One error-level code raises the whole line to error. Codes without a catalogue entry count
    // as errors too.
    if (display_level_of(catalogue_entry_for(kGloveFamily, code)) == kLevelError) any_error = true;
  }
  LevelLine out{any_error ? kLevelError : kLevelWarn, fmt::format("{} still active: {}", label, text)};
  // The line is logged here as well as returned, so a caller that also logs the result writes it
  // twice.
  tlog::write(to_log_level(out.level), kErrorCodesTarget, out.line);
  return out;
}
}  // namespace glove

namespace hand {
std::vector<LevelLine> error_code_report_lines(std::string_view prefix, std::span<const ReportedCode> codes) {
  return report_lines(kHandFamily, prefix, codes, hand_component_display);
}
}  // namespace hand

void emit_terminal_lines(std::span<const LevelLine> lines) {
  for (const auto& l : lines) tlog::write(to_log_level(l.level), kErrorCodesTerminalOnlyTarget, l.line);
}

// ---- history ----

std::string history_line(std::uint8_t level, std::string_view line) {
  // Names are padded to five characters so that the text after them lines up. The index check
  // below keeps the read inside the array.
  static constexpr std::string_view kPadded[] = {"OFF  ", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
  const auto stamp = tovi_sdk::log::now_local();
  std::string out;
  out.reserve(line.size() + 32);
  out += '[';
  out += stamp.view();
  out += ' ';
  out += kPadded[level > 5 ? 0 : level];
  out += " tovi_sdk] ";
  out += line;
  out += '\n';
  return out;
}

bool start_error_history() {
  HistoryWriter& w = history_writer();
  std::call_once(w.once, [&] {
    auto queue = std::make_shared<BoundedQueue<HistoryItem>>(kHistoryQueueCapacity);
    fs::path dir = tovi_sdk::log::sdk_log_dir();
    try {
      std::thread t(run_error_history_writer, queue, std::move(dir));
      t.detach();
      // Stored only after the thread has started, so a null queue means there is no writer. The
      // thread holds its own reference. A failed start is not tried again, because the exception
      // is caught inside call_once.
      w.queue = std::move(queue);
    } catch (const std::system_error&) {
      // No sender: later lines go nowhere, silently.
    }
    // The release store publishes queue, null or not, to the acquire load in flush_error_history.
    w.started.store(true, std::memory_order_release);
    tovi_sdk::log::set_shutdown_flush([]() noexcept { (void)flush_error_history(std::chrono::seconds(1)); });
  });
  return w.queue != nullptr;
}

// Returns true when there is nothing to flush, either because the history was never started or
// because it has no writer thread. It does not start one itself.
bool flush_error_history(std::chrono::milliseconds timeout) noexcept {
  try {
    HistoryWriter& w = history_writer();
    if (!w.started.load(std::memory_order_acquire) || w.queue == nullptr) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto ack = std::make_shared<FlushAck>();
    for (;;) {
      const OfferResult r = w.queue->try_push(ack);
      if (r == OfferResult::Queued) break;
      // A full queue is retried every 5 ms until the deadline. The same deadline bounds the wait
      // for the acknowledgement, so the two phases together share one timeout.
      if (r == OfferResult::Closed || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ack->wait_until(deadline);
  } catch (...) {
    return false;
  }
}

void write_error_code_line(bool file_only, std::uint8_t level, std::string_view line) {
  const auto lvl = to_log_level(level);
  // The level filter applies to the logger alone; the history gets the line at any level.
  if (tlog::level_enabled(lvl)) tlog::write(lvl, file_only ? kErrorCodesFileOnlyTarget : kErrorCodesTarget, line);
  if (!start_error_history()) return;
  (void)history_writer().queue->try_push(history_line(level, line));  // full or closed: dropped
}

// Runs on the writer thread for each line. The lock is held until the function returns, so the
// size check, rename and append form one step for others that take the same lock.
void append_history_line(const fs::path& dir, std::string_view line) noexcept {
  try {
    std::error_code ec;
    fs::create_directories(dir, ec);
    auto lock = tovi_core::platform::FileLock::lock(dir / kHistoryLockName);  // failure: go on unlocked
    const fs::path file = dir / kHistoryFileName;
    const auto st = tovi_core::platform::path_info(file, true);
    // Rotates before the write, so the file passes the limit only if a single line is larger than
    // it or the rename fails. With a limit of 1000 bytes, a 950-byte file and a 60-byte line cause
    // a rename. An older rotated file is replaced, so one past file is kept.
    if (st && st->size + line.size() > kHistoryRotationBytes) {
      fs::rename(file, dir / kHistoryRotatedName, ec);
    }
    namespace platform = tovi_core::platform;
    // Opened afresh for every line, so after a rename the line goes to a newly created file and
    // not to the rotated one.
    auto fd = platform::open_file(file, platform::kWrite | platform::kAppend | platform::kCreate, 0644);
    if (fd) {
      (void)platform::write_all(fd->get(), std::as_bytes(std::span(line.data(), line.size())));
    }
  } catch (...) {
    // The line is lost; nothing on this path reports.
  }
}

}  // namespace tovi_sdk::error_codes
