/*
 * Writes and reads the safetensors layout: an 8-byte little-endian header length, a JSON header,
 * then raw tensor bytes. `encode_safetensors` sorts the tensors and lays them end to end, while
 * `SafetensorsArchive::parse` checks each dtype, shape and byte range before handing out views
 * into the caller's buffer. `parse_safetensors_header` is the lighter path, giving names and
 * metadata, and also does the length check that `parse` relies on. `blank_contact_model_files`
 * uses the encoder and the NPZ writer to build a constant-filled model pair in memory.
 */
#include "tovi_tactile_calibrator/safetensors.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_tactile_calibrator/bag.hpp"

namespace tovi_tactile_calibrator {

using tovi_core::make_err;
namespace json = tovi_core::codec::json;

// Takes the tensors by value because it sorts them. The shape is written as given and the offsets
// come from the data length, so the caller must keep the two in agreement. Absent metadata omits
// `__metadata__`, while an empty map writes an empty object.
std::vector<std::uint8_t> encode_safetensors(std::vector<F32Tensor> tensors,
                                             const std::optional<std::map<std::string, std::string>>& metadata) {
  static_assert(std::endian::native == std::endian::little, "tensor data is written little-endian");
  // Name order makes the output independent of the order passed in. The header loop and the data
  // loop both follow it, which is what keeps the offsets true.
  std::sort(tensors.begin(), tensors.end(), [](const F32Tensor& a, const F32Tensor& b) { return a.name < b.name; });
  std::string header = "{";
  bool first = true;
  if (metadata) {
    header += "\"__metadata__\":{";
    bool f2 = true;
    for (const auto& [k, v] : *metadata) {
      if (!f2) header += ",";
      f2 = false;
      json::write_string(k, header);
      header += ":";
      json::write_string(v, header);
    }
    header += "}";
    first = false;
  }
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    if (!first) header += ",";
    first = false;
    json::write_string(t.name, header);
    header += ":{\"dtype\":\"F32\",\"shape\":[";
    for (std::size_t i = 0; i < t.shape.size(); ++i) header += fmt::format("{}{}", i ? "," : "", t.shape[i]);
    // Offsets count from the start of the data section, not of the file, and the end is exclusive:
    // two floats at offset 0 give [0,8] and the next tensor starts at 8.
    std::uint64_t end = offset + t.data.size() * sizeof(float);
    header += fmt::format("],\"data_offsets\":[{},{}]}}", offset, end);
    offset = end;
  }
  header += "}";
  // Trailing spaces are valid JSON whitespace, and the padded length puts tensor data on an 8-byte
  // boundary: a 61-byte header gets 3 spaces and becomes 64.
  header.append((8 - header.size() % 8) % 8, ' ');
  std::vector<std::uint8_t> out;
  out.reserve(8 + header.size() + offset);
  const std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  for (const auto& t : tensors) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data.data());
    out.insert(out.end(), p, p + t.data.size() * sizeof(float));
  }
  return out;
}

// Reads names and metadata without looking at the tensors' own descriptions, so a successful
// result says nothing about dtypes or offsets; `SafetensorsArchive::parse` checks those.
TextResult<SafetensorsHeader> parse_safetensors_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return make_err(std::string("file is shorter than its 8-byte header length"));
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  // The size test above keeps the subtraction from wrapping, and comparing this way avoids
  // overflow from adding 8 to a huge `n`.
  if (n > bytes.size() - 8) return make_err(fmt::format("header length {} exceeds the file's {} bytes", n, bytes.size()));
  std::string_view text(reinterpret_cast<const char*>(bytes.data() + 8), static_cast<std::size_t>(n));
  auto v = json::parse(text);
  if (!v) return make_err(v.error().to_string());
  if (v->type != json::Value::Type::Object) return make_err(std::string("header is not a JSON object"));
  SafetensorsHeader out;
  for (const auto& m : v->members) {
    if (m.key == "__metadata__") {
      if (m.value.type != json::Value::Type::Object) return make_err(std::string("__metadata__ is not an object"));
      std::map<std::string, std::string> meta;
      for (const auto& e : m.value.members) {
        if (e.value.type != json::Value::Type::String) {
          return make_err(fmt::format("__metadata__ member {} is not a string", e.key));
        }
        meta[e.key] = e.value.text;
      }
      // Set even when the object is empty, so callers can tell an empty `__metadata__` from none.
      out.metadata = std::move(meta);
    } else {
      out.tensor_names.push_back(m.key);
    }
  }
  return out;
}

