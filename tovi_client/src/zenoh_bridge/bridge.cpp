#include "tovi_client/zenoh_bridge/bridge.hpp"

namespace tovi_client::zenoh_bridge {

tovi_core::rt::Task<tovi_core::Result<void, tovi_core::rt::JoinError>> BridgeHandle::stop() {
  request_stop();
  co_return co_await subscriptions_;
}

tovi_core::Result<void, tovi_core::rt::JoinError> BridgeHandle::stop_blocking() {
  request_stop();
  return subscriptions_.join_blocking();
}

void BridgeHandle::request_stop() { shutdown_.send_replace(true); }

tovi_core::rt::Task<tovi_core::Result<BridgeHandle, BridgeError>> start_bridge(std::vector<std::uint8_t>,
                                                                               backend::DeviceClient,
                                                                               zenoh_backend::SessionPtr,
                                                                               CancelReceiver) {
  co_return tovi_core::make_err(BridgeError{BridgeError::Kind::Device, "Bridge is not available yet"});
}

}  // namespace tovi_client::zenoh_bridge
