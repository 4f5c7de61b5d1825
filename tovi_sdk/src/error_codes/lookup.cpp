// Describing error codes from the catalogues.
#include <fmt/format.h>

#include "tovi_sdk/error_codes/error_codes.hpp"

namespace tovi_sdk::error_codes {

// Returns null for an unknown family. Callers also take null to mean that the catalogue has no
// such code, and switch to fallback texts.
const ErrorCatalogueEntry* catalogue_entry_for(std::uint8_t family, std::uint16_t code) noexcept {
  switch (family) {
    case kGloveFamily:
      return tovi_core::catalogue::lookup_glove_error_code(code);
    case kHandFamily:
      return tovi_core::catalogue::lookup_hand_error_code(code);
    default:
      return nullptr;
  }
}

// Only the exact text "Warning" gives the warning level. Any other level text, and a missing
// entry, is shown as an error, so an unknown code is not played down.
std::uint8_t display_level_of(const ErrorCatalogueEntry* entry) noexcept {
  return entry != nullptr && entry->level == "Warning" ? kLevelWarn : kLevelError;
}

// Lets callers use the texts without a null check of their own.
CodeTexts texts_or_fallback(const ErrorCatalogueEntry* entry) noexcept {
  if (entry == nullptr) {
    return {fallback::kName, fallback::kTitle, fallback::kDescription, fallback::kAction, fallback::kClearPolicy};
  }
  return {entry->name, entry->title, entry->description, entry->action, entry->clear_policy};
}

// Has three outcomes: true or false for a code in the catalogue, nullopt for one that is not.
// Callers must choose what unknown means; still_active_summary treats it as not test-only.
std::optional<bool> is_test_only_code(std::uint8_t family, std::uint16_t code) noexcept {
  const ErrorCatalogueEntry* e = catalogue_entry_for(family, code);
  if (e == nullptr) return std::nullopt;
  return e->test != 0;
}

std::string_view error_code_name(std::uint8_t family, std::uint16_t code) noexcept {
  return texts_or_fallback(catalogue_entry_for(family, code)).name;
}

// Returns nullopt only for test-only codes, which therefore produce no line. An unknown code still
// yields one, at error level with the fallback texts. component_text and component_id are printed
// as passed, with no check that they name the same component.
std::optional<LevelLine> error_code_lookup_or_unknown(std::uint8_t family, std::string_view label,
                                                      std::string_view component_text, std::uint8_t component_id,
                                                      std::uint16_t code, std::string_view state) {
  const ErrorCatalogueEntry* e = catalogue_entry_for(family, code);
  if (e != nullptr && e->test != 0) return std::nullopt;
  const CodeTexts t = texts_or_fallback(e);
  // The labels differ from the field names: desc= shows the title, cause= the description and
  // resolution= the action. Keep the argument order in step with the placeholders, since several
  // neighbours are all strings and a swap would still compile.
  return LevelLine{
      display_level_of(e),
      fmt::format("{} {} state={} error={}({}) component_id={} desc={} cause={} resolution={} clear_policy={}", label,
                  component_text, state, format_error_code(family, component_id, code), t.name, component_id,
                  t.title, t.description, t.action, t.clear_policy)};
}

namespace glove {
std::optional<bool> is_test_only_code(std::uint16_t code) noexcept {
  return error_codes::is_test_only_code(kGloveFamily, code);
}
std::string_view error_code_name(std::uint16_t code) noexcept {
  return error_codes::error_code_name(kGloveFamily, code);
}
std::optional<LevelLine> error_code_lookup_or_unknown(std::string_view label, std::string_view component_text,
                                                      std::uint8_t component_id, std::uint16_t code,
                                                      std::string_view state) {
  // The family is fixed here, so the same numeric code can have different texts for glove and
  // hand.
  return error_codes::error_code_lookup_or_unknown(kGloveFamily, label, component_text, component_id, code, state);
}
}  // namespace glove

namespace hand {
std::optional<bool> is_test_only_code(std::uint16_t code) noexcept {
  return error_codes::is_test_only_code(kHandFamily, code);
}
std::string_view error_code_name(std::uint16_t code) noexcept {
  return error_codes::error_code_name(kHandFamily, code);
}
std::optional<LevelLine> error_code_lookup_or_unknown(std::string_view label, std::string_view component_text,
                                                      std::uint8_t component_id, std::uint16_t code,
                                                      std::string_view state) {
  return error_codes::error_code_lookup_or_unknown(kHandFamily, label, component_text, component_id, code, state);
}
}  // namespace hand

}  // namespace tovi_sdk::error_codes
