// The per-model parts of the device object (declared in tovi_sdk/device/model_hooks.hpp and
// device.hpp): the topics each model binds and the first hand's composite.
#include "tovi_sdk/device/model_hooks.hpp"

#include "tovi_sdk/devices/example/example.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_hand/composite.hpp"
#include "tovi_sdk/devices/tovi_hand_2/fingertip_image.hpp"
#include "tovi_sdk/devices/tovi_hand_2/realtime.hpp"

namespace tovi_sdk::device {

void bind_model_topics(DeviceKind kind) {
  if (kind == kKindExample) devices::example::bind_example_topic();
  if (kind == params::kDeviceKindGlove) devices::tovi_glove::handlers::bind_glove_topics();
  if (kind == kKindHand2) {
    devices::tovi_hand_2::bind_fingertip_image_topics();
    devices::tovi_hand_2::bind_realtime_handler();
  }
}

std::shared_ptr<devices::tovi_hand::HandComposite> ToviDevice::as_hand_composite() const {
  if (!client_.is_cpp_native()) return nullptr;
  return devices::tovi_hand::HandComposite::from_arc_self(client_.backend_arc_self());
}

}  // namespace tovi_sdk::device
