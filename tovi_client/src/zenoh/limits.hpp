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
// What one declaration of a face holds besides its key (map entries, its routed and matching
// entries), as counted against the session's budget for every face's declarations together
// (Config::max_remote_declarations and max_remote_declaration_bytes).
inline constexpr size_t kDeclarationOverheadBytes = 192;
// First and longest wait before accepting again when the process is out of descriptors or memory:
// the pending connection stays queued, and retrying at once would spin a core.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{100};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// Transports still opening, in all and from one address: idle connections from one source cannot
// take every place.
inline constexpr size_t kMaxPendingTransports = 64;
inline constexpr size_t kMaxPendingPerSource = 8;
// Locators one Hello may name, and the length of one: anyone in the multicast group can send one.
inline constexpr size_t kMaxHelloLocators = 32;
inline constexpr size_t kMaxLocatorBytes = 256;
// Nodes found by scouting that a session remembers (and tries) at a time: Hellos naming ever new
// nodes cannot grow its memory or its connection attempts without end.
inline constexpr size_t kMaxScoutedNodes = 64;
// Requests of one face that are not finished yet (queryables here, or a router's copies, still
// hold them): a node that never waits for its finals cannot pile them up without end.
inline constexpr size_t kMaxPendingRequestsPerFace = 4096;
// Interests one face may keep open: each is looked at on every declaration.
inline constexpr size_t kMaxFaceInterests = 4096;
// Established TCP links of one session that read on a thread of their own (the others stay on the
// links' loop): only a node that completed the handshake gets one, and never more than these.
inline constexpr size_t kReceiveThreadsPerSession = 4;
// A link whose peer took nothing of a write under way for this long is not draining.
inline constexpr std::chrono::milliseconds kDrainingWindow{200};
// A link that is not draining and holds this part of its bound (Config::max_queued_bytes) queued
// for its peer is congested: messages that may be dropped (a put, unless it says otherwise) are
// dropped for it rather than queued, as Zenoh nodes do. A link whose peer keeps taking holds up to
// its whole bound, which a publisher that outruns it needs: the link's writer then finds a full
// queue whenever it gets its turn. Once the session's links hold half of the session's bound
// together, a link that holds a quarter of that part counts as congested, draining or not; at
// the bound, every link that holds anything.
inline constexpr size_t kCongestedLinkShare = 16;
// Published keys whose matching faces are remembered; past it the memory starts afresh.
inline constexpr size_t kMaxCachedPutKeys = 4096;

}  // namespace tovi_client::zenoh::detail
