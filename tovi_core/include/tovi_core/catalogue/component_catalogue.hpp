#pragma once
// The component tables: the parts of a device named by a one-byte component id
// (hand: 33 entries, glove: 18 entries), and the glove table that lists which
// components a glove code can concern. Constant data; lookups return a
// pointer into the table, or nullptr when the id is not in it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tovi_core::catalogue {

struct ComponentCatalogueEntry {
  std::string_view label;     // e.g. "F1S3"
  std::string_view kind;      // "device", "joint", "fingertip", "finger_bus", "imu", "host_link"
  std::string_view name;      // e.g. "index_pip"
  std::string_view audience;  // "user" or "internal"
  std::uint8_t id;
};

struct GloveComponentEntry {
  std::string_view label;         // e.g. "EMF_TX_X"
  std::string_view display_name;  // e.g. "EMF TX coil X"
  std::uint8_t id;
};

struct GloveCodeComponents {
  std::uint16_t code;
  std::span<const std::uint8_t> component_ids;
};

// Whole tables, in stored order.
std::span<const ComponentCatalogueEntry> hand_component_table() noexcept;
std::span<const GloveComponentEntry> glove_component_table() noexcept;
std::span<const GloveCodeComponents> glove_code_components_table() noexcept;

const ComponentCatalogueEntry* lookup_hand_component(std::uint8_t id) noexcept;
const GloveComponentEntry* lookup_glove_component(std::uint8_t id) noexcept;

// The glove component ids a glove code can concern, or none for a code
// outside the code-to-components table.
std::optional<std::span<const std::uint8_t>> glove_error_code_components(std::uint16_t code) noexcept;

}  // namespace tovi_core::catalogue