namespace {

// Bytes per element of each safetensors dtype; 0 for a name that is not one.
std::uint64_t dtype_size(std::string_view d) {
  static constexpr std::pair<std::string_view, std::uint64_t> kSizes[] = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
      {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8}};
  for (const auto& [name, size] : kSizes) {
    if (name == d) return size;
  }
  // No listed dtype has size 0, so callers can use it as the unknown marker.
  return 0;
}

// A JSON number that is a whole non-negative integer fitting 64 bits.
std::optional<std::uint64_t> json_u64(const json::Value& v) {
  // Works on the number's text, avoiding the precision a double would lose above 2^53. Forms such
  // as `-1`, `1.0` and `1e3` are refused because they contain a non-digit.
  if (v.type != json::Value::Type::Number || v.text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v.text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The bound includes the digit itself, so the largest 64-bit value is accepted: after
    // 1844674407370955161 a final 5 passes and a 6 is refused.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

}  // namespace

// The resulting views point into `bytes`, which must outlive the archive. The header call comes
// first because it proves that the length prefix and the JSON text lie inside the buffer; the
// second parse then walks the full tensor entries.
TextResult<SafetensorsArchive> SafetensorsArchive::parse(std::span<const std::uint8_t> bytes) {
  auto header = parse_safetensors_header(bytes);
  if (!header) return make_err(std::move(header.error()));
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  const auto data = bytes.subspan(8 + static_cast<std::size_t>(n));
  std::string_view text(reinterpret_cast<const char*>(bytes.data() + 8), static_cast<std::size_t>(n));
  auto v = json::parse(text);
  if (!v) return make_err(v.error().to_string());
  SafetensorsArchive out;
  out.metadata_ = std::move(header->metadata);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& m : v->members) {
    if (m.key == "__metadata__") continue;
    const json::Value& t = m.value;
    if (t.type != json::Value::Type::Object) return make_err(fmt::format("tensor {} is not an object", m.key));
    const json::Value* dtype = t.find("dtype");
    const json::Value* shape = t.find("shape");
    const json::Value* offsets = t.find("data_offsets");
    if (!dtype || dtype->type != json::Value::Type::String) return make_err(fmt::format("tensor {} lacks a dtype", m.key));
    const std::uint64_t size = dtype_size(dtype->text);
    if (size == 0) return make_err(fmt::format("tensor {} has unknown dtype {}", m.key, dtype->text));
    if (!shape || shape->type != json::Value::Type::Array) return make_err(fmt::format("tensor {} lacks a shape", m.key));
    if (!offsets || offsets->type != json::Value::Type::Array || offsets->items.size() != 2) {
      return make_err(fmt::format("tensor {} lacks two data_offsets", m.key));
    }
    TensorView view;
    view.dtype = dtype->text;
    // Starting from the element size makes an empty shape need one element, and a zero dimension
    // brings the need to 0 bytes.
    std::uint64_t want = size;
    for (const auto& d : shape->items) {
      auto e = json_u64(d);
      if (!e) return make_err(fmt::format("tensor {} has a shape entry that is not a size", m.key));
      if (*e != 0 && want > UINT64_MAX / *e) return make_err(fmt::format("tensor {} shape overflows its byte size", m.key));
      want *= *e;
      view.shape.push_back(*e);
    }
    auto begin = json_u64(offsets->items[0]), end = json_u64(offsets->items[1]);
    if (!begin || !end || *begin > *end) return make_err(fmt::format("tensor {} has invalid data_offsets", m.key));
    // Tested before `subspan`, whose behaviour is undefined for a range outside the span.
    if (*end > data.size()) {
      return make_err(fmt::format("tensor {} data_offsets [{}, {}] run past the {} data bytes", m.key, *begin, *end,
                                  data.size()));
    }
    // Ties the three claims together: an F32 tensor of shape [2,3] must span exactly 24 bytes.
    if (*end - *begin != want) {
      return make_err(fmt::format("tensor {} spans {} bytes, its dtype and shape need {}", m.key, *end - *begin, want));
    }
    view.data = data.subspan(static_cast<std::size_t>(*begin), static_cast<std::size_t>(*end - *begin));
    spans.emplace_back(*begin, *end);
    out.tensors_.emplace(m.key, std::move(view));
  }
  // Once sorted by start, comparing neighbours is enough to find an overlap. [0,8] and [8,12]
  // pass, [0,8] and [4,12] don't; gaps between tensors are accepted.
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return make_err(std::string("tensor data_offsets overlap"));
  }
  return out;
}

