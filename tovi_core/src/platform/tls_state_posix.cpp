/*
 * Frees the calling thread's OpenSSL state early, before the thread ends.
 */
#include "tovi_core/platform/tls_state.hpp"

#include <openssl/crypto.h>

namespace tovi_core::platform {

void release_tls_thread_state() noexcept { OPENSSL_thread_stop(); }

}  // namespace tovi_core::platform
