// The tactile model and bag readers, and the SDK's reading of device refusals, on arbitrary
// bytes: each either decodes or reports an error, and what it decodes keeps its own bounds.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_sdk/error.hpp"
#include "tovi_tactile_calibrator/bag.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/inference.hpp"
#include "tovi_tactile_calibrator/loader.hpp"
#include "tovi_tactile_calibrator/npz.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tc = tovi_tactile_calibrator;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto a = tc::parse_npy(bytes)) {
    std::uint64_t n = 1;
    for (auto d : a->shape) n *= d;
    (void)n;
  }
  if (auto npz = tc::NpzArchive::open(bytes)) {
    (void)npz->array("valid_mask");
    (void)tc::read_npz_u8(*npz, "contact_pair_id", 16);
    (void)tc::read_npz_f32(*npz, "z_threshold", 744);
    (void)tc::read_npz_f64(*npz, "state_mean");
  }
  (void)tc::parse_safetensors_header(bytes);
  if (auto st = tc::SafetensorsArchive::parse(bytes)) {
    // Every view the archive hands out lies inside the input.
    for (const auto& name : tc::parse_safetensors_header(bytes)->tensor_names) {
      auto t = st->tensor(name);
      if (!t) __builtin_trap();
      const auto* v = *t;
      if (!v->data.empty() && (v->data.data() < data || v->data.data() + v->data.size() > data + size)) __builtin_trap();
    }
  }
  if (auto arrays = tc::parse_contact_npz(bytes)) {
    if (arrays->z_threshold.size() != 744 || arrays->state_std.size() != 40 || !(arrays->thr_scale_user >= 0.3f) ||
        !(arrays->thr_scale_user <= 2.0f)) {
      __builtin_trap();
    }
  }
  if (auto mlp = tc::baseline_mlp_fast(bytes, 40, 744, 0.1f)) {
    std::vector<float> h1, h2, mu, sigma, raw;
    if (!tc::forward_into(*mlp, std::vector<float>(40, 0.5f), h1, h2, mu, sigma, raw) || mu.size() != 744) __builtin_trap();
  }
  // The first half as weights, the rest as arrays.
  (void)tc::build_contact_model(bytes.first(size / 2), bytes.subspan(size / 2));
  (void)tc::decode_bag(bytes);
  if (auto info = tovi_core::codec::from_json<tc::ContactInfo>(text)) (void)tc::contact_info_json(*info);

  const tovi_sdk::SdkError e = tovi_sdk::sdk_error_from_client_error(tovi_client::ClientError::protocol(std::string(text)));
  if (e.to_string().empty()) __builtin_trap();
  return 0;
}
