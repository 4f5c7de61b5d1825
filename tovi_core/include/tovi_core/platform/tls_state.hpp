#pragma once
// The per-thread state of the TLS library that HTTPS transfers (curl) run on.
//
//   platform::release_tls_thread_state()   gives back what that library keeps for the calling
//                                          thread (libcrypto's error queue and thread-local
//                                          data); a later transfer on the thread makes it anew
//
// On Windows TLS is the system's (Schannel), which keeps nothing of the kind in this process:
// there it does nothing.

namespace tovi_core::platform {

void release_tls_thread_state() noexcept;

}  // namespace tovi_core::platform