// The pointer refers to an element inside the archive, so it must not be used after the archive is
// gone.
TextResult<const TensorView*> SafetensorsArchive::tensor(std::string_view name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return make_err(std::string("tensor not found"));
  return &it->second;
}

// Builds both files of a model with the layer shapes spelled out here. With `fill` 0.5, each
// weight and bias offset is 0.5 and each threshold 3.5, while all taxels are marked valid.
ContactModelFiles blank_contact_model_files(float fill) {
  auto tensor = [&](std::string name, std::vector<std::uint64_t> shape) {
    // The element count is taken before `shape` is moved into the tensor.
    std::uint64_t n = 1;
    for (auto d : shape) n *= d;
    return F32Tensor{std::move(name), std::move(shape), std::vector<float>(n, fill)};
  };
  ContactModelFiles out;
  out.safetensors = encode_safetensors({
      tensor("fc1.weight", {256, STATE_DIM}),
      tensor("fc1.bias", {256}),
      tensor("fc2.weight", {256, 256}),
      tensor("fc2.bias", {256}),
      tensor("mu_head.weight", {TAXEL_COUNT, 256}),
      tensor("mu_head.bias", {TAXEL_COUNT}),
      tensor("log_sigma_head.weight", {TAXEL_COUNT, 256}),
      tensor("log_sigma_head.bias", {TAXEL_COUNT}),
  });
  NpzWriter w;
  const std::uint64_t taxels[] = {TAXEL_COUNT};
  std::vector<float> threshold(TAXEL_COUNT, 3.0f + fill), offset(TAXEL_COUNT, fill);
  std::vector<std::uint8_t> mask(TAXEL_COUNT, 1);
  // Mean 0 and deviation 1 leave a state unchanged under (x - mean) / std.
  std::vector<double> mean(STATE_DIM, 0.0), spread(STATE_DIM, 1.0);
  const float scale[] = {1.0f};
  // In-memory writes of well-formed arrays do not fail.
  (void)write_npz_f32(w, "z_threshold", taxels, threshold);
  (void)write_npz_u8(w, "valid_mask", taxels, mask);
  (void)write_npz_f64(w, "state_mean", mean);
  (void)write_npz_f64(w, "state_std", spread);
  (void)write_npz_f32(w, "thr_scale_user", {}, scale);
  (void)write_npz_f32(w, "bias_offset", taxels, offset);
  auto bytes = w.finish();
  // `npz` keeps its default value if the archive could not be finished.
  if (bytes) out.npz = std::move(*bytes);
  return out;
}

}  // namespace tovi_tactile_calibrator
