// Glove identity, network settings, hand model path, tactile sensitivity, time sync and reboot.
// The resource exports pass a fixed name to the generic device exports, so a NULL handle is
// reported in their words ("tovi_dev_get: NULL device") and any device kind is accepted.

#include <cmath>
#include <limits>
#include <string>

#include "devices.hpp"
#include "export.hpp"
#include "helpers.hpp"
#include "resources.hpp"
#include "tovi/tovi.h"
#include "tovi_core/num.hpp"
#include "tovi_sdk/device/typed_params.hpp"

namespace tovi_sdk_c {
namespace {

// The getter and the setter depend on one spelling: device_holds turns the key into a resource
// path, stored_sensitivity looks it up in the parameter store, and the typed get and set take it
// as it stands.
constexpr const char* kSensitivityKey = "algorithms.tactile_binary.sensitivity";
constexpr const char* kHandModelPathKey = "calibration.hand_model_path";

// The sensitivity as the tactile pipeline applies it: narrowed to single precision, a value
// that does not survive the narrowing is the default, the rest clamped to [0.5, 3.0].
double effective_sensitivity(double stored) noexcept {
  const float f = tovi_core::num::f64_to_f32(stored);
  // The test follows the narrowing because a double can be finite and still lie beyond the largest
  // float, about 3.4e38. It also keeps NaN out of the clamp below, where both comparisons would be
  // false and let it through.
  if (!std::isfinite(f)) return 1.0;
  // The clamp runs on the float: 0.2 becomes 0.5, 7.0 becomes 3.0 and 1.5 stays.
  float v = f < 0.5f ? 0.5f : f;
  v = v > 3.0f ? 3.0f : v;
  // Widening does not bring back lost digits: a stored 0.7 comes out as about 0.69999999, so a
  // host should compare with a tolerance.
  return static_cast<double>(v);
}

// The stored value: a float as it is, an integer widened, anything else the default.
double stored_sensitivity(const tovi_sdk::device::ToviDevice& dev) {
  const auto& store = dev.param_store();
  // No store counts as no value. effective_sensitivity uses the same 1.0 for a non-finite value,
  // so the defaults have to change together.
  if (!store) return 1.0;
  if (auto f = store->get_f64(kSensitivityKey)) return *f;
  // Reached only when the float read gives nothing, so a parameter held as the integer 2 reads as
  // 2.0 and is not taken for missing.
  if (auto i = store->get_i64(kSensitivityKey)) return static_cast<double>(*i);
  return 1.0;
}

// A device that declares the parameter as a resource keeps its value there: GET then takes the
// same route as SET, so a host reads back what it wrote.
bool device_holds(const tovi_sdk::device::ToviDevice& dev, const char* key) {
  return dev.resource_info(tovi_sdk::device::param_path_to_resource_path(key)).has_value();
}

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

// The exported symbol doubles as the name in error texts, through #export_name. The expansions
// find c_export and Export through the using declarations above.
#define TOVI_GLOVE_TEXT_GET(export_name, resource)                                                       \
  extern "C" TOVI_API ToviStatus export_name(ToviDevice* device, char* buf, size_t buf_len,                \
                                             size_t* out_needed) {                                         \
    return c_export(#export_name, [&](const Export& x) {                                                   \
      return tovi_sdk_c::read_text(x, device, resource, buf, buf_len, out_needed);                         \
    });                                                                                                    \
  }

TOVI_GLOVE_TEXT_GET(tovi_glove_get_sn, "serial_number")
TOVI_GLOVE_TEXT_GET(tovi_glove_get_version, "firmware_version")
TOVI_GLOVE_TEXT_GET(tovi_glove_get_ip, "ip_address")
TOVI_GLOVE_TEXT_GET(tovi_glove_get_hand_side, "hand_side")

extern "C" TOVI_API ToviStatus tovi_glove_get_hw_version(ToviDevice* device, ToviHwVersion* out) {
  return c_export("tovi_glove_get_hw_version", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    tovi_sdk_c::DevBytes b;
    // tovi_dev_get is an export itself and reports its own failure, so its status is passed on
    // without a second message.
    if (const ToviStatus s = tovi_dev_get(device, "hw_version", &b.data, &b.len); s != TOVI_OK) return s;
    return __tovi_decode_hw_version(b.data, b.len, out);
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_get_port(ToviDevice* device, uint16_t* out) {
  return c_export("tovi_glove_get_port", [&](const Export& x) {
    return tovi_sdk_c::read_value<std::uint16_t>(x, device, "data_port", out);
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_set_ip(ToviDevice* device, const char* ip) {
  return c_export("tovi_glove_set_ip", [&](const Export&) {
    // The string is checked before anything is written, so a bad one never reaches the device. Its
    // error is already a ToviStatus and is returned as it is.
    auto text = tovi_sdk_c::c_str_arg(ip);
    if (!text) return text.error();
    return tovi_sdk_c::write_value(device, "ip_address", std::string(*text));
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_set_port(ToviDevice* device, uint16_t port) {
  // The explicit type keeps the written value the same width as the one tovi_glove_get_port reads.
  return c_export("tovi_glove_set_port",
                  [&](const Export&) { return tovi_sdk_c::write_value(device, "data_port", std::uint16_t{port}); });
}

extern "C" TOVI_API ToviStatus tovi_glove_get_hand_model_path(ToviDevice* device, char* buf, size_t buf_len,
                                                              size_t* out_needed) {
  return c_export("tovi_glove_get_hand_model_path", [&](const Export& x) {
    // The handle is opened here and not by a generic device export, so the NULL check is made here
    // too, under this export's own name.
    if (device == nullptr) return x.null_arg("device");
    auto path =
        tovi_sdk::device::device_param_get_typed<std::string>(ToviDevice::object(device), tovi_sdk_c::kHandModelPathKey);
    if (!path) return x.fail(path.error());
    return tovi_sdk_c::copy_str_to_buffer(buf, buf_len, *path, out_needed, x.name());
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_set_hand_model_path(ToviDevice* device, const char* path) {
  return c_export("tovi_glove_set_hand_model_path", [&](const Export& x) {
    if (device == nullptr) return x.null_arg("device");
    auto text = tovi_sdk_c::c_str_arg(path);
    if (!text) return text.error();
    auto done = tovi_sdk::device::set_hand_model_path(ToviDevice::object(device), *text);
    if (!done) return x.fail(done.error());
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_get_tactile_binary_sensitivity(ToviDevice* device, double* out_sensitivity) {
  return c_export("tovi_glove_get_tactile_binary_sensitivity", [&](const Export& x) {
    if (out_sensitivity == nullptr) return x.null_arg("out_sensitivity");
    if (device == nullptr) return x.null_arg("device");
    const auto& dev = ToviDevice::object(device);
    double stored = 0;
    if (tovi_sdk_c::device_holds(dev, tovi_sdk_c::kSensitivityKey)) {
      // The value SET wrote to the device, read back by the same route.
      auto v = tovi_sdk::device::device_param_get_typed<double>(dev, tovi_sdk_c::kSensitivityKey);
      // A failed device read is reported and leaves out_sensitivity untouched, while the route
      // through the parameter store falls back to 1.0 without an error.
      if (!v) return x.fail(v.error());
      stored = *v;
    } else {
      stored = tovi_sdk_c::stored_sensitivity(dev);
    }
    *out_sensitivity = tovi_sdk_c::effective_sensitivity(stored);
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_set_tactile_binary_sensitivity(ToviDevice* device, double sensitivity) {
  return c_export("tovi_glove_set_tactile_binary_sensitivity", [&](const Export& x) {
    if (device == nullptr) return x.null_arg("device");
    // The negated comparison also refuses NaN, for which sensitivity > 0.0 is false. The range
    // [0.5, 3.0] is not enforced here: 10.0 is passed on as it is, and the getter clamps a stored
    // 10.0 to 3.0.
    if (!(sensitivity > 0.0) || !std::isfinite(sensitivity)) return x.invalid_arg("sensitivity must be positive and finite");
    auto done = tovi_sdk::device::device_param_set_typed<double>(ToviDevice::object(device),
                                                                 tovi_sdk_c::kSensitivityKey, sensitivity);
    if (!done) return x.fail(done.error());
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_sync_time(ToviDevice* device, ToviTimeSyncResult* out) {
  return c_export("tovi_glove_sync_time", [&](const Export& x) {
    if (device == nullptr) return x.null_arg("device");
    if (out == nullptr) return x.null_arg("out");
    auto r = ToviDevice::object(device).sync_time();
    if (!r) return x.fail(r.error());
    out->offset_us = r->offset_us;
    // A negative round trip becomes 0 before the cast to unsigned, where -1 would turn into
    // 18446744073709551615.
    out->rtt_us = static_cast<uint64_t>(r->rtt_us < 0 ? 0 : r->rtt_us);
    out->host_time_us = r->t4_us;
    return TOVI_OK;
  });
}

extern "C" TOVI_API ToviStatus tovi_glove_reboot(ToviDevice* device) {
  // The handle goes to tovi_dev_execute unchecked, and that export's status is returned unchanged.
  return c_export("tovi_glove_reboot", [&](const Export&) { return tovi_dev_execute(device, "reboot"); });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_reboot(ToviDevice* device) {
  return c_export("tovi_hand_2_reboot", [&](const Export&) { return tovi_dev_execute(device, "reboot"); });
}

namespace tovi_sdk_c {
// The pointer is never read, so NULL and repeated calls have no effect.
void release_plain_record(const void*) noexcept {}
}  // namespace tovi_sdk_c

// Needs no c_export frame, since nothing here can throw. The struct's own storage stays with the
// host.
extern "C" TOVI_API void tovi_hw_version_free(ToviHwVersion* v) { tovi_sdk_c::release_plain_record(v); }
