#include "tovi_core/platform/tls_state.hpp"

namespace tovi_core::platform {

// Schannel's state lives in the system's security service, not in this thread.
void release_tls_thread_state() noexcept {}

}  // namespace tovi_core::platform
