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

std::vector<std::uint8_t> encode_safetensors(std::vector<F32Tensor> tensors,
                                             const std::optional<std::map<std::string, std::string>>& metadata) {
  static_assert(std::endian::native == std::endian::little, "tensor data is written little-endian");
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
    std::uint64_t end = offset + t.data.size() * sizeof(float);
    header += fmt::format("],\"data_offsets\":[{},{}]}}", offset, end);
    offset = end;
  }
  header += "}";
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

TextResult<SafetensorsHeader> parse_safetensors_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return make_err(std::string("file is shorter than its 8-byte header length"));
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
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
      out.metadata = std::move(meta);
    } else {
      out.tensor_names.push_back(m.key);
    }
  }
  return out;
}

ContactModelFiles blank_contact_model_files(float fill) {
  auto tensor = [&](std::string name, std::vector<std::uint64_t> shape) {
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
  if (bytes) out.npz = std::move(*bytes);
  return out;
}

}  // namespace tovi_tactile_calibrator
