#include "tovi_sdk/manager/zenoh_set.hpp"

namespace tovi_sdk::manager {

// The backend's SET with an answer is this request: its attempts, delays and texts are the
// backend's request loop.
tovi_client::ClientResult<std::vector<std::uint8_t>> zenoh_set_with_retries(
    const tovi_client::zenoh_backend::ZenohBackend& backend, const std::string& path,
    std::span<const std::uint8_t> value) {
  return backend.set_with_reply(path, value);
}

}  // namespace tovi_sdk::manager
