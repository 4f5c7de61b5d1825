#pragma once
// A SET to a device reached over Zenoh, with the backend's attempts: one query per attempt on
// "tovi/<sn>/<path>" carrying the value, until a reply comes. No reply and the "Timeout" reply
// are tried again; a device's error reply ends the request at once ("SET error: <text>").
//
//   auto reply = zenoh_set_with_retries(backend, "mit_params", bytes);   // reply payload bytes
//
// Blocks its caller, never a worker of the backend's runtime. Logs under
// tovi_client::zenoh::proxy ("Zenoh SET '<key>' attempt N of M (previous: no reply)").

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_client/zenoh_backend/backend.hpp"

namespace tovi_sdk::manager {

/// The reply's payload, or Disconnected (backend closed), InvalidPath (a path that is no literal
/// key), OperationTimeout (no attempt answered) or Protocol "Zenoh query error: SET error: ...".
tovi_client::ClientResult<std::vector<std::uint8_t>> zenoh_set_with_retries(
    const tovi_client::zenoh_backend::ZenohBackend& backend, const std::string& path,
    std::span<const std::uint8_t> value);

}  // namespace tovi_sdk::manager
