// The JSON reader on arbitrary bytes: records of several shapes (nested records, fixed arrays,
// lists, optionals, enums, maps) and the value tree. No crash, no leak, and no single
// allocation larger than a small multiple of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/schemas/generated/diag_frame.hpp"
#include "tovi_core/schemas/generated/imu_data.hpp"
#include "tovi_core/schemas/generated/joint_command_frame.hpp"
#include "tovi_core/schemas/generated/tactile_frame.hpp"
#include "tovi_sdk/records/bundle_manifest.hpp"
#include "tovi_sdk/records/diagnostics.hpp"

#include <sanitizer/allocator_interface.h>

namespace {
std::size_t g_largest = 0;
bool g_tracking = false;
// Sees every allocation (the sanitizer runtime calls it), so the largest single block made
// while reading one input can be compared with the input's size.
void on_malloc(const volatile void*, std::size_t n) {
  if (g_tracking && n > g_largest) g_largest = n;
}
void on_free(const volatile void*) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi_core::codec;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  g_largest = 0;
  g_tracking = true;
  (void)from_json<tovi_core::schemas::generated::imu_data::ImuData>(in);
  (void)from_json<tovi_core::schemas::generated::tactile_frame::TactileFrame>(in);
  (void)from_json<tovi_core::schemas::generated::joint_command_frame::JointCommandFrame>(in);
  (void)from_json<tovi_core::schemas::generated::diag_frame::DiagFrame>(in);
  (void)tovi_sdk::records::bundle::read_bundle_manifest(in);
  (void)tovi_sdk::records::diagnostics::read_escalation_json(in);
  auto v = json::parse(in);
  g_tracking = false;
  // Lists grow by doubling from what actually arrived; a record element needs at least two
  // bytes of input, so a bound well above any real use still catches a count-driven blow-up.
  if (g_largest > 64 * size + 65536) std::abort();
  if (v) {
    // What the writer makes of a parsed tree parses again to the same tree.
    auto again = json::parse(json::to_string(*v));
    if (!again || !(*again == *v)) std::abort();
  }
  return 0;
}
