/*
 * Routes log records to one replaceable sink. A record passes the global level, then the sink's
 * own filter, and then goes to the sink's log call. Readers fetch the sink through an atomic
 * pointer without locking, while replacement takes the registry's mutex and keeps old sinks alive,
 * so a reference obtained earlier stays valid. Exceptions thrown while logging are swallowed, so a
 * caller does not fail because of it.
 */
#include "tovi_core/log.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "tovi_core/platform/thread.hpp"

namespace tovi_core::log {

namespace {

class SilentSink final : public Sink {
 public:
  bool enabled(const Metadata&) const override { return false; }
  void log(const Record&) override {}
};

// Never destroyed: threads may log while the process exits.
Sink* silent_sink() {
  static Sink* s = new SilentSink;
  return s;
}

struct Registry {
  // Guards the two members below. The registry is also never destroyed, for the same reason as the
  // silent sink.
  std::mutex mu;
  std::shared_ptr<Sink> current;
  std::vector<std::shared_ptr<Sink>> retired;  // kept alive for records that raced a replacement
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The raw pointer of Registry::current, for readers that take no lock. Null selects the silent
// sink.
std::atomic<Sink*> g_sink{nullptr};

constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
constexpr std::string_view kLabels[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::size_t index_of(LogLevel l) {
  const auto i = static_cast<std::size_t>(l);
  // A value outside the enum is shown as "off" instead of reading past the name tables.
  return i < 6 ? i : 0;
}

}  // namespace

std::string_view level_name(LogLevel l) { return kNames[index_of(l)]; }
std::string_view level_label(LogLevel l) { return kLabels[index_of(l)]; }

// Ignores ASCII case and needs the whole name: "Warn" gives index 2, "warning" gives nothing.
std::optional<LogLevel> parse_level(std::string_view s) {
  for (std::size_t i = 0; i < 6; ++i) {
    const auto name = kNames[i];
    if (name.size() != s.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < s.size() && same; ++k) {
      char c = s[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[k];
    }
    if (same) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

void set_max_level(LogLevel level) noexcept {
  auto v = static_cast<std::uint8_t>(level);
  // 5 is trace, the last entry of the name tables.
  if (v > 5) v = 5;
  detail::g_max_level.store(v, std::memory_order_relaxed);
}

Sink& sink() noexcept {
  Sink* s = g_sink.load(std::memory_order_acquire);
  return s != nullptr ? *s : *silent_sink();
}

// A null sink turns output off, since sink() then falls back to the silent one.
void set_sink(std::shared_ptr<Sink> s) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The outgoing sink is kept because another thread may still be using the reference from sink().
  // The search keeps the list from growing when the same sinks are swapped back and forth.
  if (r.current && std::find(r.retired.begin(), r.retired.end(), r.current) == r.retired.end()) {
    r.retired.push_back(r.current);
  }
  r.current = std::move(s);
  // Release pairs with the acquire in sink(), so a reader that sees the pointer also sees the
  // finished sink.
  g_sink.store(r.current.get(), std::memory_order_release);
}

bool enabled(LogLevel level, std::string_view target) noexcept {
  if (!level_enabled(level)) return false;
  try {
    return sink().enabled(Metadata{level, target});
  } catch (...) {
    return false;
  }
}

void flush() noexcept {
  try {
    sink().flush();
  } catch (...) {
  }
}

namespace {
void emit(Sink& s, LogLevel level, std::string_view target, std::string_view message, const char* file,
          std::uint32_t line) {
  Record r;
  r.level = level;
  r.target = target;
  r.message = message;
  r.file = file;
  r.line = line;
  r.thread_name = platform::current_thread_name();
  s.log(r);
}
}  // namespace

void write(LogLevel level, std::string_view target, std::string_view message, const char* file,
           std::uint32_t line) noexcept {
  if (!level_enabled(level)) return;
  try {
    Sink& s = sink();
    if (!s.enabled(Metadata{level, target})) return;
    emit(s, level, target, message, file, line);
  } catch (...) {
  }
}

namespace detail {
// Unlike write, this does not compare level with the global maximum. The sink is asked before
// formatting, so a refused record costs no formatting.
void vlog(LogLevel level, std::string_view target, const char* file, std::uint32_t line, fmt::string_view format,
          fmt::format_args args) noexcept {
  try {
    Sink& s = sink();
    if (!s.enabled(Metadata{level, target})) return;
    fmt::memory_buffer buf;
    fmt::vformat_to(std::back_inserter(buf), format, args);
    emit(s, level, target, std::string_view(buf.data(), buf.size()), file, line);
  } catch (...) {
    // A log call never fails its caller.
  }
}
}  // namespace detail

ScopedSink::ScopedSink(std::shared_ptr<Sink> s, LogLevel max) : previous_max_(max_level()) {
  {
    // The inner block releases the mutex before set_sink locks it again; it is not recursive, so
    // holding it would deadlock.
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    previous_ = r.current;
  }
  set_sink(std::move(s));
  set_max_level(max);
}

// Puts back what the constructor found, so nested scopes must end in reverse order of creation.
ScopedSink::~ScopedSink() {
  set_max_level(previous_max_);
  set_sink(std::move(previous_));
}

}  // namespace tovi_core::log
