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

/// The bytes of a well-formed contact model whose network weights are all `fill`: for tests
/// and tools that need a model directory that loads. Different `fill` values give different
/// bytes (and digests) in both files.
struct ContactModelFiles {
  std::vector<std::uint8_t> safetensors;
  std::vector<std::uint8_t> npz;
};
ContactModelFiles blank_contact_model_files(float fill = 0.0f);

}  // namespace tovi_tactile_calibrator
