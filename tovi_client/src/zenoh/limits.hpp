#pragma once
// What a Zenoh session accepts from other nodes (and from its own callers), in one place.

#include <chrono>
#include <cstddef>

namespace tovi_client::zenoh::detail {

// A key expression's length: longer keys are refused, so that matching and storing them stays cheap.
inline constexpr size_t kMaxKeyExprBytes = 4096;
// A key expression's chunks: bounds the work of one match.
inline constexpr size_t kMaxKeyExprChunks = 256;
// Key expressions and entities one face may have declared at a time: bounds its memory in our session.
inline constexpr size_t kMaxFaceDeclarations = 65536;
// First and longest wait before accepting again when the process is out of descriptors or memory:
// the pending connection stays queued, and retrying at once would spin a core.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{100};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// Transports still opening, in all and from one address: idle connections from one source cannot
// take every place.
inline constexpr size_t kMaxPendingTransports = 64;
inline constexpr size_t kMaxPendingPerSource = 8;
// Published keys whose matching faces are remembered; past it the memory starts afresh.
inline constexpr size_t kMaxCachedPutKeys = 4096;

}  // namespace tovi_client::zenoh::detail
