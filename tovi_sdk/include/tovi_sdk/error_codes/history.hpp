#pragma once
// Error-code log lines and the error-code history file.
//
// The per-device error-code log tasks build their lines here and write them
// with write_error_code_line: to the SDK log (file only, or terminal and file)
// and, by the thread "tovi-error-history", appended to the long-lived history
// <logs>/error_codes.log. Other programs of the same user share that file, so
// each append happens under an exclusive flock on error_codes.log.lock; a
// file that would grow past 50 MiB is first renamed to error_codes.log.1.
// Nothing on the history path reports a failure: at most the line is lost.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_sdk/error_codes/error_codes.hpp"

namespace tovi_sdk::error_codes {

inline constexpr std::string_view kErrorCodesTarget = "tovi_sdk::error_codes";
inline constexpr std::string_view kErrorCodesFileOnlyTarget = "tovi_sdk::error_codes::file_only";
inline constexpr std::string_view kErrorCodesTerminalOnlyTarget = "tovi_sdk::error_codes::terminal_only";

inline constexpr std::uint64_t kHistoryRotationBytes = 52'428'800;  // 50 MiB
inline constexpr std::size_t kHistoryQueueCapacity = 256;
inline constexpr std::string_view kHistoryFileName = "error_codes.log";
inline constexpr std::string_view kHistoryLockName = "error_codes.log.lock";
inline constexpr std::string_view kHistoryRotatedName = "error_codes.log.1";

// A (component id, code) pair as a device lists it.
using ComponentCode = std::pair<std::uint8_t, std::uint16_t>;

// ---- state changes ----

struct CodeEvent {
  enum class Kind { Active, Cleared };
  Kind kind;
  std::uint8_t component;
  std::uint16_t code;
  friend bool operator==(const CodeEvent&, const CodeEvent&) = default;
};

struct CodeDiff {
  std::set<ComponentCode> active;
  std::vector<CodeEvent> events;  // Cleared events first, then Active ones
};

// The change from `previous` to the device's current list. When the list
// holds 64 or more items and the device says it was truncated, pairs that may
// have been cut off the list (ordered after its last item) stay active.
CodeDiff diff_active_codes(const std::set<ComponentCode>& previous, std::span<const ComponentCode> listed,
                           bool truncated);

// ---- report lines ----

enum class ReportKind : std::uint8_t {
  Active = 0,
  Cleared = 1,
  ActiveBeforePowerOff = 2,
  EarlierThisPowerCycle = 3,
};

struct ReportedCode {
  std::uint16_t code;
  ReportKind kind;
  std::vector<std::uint8_t> components;
};

// The hand component display text: "sboard", "index_pip (F1S3)",
// "<name> (<code name>)" for table entries from 26 on, "node_N (NODE_N)".
std::string hand_component_display(std::uint8_t id);
// The glove component's display name, or "Module N".
std::string glove_component_display(std::uint8_t id);

namespace glove {
std::vector<LevelLine> error_code_report_lines(std::string_view prefix, std::span<const ReportedCode> codes);
// "{label} still active: E-11-01/03-0010 Name, ..." logged at error (or warn
// when no code is an error) to tovi_sdk::error_codes; test-only and zero codes
// are skipped; nothing is logged when none remains. Returns the line logged.
std::optional<LevelLine> still_active_summary(std::string_view label, std::span<const ComponentCode> active);
}  // namespace glove

namespace hand {
std::vector<LevelLine> error_code_report_lines(std::string_view prefix, std::span<const ReportedCode> codes);
}  // namespace hand

// Logs each line at its level to tovi_sdk::error_codes::terminal_only.
void emit_terminal_lines(std::span<const LevelLine> lines);

// ---- the history file ----

// The SDK log to the file only (file_only) or to terminal and file, when the
// level is enabled; and, whether or not the SDK logger is installed, the
// history file (started on first use).
void write_error_code_line(bool file_only, std::uint8_t level, std::string_view line);

// "[{local time} {LEVEL:5} tovi_sdk] {line}\n"
std::string history_line(std::uint8_t level, std::string_view line);

// Starts "tovi-error-history" once per process (the logs directory is fixed
// then). False when the thread could not be started.
bool start_error_history();
// Waits until every line offered before the call is on disk, at most
// `timeout`. True at once when the writer was never started.
bool flush_error_history(std::chrono::milliseconds timeout) noexcept;

// One append as the history thread does it: create the directory, lock
// error_codes.log.lock (waiting for other holders), rotate when the file plus
// the line would pass the rotation limit, append the line, unlock.
void append_history_line(const std::filesystem::path& dir, std::string_view line) noexcept;

}  // namespace tovi_sdk::error_codes
