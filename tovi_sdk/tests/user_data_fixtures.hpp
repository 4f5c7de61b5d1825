#pragma once
// Files the user-data bundle tests build their homes and bundles from: raw file helpers, a
// recorded bag of chosen size, and a contact model as the tactile calibrator publishes it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tovi_sdk/user_data/bundle.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/temp_home.hpp"

namespace user_data_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) { return tovi_testing::read_all(p); }
inline void put(const fs::path& p, std::string_view s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}
inline std::string str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }
inline std::string sha(const std::string& s) {
  return tovi_sdk::user_data::sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// A bag of `frames` frames with `pixels` taxels per frame (744 is the contract).
inline std::string bag_bytes(const std::string& label, std::uint32_t frames,
                             std::uint32_t pixels = tovi_sdk::user_data::kTactilePixels) {
  tovi_sdk::user_data::CalibrationBag b;
  b.pose = label;
  b.recorded_at = "2026-01-01T00:00:00Z";
  b.frames = frames;
  for (std::uint32_t i = 0; i < frames; ++i) b.t.push_back(i * 0.01);
  b.qpos.assign(std::size_t(frames) * tovi_sdk::user_data::kJointCount, 0.25);
  b.pressure.assign(std::size_t(frames) * pixels, 1.5f);
  return str(tovi_sdk::user_data::encode_calibration_bag(b));
}

// A well-formed contact model (weights, arrays) and the contact.json its publication writes
// for them (no provenance, as an import publishes).
struct ModelFiles {
  std::string weights, npz, json;
};
inline ModelFiles model_files(float fill) {
  auto f = tovi_tactile_calibrator::blank_contact_model_files(fill);
  tovi_testing::TempDir d;
  auto r = tovi_tactile_calibrator::publish_contact_model(d.path() / "model", f.safetensors, f.npz, {});
  EXPECT_TRUE(r) << r.error().to_string();
  return {str(f.safetensors), str(f.npz), slurp(d.path() / "model" / "contact.json")};
}

}  // namespace user_data_test
