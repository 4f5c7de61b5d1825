#pragma once
// safetensors files: an 8-byte little-endian header length, a JSON header naming each
// tensor's dtype, shape and data offsets, then the raw little-endian data.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovi_tactile_calibrator/npz.hpp"

namespace tovi_tactile_calibrator {

struct F32Tensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::vector<float> data;  // row-major
};

/// An F32 safetensors file: tensors in ascending order of name, no "__metadata__" unless
/// `metadata` is given, header padded with spaces to a multiple of 8 bytes.
std::vector<std::uint8_t> encode_safetensors(std::vector<F32Tensor> tensors,
                                             const std::optional<std::map<std::string, std::string>>& metadata = {});

struct SafetensorsHeader {
  /// The "__metadata__" map (text values only); nullopt when the header has none.
  std::optional<std::map<std::string, std::string>> metadata;
  std::vector<std::string> tensor_names;  // ascending
};
/// Reads the length prefix and the JSON header only.
TextResult<SafetensorsHeader> parse_safetensors_header(std::span<const std::uint8_t> bytes);

/// One tensor of a parsed file: its dtype name ("F32", "F64", ...), shape and the bytes it
/// occupies inside the file.
struct TensorView {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::span<const std::uint8_t> data;
};

/// A whole safetensors file, checked before any tensor is handed out: the header lies inside
/// the file, every dtype is known, every shape's byte size fits 64 bits and equals its
/// offsets' span, and the spans lie inside the data section without overlapping. The views
/// point into the parsed bytes, which must outlive the archive.
class SafetensorsArchive {
 public:
  static TextResult<SafetensorsArchive> parse(std::span<const std::uint8_t> bytes);
  /// The tensor of that name; an error text when there is none.
  TextResult<const TensorView*> tensor(std::string_view name) const;
  const std::optional<std::map<std::string, std::string>>& metadata() const { return metadata_; }

 private:
  std::map<std::string, TensorView, std::less<>> tensors_;
  std::optional<std::map<std::string, std::string>> metadata_;
};

/// The bytes of a well-formed contact model whose network weights are all `fill`: for tests
/// and tools that need a model directory that loads. Different `fill` values give different
/// bytes (and digests) in both files.
struct ContactModelFiles {
  std::vector<std::uint8_t> safetensors;
  std::vector<std::uint8_t> npz;
};
ContactModelFiles blank_contact_model_files(float fill = 0.0f);

}  // namespace tovi_tactile_calibrator
