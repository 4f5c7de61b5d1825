#pragma once
// Training bags: one synchronised recording of a glove per file (joint positions and the
// 24 x 31 tactile grid per frame), the file being exactly one CalibrationBag record in the
// postcard encoding.
//
//   CalibrationBag bag = ...;
//   if (auto ok = validate_bag_series(bag); !ok) return ok;
//   write_bag_file(dir / "step1_claw_curl.bag", bag);        // through step1_claw_curl.bag.tmp
//   for (auto& p : *list_bag_files(dir)) auto b = read_bag_file(p);   // oldest first

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_tactile_calibrator/error.hpp"

namespace tovi_tactile_calibrator {

inline constexpr std::uint16_t TAXEL_ROWS = 24;
inline constexpr std::uint16_t TAXEL_COLS = 31;
inline constexpr std::uint32_t TAXEL_COUNT = 744;  // taxel index = row * 31 + column
inline constexpr std::uint32_t QPOS_DIM = 20;
inline constexpr std::uint32_t STATE_DIM = 40;      // 20 joint positions, then 20 velocities
inline constexpr std::uint32_t HIDDEN_WIDTH = 256;  // both hidden layers of the contact network
inline constexpr std::string_view BAG_SCHEMA = "ravovuvi_zi";
inline constexpr std::uint64_t BAG_SIZE_LIMIT = 268'435'456;  // 256 MiB

/// One recorded bag; fields in wire order.
struct CalibrationBag {
  std::string schema{BAG_SCHEMA};
  std::string pose;                  // calibration pose, e.g. "claw_curl"
  std::string hand_side = "unknown";  // "left", "right" or "unknown"
  std::string recorded_at;           // "2026-01-31T08:05:09Z"
  std::uint32_t frames = 0;
  std::uint16_t rows = TAXEL_ROWS;
  std::uint16_t cols = TAXEL_COLS;
  std::vector<double> t;         // seconds since the first frame; `frames` values
  std::vector<double> qpos;      // frame-major, 20 per frame
  std::vector<float> pressure;   // frame-major, 744 per frame, row-major; NaN = no reading
  friend bool operator==(const CalibrationBag&, const CalibrationBag&) = default;
};
const tovi_core::codec::TypeDesc& tovi_type_desc(const CalibrationBag*) noexcept;

/// The postcard bytes of a bag (the content of a bag file).
std::vector<std::uint8_t> encode_bag(const CalibrationBag& bag);
/// Decodes one bag from the start of `bytes` (later bytes are ignored); no validation.
tovi_core::Result<CalibrationBag, tovi_core::codec::PostcardError> decode_bag(std::span<const std::uint8_t> bytes);

/// InvalidBag with the first failing check's reason ("bag schema {} != {}", ...).
CalResult<void> validate_bag_series(const CalibrationBag& bag);
/// Writes through "<path with extension>.tmp" and a rename; does not validate.
CalResult<void> write_bag_file(const std::filesystem::path& path, const CalibrationBag& bag);
/// A regular file of at most BAG_SIZE_LIMIT bytes, decoded and validated.
CalResult<CalibrationBag> read_bag_file(const std::filesystem::path& path);
/// The "*.bag" entries of dir (not recursive), oldest modification time first.
CalResult<std::vector<std::filesystem::path>> list_bag_files(const std::filesystem::path& dir);

}  // namespace tovi_tactile_calibrator
