#pragma once
// NPY arrays inside an NPZ (ZIP) archive, in memory: the writer the training's export uses
// for contact.npz and the reader of the loader.
//
//   NpzWriter w;
//   write_npz_f32(w, "z_threshold", {744}, thresholds);
//   write_npz_f32(w, "thr_scale_user", {}, one);          // a scalar: shape ()
//   auto bytes = w.finish();
//   auto npz = NpzArchive::open(*bytes);
//   auto mask = read_npz_u8(*npz, "valid_mask", 744);

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/result.hpp"
#include "tovi_tactile_calibrator/error.hpp"

namespace tovi_tactile_calibrator {

/// Bound on the inflated size of all entries of an archive that is read.
inline constexpr std::uint64_t MAX_NPZ_INFLATED = 67'108'864;

template <class T>
using TextResult = tovi_core::Result<T, std::string>;

/// One NPY array: its element type word (e.g. "<f4"), shape and raw element bytes.
struct NpyArray {
  std::string descr;
  bool fortran_order = false;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint8_t> data;
};
/// The NPY file (version 1.0 header padded to 64 bytes) of an array in C order.
std::vector<std::uint8_t> encode_npy(std::string_view descr, std::span<const std::uint64_t> shape,
                                     std::span<const std::uint8_t> data);
TextResult<NpyArray> parse_npy(std::span<const std::uint8_t> bytes);

/// Builds an NPZ archive in memory: one DEFLATE entry "<name>.npy" per array, stamped with
/// the time of writing.
class NpzWriter {
 public:
  NpzWriter();
  ~NpzWriter();
  NpzWriter(const NpzWriter&) = delete;
  NpzWriter& operator=(const NpzWriter&) = delete;

  /// Adds the entry `entry_name` holding `bytes`.
  TextResult<void> add_entry(std::string_view entry_name, std::span<const std::uint8_t> bytes);
  /// Closes the archive and hands over its bytes.
  TextResult<std::vector<std::uint8_t>> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Errors name the array: "npz array {}: {}", "npz begin {}: {}", "npz extend {}: {}", "npz finish {}: {}".
TextResult<void> write_npz_f32(NpzWriter& w, std::string_view name, std::span<const std::uint64_t> shape,
                               std::span<const float> values);
TextResult<void> write_npz_f64(NpzWriter& w, std::string_view name, std::span<const double> values);
TextResult<void> write_npz_u8(NpzWriter& w, std::string_view name, std::span<const std::uint64_t> shape,
                              std::span<const std::uint8_t> values);

/// An NPZ archive opened from memory (the central directory is followed; entries are
/// inflated into memory, at most 64 MiB in all).
class NpzArchive {
 public:
  static TextResult<NpzArchive> open(std::span<const std::uint8_t> bytes);
  /// The array stored as "<name>.npy"; nullopt when there is none.
  TextResult<std::optional<NpyArray>> array(std::string_view name) const;

 private:
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> entries_;
};

/// Reads of one array for the loader, with its error texts ("npz field {}: missing", ...).
CalResult<std::vector<std::uint8_t>> read_npz_u8(const NpzArchive& npz, std::string_view name, std::uint64_t expected);
CalResult<std::vector<double>> read_npz_f64(const NpzArchive& npz, std::string_view name);  // 40 values
CalResult<std::vector<float>> read_npz_f32(const NpzArchive& npz, std::string_view name, std::uint64_t expected);
/// One f32 value (any shape of one element); "npz field {}: as f32 scalar: {}" when not f32.
CalResult<float> read_npz_f32_scalar(const NpzArchive& npz, std::string_view name);

}  // namespace tovi_tactile_calibrator
