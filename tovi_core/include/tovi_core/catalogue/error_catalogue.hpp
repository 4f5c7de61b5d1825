#pragma once
// The built-in device error catalogues: the glove catalogue (16 entries) and
// the second-generation hand catalogue (71 entries).
//
// A code's hexadecimal digits H N L L (most significant first) carry its
// meaning: H the level (hand: 0 Warning, 1 DeferredStop, 2 ImmediateStop,
// 3 Fatal; glove: 0 Warning, 2 Error), N the clear policy (0 AutoClear,
// 1 ManualClear, 2 NonClearable), L L the number within level and policy.
// The same code may stand in both catalogues with different meanings; the
// caller picks the catalogue by the kind of device.
//
// The tables are constant data: every function here is pure and may be called
// from any thread. Lookups return a pointer into the table, or nullptr when
// the code is not catalogued.

#include <cstdint>
#include <span>
#include <string_view>

namespace tovi_core::catalogue {

struct ErrorCatalogueEntry {
  std::string_view name;          // camel-case identifier, e.g. "CommTimeout"
  std::string_view level;         // "Warning", "DeferredStop", "ImmediateStop", "Fatal" (hand); "Warning", "Error" (glove)
  std::string_view clear_policy;  // "AutoClear", "ManualClear" or "NonClearable"
  std::string_view title;         // English
  std::string_view description;
  std::string_view action;
  std::string_view title_zh;  // Chinese
  std::string_view description_zh;
  std::string_view action_zh;
  std::string_view component;  // hand: "joint", "main_board", "sdk"; glove: "firmware", "sdk"
  std::string_view color;      // "red", "yellow" or "green"
  std::string_view audience;   // "user", or "test" for codes that exist only to be injected in tests
  std::uint16_t code;
  std::uint8_t grade;     // 0 on test codes and every glove code; 1..3 otherwise
  std::uint8_t test;      // 1 exactly on the test codes
  std::uint8_t escalate;  // 1 when the diagnostics escalation tracks the code
};

// Whole catalogues, in stored order.
std::span<const ErrorCatalogueEntry> glove_error_catalogue() noexcept;
std::span<const ErrorCatalogueEntry> hand_error_catalogue() noexcept;

const ErrorCatalogueEntry* lookup_glove_error_code(std::uint16_t code) noexcept;
const ErrorCatalogueEntry* lookup_hand_error_code(std::uint16_t code) noexcept;

// The name of the hand entry, or "Unknown" when the hand catalogue lacks the code.
std::string_view hand_error_code_name(std::uint16_t code) noexcept;

}  // namespace tovi_core::catalogue
