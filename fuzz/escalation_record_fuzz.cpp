// The escalation record on arbitrary file content, followed by frames built from the rest of
// the input: loading never fails loudly, updating and storing keep the state consistent.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tovi_sdk/devices/tovi_hand_2/diagnostics/escalation.hpp"

namespace {
const std::filesystem::path& dir() {
  static const std::filesystem::path d = [] {
    auto p = std::filesystem::temp_directory_path() / ("tovi-fuzz-escalation-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return d;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = tovi_sdk::devices::tovi_hand_2::diagnostics;
  // The first half is the file, the second drives the frames.
  const std::size_t file_len = size / 2;
  const auto path = dir() / "escalation.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(file_len));
  }
  d::EscalationState st = d::load_escalation_record(path);
  std::uint64_t now = 1'000'000;
  for (std::size_t i = file_len; i + 4 <= size; i += 4) {
    d::EscalationFrame f;
    f.power_on_s = data[i];
    const std::uint16_t code = static_cast<std::uint16_t>(0x1000 | (data[i + 2] << 8 | data[i + 3]) & 0x31FF);
    if (data[i + 1] & 1) f.active.push_back({static_cast<std::uint8_t>(data[i + 1] >> 4), code});
    if (data[i + 1] & 2) f.inactive.push_back({static_cast<std::uint8_t>(data[i + 1] >> 4), code});
    if (data[i + 1] & 4) f.offline.insert(static_cast<std::uint8_t>(data[i + 1] >> 4));
    if (data[i + 1] & 8) f.truncated_components.push_back(static_cast<std::uint8_t>(data[i + 1] >> 4));
    now += data[i + 2];
    d::update_escalation(st, f, now);
    // Escalated codes are always cleared ones with a first sighting.
    for (const auto& c : st.escalated) {
      if (!st.cleared.count(c) || !st.first_seen.count(c)) std::abort();
    }
  }
  if (st.dirty) {
    d::store_escalation_record(st, path);
    const auto back = d::load_escalation_record(path);
    if (back.first_seen != st.first_seen || back.escalated != st.escalated) std::abort();
  }
  return 0;
}
