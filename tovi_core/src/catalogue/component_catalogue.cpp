// Component tables and the glove code-to-components table, with their lookups.
#include "tovi_core/catalogue/component_catalogue.hpp"

namespace tovi_core::catalogue {
namespace {

// clang-format off
constexpr ComponentCatalogueEntry kHandComponents[] = {
    {"SBOARD", "device", "Whole device", "user", 0},
    {"F0S1", "joint", "thumb_cmc_flex", "user", 1},
    {"F0S2", "joint", "thumb_cmc_abd", "user", 2},
    {"F0S3", "joint", "thumb_mcp", "user", 3},
    {"F0S4", "joint", "thumb_ip", "user", 4},
    {"F0S5", "fingertip", "thumb_tip_tactile", "internal", 5},
    {"F1S1", "joint", "index_mcp_flex", "user", 6},
    {"F1S2", "joint", "index_mcp_abd", "user", 7},
    {"F1S3", "joint", "index_pip", "user", 8},
    {"F1S4", "joint", "index_dip", "user", 9},
    {"F1S5", "fingertip", "index_tip_tactile", "internal", 10},
    {"F2S1", "joint", "middle_mcp_flex", "user", 11},
    {"F2S2", "joint", "middle_mcp_abd", "user", 12},
    {"F2S3", "joint", "middle_pip", "user", 13},
    {"F2S4", "joint", "middle_dip", "user", 14},
    {"F2S5", "fingertip", "middle_tip_tactile", "internal", 15},
    {"F3S1", "joint", "ring_mcp_flex", "user", 16},
    {"F3S2", "joint", "ring_mcp_abd", "user", 17},
    {"F3S3", "joint", "ring_pip", "user", 18},
    {"F3S4", "joint", "ring_dip", "user", 19},
    {"F3S5", "fingertip", "ring_tip_tactile", "internal", 20},
    {"F4S1", "joint", "pinky_mcp_flex", "user", 21},
    {"F4S2", "joint", "pinky_mcp_abd", "user", 22},
    {"F4S3", "joint", "pinky_pip", "user", 23},
    {"F4S4", "joint", "pinky_dip", "user", 24},
    {"F4S5", "fingertip", "pinky_tip_tactile", "internal", 25},
    {"BUS0", "finger_bus", "thumb_finger_bus", "user", 31},
    {"BUS1", "finger_bus", "index_finger_bus", "user", 32},
    {"BUS2", "finger_bus", "middle_finger_bus", "user", 33},
    {"BUS3", "finger_bus", "ring_finger_bus", "user", 34},
    {"BUS4", "finger_bus", "pinky_finger_bus", "user", 35},
    {"IMU_PALM", "imu", "palm_imu", "internal", 41},
    {"HOST", "host_link", "host_link", "user", 99},
};

// Ids here are a separate numbering from the hand table: id 1 is the tactile array here but F0S1
// there, and the palm IMU is 30 here but 41 there. An id therefore has to be looked up in the
// table of its own device. The numbering has gaps, so an id is not an index into the array.
constexpr GloveComponentEntry kGloveComponents[] = {
    {"MAIN", "Main board", 0},
    {"TACTILE", "Tactile array", 1},
    {"SPI_FLASH", "SPI flash", 2},
    {"EMF_DAC", "EMF DAC", 10},
    {"EMF_TX_X", "EMF TX coil X", 11},
    {"EMF_TX_Y", "EMF TX coil Y", 12},
    {"EMF_TX_Z", "EMF TX coil Z", 13},
    {"EMF_RX_THUMB", "Thumb EMF receiver", 20},
    {"EMF_RX_INDEX", "Index EMF receiver", 21},
    {"EMF_RX_MIDDLE", "Middle EMF receiver", 22},
    {"EMF_RX_RING", "Ring EMF receiver", 23},
    {"EMF_RX_PINKY", "Pinky EMF receiver", 24},
    {"IMU_PALM", "Palm IMU", 30},
    {"IMU_THUMB", "Thumb IMU", 31},
    {"IMU_INDEX", "Index IMU", 32},
    {"IMU_MIDDLE", "Middle IMU", 33},
    {"IMU_RING", "Ring IMU", 34},
    {"IMU_PINKY", "Pinky IMU", 35},
};
// clang-format on

// The five EMF receivers of the glove component table.
constexpr std::uint8_t kEmfReceivers[] = {20, 21, 22, 23, 24};

// Both codes share one list, so a change to kEmfReceivers changes the answer for 0x0003 and 0x2001
// alike. The ids in it must exist in kGloveComponents, where 20 to 24 are the thumb to pinky
// receivers.
constexpr GloveCodeComponents kGloveCodeComponents[] = {
    {0x0003, kEmfReceivers},
    {0x2001, kEmfReceivers},
};

}  // namespace

// The spans of these three accessors view constant arrays with static storage, so they stay valid
// for the whole run and show the rows in stored order.
std::span<const ComponentCatalogueEntry> hand_component_table() noexcept { return kHandComponents; }
std::span<const GloveComponentEntry> glove_component_table() noexcept { return kGloveComponents; }
std::span<const GloveCodeComponents> glove_code_components_table() noexcept { return kGloveCodeComponents; }

// The tables hold a few dozen entries: a straight scan is the lookup, and the
// first match in stored order is the only one, as ids are unique.
const ComponentCatalogueEntry* lookup_hand_component(std::uint8_t id) noexcept {
  for (const auto& e : kHandComponents) {
    // The loop variable is a reference, so the address is that of the table row itself and
    // outlives the call; a copy would leave a dangling pointer. Id 41 gives the IMU_PALM row,
    // while 26 lies in the gap between 25 and 31 and gives null.
    if (e.id == id) return &e;
  }
  return nullptr;
}

const GloveComponentEntry* lookup_glove_component(std::uint8_t id) noexcept {
  for (const auto& e : kGloveComponents) {
    if (e.id == id) return &e;
  }
  // Null is the answer for ids in the gaps too, such as 3 to 9 or 14 to 19.
  return nullptr;
}

std::optional<std::span<const std::uint8_t>> glove_error_code_components(std::uint16_t code) noexcept {
  for (const auto& e : kGloveCodeComponents) {
    if (e.code == code) return e.component_ids;
  }
  // No value means the code has no row at all, which a caller can tell apart from a row whose list
  // is empty.
  return std::nullopt;
}

}  // namespace tovi_core::catalogue
