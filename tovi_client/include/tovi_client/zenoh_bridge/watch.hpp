#pragma once
// Following a device that another process shares: its bridge holds "tovi/<sn>/@alive" while it
// runs. The watcher reports each appearance (on_up) and disappearance (on_down) of that key, with
// the serial number as a key segment ('.' became '_'); a bridge already running when the watch
// starts is reported up at once.
//
//   auto w = watch_device_alive(session, "A.B", [](const std::string& sn) { /* down */ },
//                               [](const std::string& sn) { /* up */ });   // on a runtime
//   w->abort();   // stops watching
//
// The watcher task runs on the runtime of the calling thread; it calls the callbacks one at a
// time, in the order the key changed, and they must not block for long. It ends by itself when
// the session closes. The key is down only when no token of it is left anywhere.
// Log target: tovi_client::zenoh::watcher.

#include <functional>
#include <string>
#include <string_view>

#include "tovi_client/zenoh_backend/session.hpp"
#include "tovi_core/result.hpp"
#include "tovi_core/rt/runtime.hpp"

namespace tovi_client::zenoh_bridge {

using AliveCallback = std::function<void(const std::string& serial_segment)>;

// Declares the liveliness subscriber (with history) and spawns the watcher task. Fails with a
// text when the declaration fails, when the serial number cannot stand as one key chunk, or when
// the calling thread is on no runtime. `on_up` may be empty.
tovi_core::Result<tovi_core::rt::JoinHandle<void>, std::string> watch_device_alive(
    const zenoh_backend::SessionPtr& session, std::string_view serial_number, AliveCallback on_down,
    AliveCallback on_up = {});

}  // namespace tovi_client::zenoh_bridge
