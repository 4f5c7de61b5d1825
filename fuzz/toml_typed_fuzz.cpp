// TOML documents and typed reads on arbitrary bytes: the registry document, and the stored
// parameter records read from every value of the parsed table. No crash, no leak, no single
// allocation larger than a small multiple of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tovi_core/codec/toml.hpp"
#include "tovi_core/schemas/generated/control_mode_vec.hpp"
#include "tovi_core/schemas/generated/hand_communication_diagnostics.hpp"
#include "tovi_core/schemas/generated/mit_params.hpp"
#include "tovi_core/schemas/generated/motion_profile_vec.hpp"
#include "tovi_core/schemas/generated/diag_snapshot_frame.hpp"
#include "tovi_core/schemas/generated/error_log.hpp"
#include "tovi_core/schemas/generated/upgrade_count.hpp"
#include "tovi_sdk/device/param_value.hpp"
#include "tovi_sdk/records/registry.hpp"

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
  namespace gen = tovi_core::schemas::generated;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  g_largest = 0;
  g_tracking = true;
  (void)tovi_sdk::records::registry::read_registry_toml(in);
  if (auto t = toml_codec::parse_table(in)) {
    for (auto&& [k, v] : *t) {
      (void)from_toml_value<gen::mit_params::MitParams>(v);
      (void)from_toml_value<gen::control_mode_vec::ControlModeVec>(v);
      (void)from_toml_value<gen::motion_profile_vec::MotionProfileVec>(v);
      (void)from_toml_value<gen::hand_communication_diagnostics::HandCommunicationDiagnostics>(v);
      (void)from_toml_value<std::uint8_t>(v);
      // The parameter reading's rules over the same values.
      using tovi_sdk::device::param_from_toml_value;
      (void)param_from_toml_value<gen::mit_params::MitParams>(v);
      (void)param_from_toml_value<gen::hand_communication_diagnostics::HandCommunicationDiagnostics>(v);
      (void)param_from_toml_value<gen::diag_snapshot_frame::DiagSnapshotFrame>(v);
      (void)param_from_toml_value<gen::error_log::ErrorLog>(v);
      (void)param_from_toml_value<gen::upgrade_count::UpgradeCount>(v);
      (void)param_from_toml_value<std::string>(v);
    }
  }
  g_tracking = false;
  if (g_largest > 64 * size + 65536) std::abort();
  return 0;
}
