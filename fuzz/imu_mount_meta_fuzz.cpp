// The calibrate_imu_mount meta merge on an arbitrary previous record: the bytes are the stored
// text. No crash; the run's own steps keep their quality; whatever is added comes from the
// previous record's quality object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tovi_sdk/execute/imu_mount/imu_mount.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tovi_core::codec::json;
  auto quality = json::Value::object();
  auto mine = json::Value::object();
  mine.set("rx_n", json::Value::from_u64(5));
  quality.set("index", mine);
  const std::string text(reinterpret_cast<const char*>(data), size);
  tovi_sdk::execute::imu_mount::merge_previous_quality(quality, text);
  if (quality.type != json::Value::Type::Object) std::abort();
  const auto* index = quality.find("index");
  if (!index || !(*index == mine)) std::abort();
  if (quality.members.size() > 1) {
    auto previous = json::parse(text);
    if (!previous || !previous->find("quality")) std::abort();
  }
  (void)json::to_string(quality);
  return 0;
}
