#pragma once
// Opening a session on an executor owned by the caller: the session then
// starts no threads of its own and runs every handler on that executor.

#include <cstddef>  // before Asio, see transport.hpp

#include <asio/any_io_executor.hpp>

#include "tovi_client/zenoh/session.hpp"

namespace tovi_client::zenoh {

ZResult<Session> open_session(const Config& config, asio::any_io_executor executor);

}  // namespace tovi_client::zenoh
