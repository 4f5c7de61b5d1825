// Release functions of what the library hands out: byte buffers, scan records, topic and
// parameter lists, and the element arrays of records the host owns.

#include "export.hpp"
#include "records.hpp"
#include "strings.hpp"
#include "tovi/tovi.h"

namespace tovi_sdk_c {

void free_byte_buffer(std::uint8_t* data, std::size_t len) noexcept {
  if (data != nullptr && len > 0) free_c_array(data);
}

}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

extern "C" TOVI_API void tovi_buffer_free(uint8_t* data, size_t len) {
  c_export("tovi_buffer_free", [&](const Export&) { tovi_sdk_c::free_byte_buffer(data, len); });
}

extern "C" TOVI_API void tovi_discovered_free(ToviDiscovered* array, size_t count) {
  c_export("tovi_discovered_free", [&](const Export&) {
    if (array != nullptr && count != 0) tovi_sdk_c::free_c_array(array);
  });
}

extern "C" TOVI_API void tovi_discovered_device_free(ToviDiscoveredDevice* array, size_t count) {
  c_export("tovi_discovered_device_free", [&](const Export&) {
    if (array != nullptr && count != 0) tovi_sdk_c::free_c_array(array);
  });
}

// Both list records keep their owned path first, so one function releases either list; the
// second name forwards to it (an alias would not carry every attribute of its target on PE).
static_assert(sizeof(ToviTopicInfo) == sizeof(ToviParamInfo) && offsetof(ToviTopicInfo, path) == 0 &&
              offsetof(ToviParamInfo, path) == 0);

extern "C" TOVI_API void tovi_topic_array_free(ToviTopicInfo* array, size_t count) {
  c_export("tovi_topic_array_free", [&](const Export&) {
    if (array == nullptr || count == 0) return;
    for (size_t i = 0; i < count; ++i) tovi_sdk_c::free_c_string(array[i].path);
    tovi_sdk_c::free_c_array(array);
  });
}

extern "C" TOVI_API void tovi_param_array_free(ToviParamInfo* array, size_t count) {
  tovi_topic_array_free(reinterpret_cast<ToviTopicInfo*>(array), count);
}

extern "C" TOVI_API void tovi_fingertip_poses_free(ToviFingertipPoses* poses) {
  c_export("tovi_fingertip_poses_free", [&](const Export&) { tovi_sdk_c::free_fingertip_poses_array(poses); });
}
