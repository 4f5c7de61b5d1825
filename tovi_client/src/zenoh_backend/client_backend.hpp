#pragma once
// The ClientBackend that serves a DeviceClient through a ZenohBackend (backend.cpp), for the
// Zenoh connect that builds the client.

#include <memory>

#include "../backend/client_backend.hpp"
#include "tovi_client/zenoh_backend/backend.hpp"

namespace tovi_client::backend {

std::unique_ptr<ClientBackend> make_zenoh_client_backend(std::unique_ptr<zenoh_backend::ZenohBackend> backend);

}  // namespace tovi_client::backend
