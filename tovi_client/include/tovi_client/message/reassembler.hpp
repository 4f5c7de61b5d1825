#pragma once
// Stream framing in both directions. Inbound, the Reassembler (owned by the message actor) turns
// STREAM_DATA frames and complete groups of FRAGMENTED_STREAM_DATA fragments into payloads.
// Outbound, the builders make the frames of a host publish.
//
//   Reassembler r;
//   if (auto p = r.reassemble_stream_frame(frame_bytes)) deliver(p->stream_id, p->data);
//   r.expire_fragment_groups();                         // every 5 s
//   auto frames = build_fragment_frames(1024, sid, first_seq, node, stream, ts, data);

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tovi_client/error.hpp"
#include "tovi_client/message/warn_limiter.hpp"
#include "tovi_core/link/frame.hpp"
#include "tovi_core/result.hpp"

namespace tovi_client::message {

inline constexpr std::size_t kMaxFragments = 64;
inline constexpr std::size_t kFragmentSize = 1024;
inline constexpr auto kFragmentGroupTimeout = std::chrono::seconds(5);
// Open groups at once; a new group beyond this evicts the oldest (bounds memory against a
// device that starts groups and never finishes them).
inline constexpr std::size_t kMaxOpenFragmentGroups = 64;

struct StreamPayload {
  std::uint16_t stream_id = 0;
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> data;
};

inline constexpr const char* kReassemblerTarget = "tovi_client::message::reassembler";

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Reassembler(Clock::duration timeout = kFragmentGroupTimeout) : timeout_(timeout) {}

  // The whole received frame (header, payload, CRC). Frames whose CRC does not match are dropped.
  std::optional<StreamPayload> reassemble_stream_frame(std::span<const std::uint8_t> frame);
  void expire_fragment_groups();
  void expire_fragment_groups(Clock::time_point now);
  std::size_t open_groups() const noexcept { return groups_.size(); }
  // Logs the counts of repeated warnings held back for a second or more (thread-safe).
  void flush_warnings(Clock::time_point now = Clock::now()) { warnings_.flush(kReassemblerTarget, now); }

 private:
  struct Group {
    std::vector<std::vector<std::uint8_t>> slots;
    std::uint64_t mask = 0;
    std::uint16_t received = 0;
    std::uint16_t total_fragments = 0;
    std::uint32_t total_len = 0;
    std::uint16_t stream_id = 0;
    std::uint64_t timestamp = 0;
    Clock::time_point created;
  };
  std::map<std::pair<std::uint16_t, std::uint64_t>, Group> groups_;
  Clock::duration timeout_;
  WarnLimiter warnings_;
};

enum class FragmentError : std::uint8_t { BufferTooSmall = 0, TooManyFragments = 1, EncodeFailed = 2 };
std::string_view debug_name(FragmentError e) noexcept;

// Host STREAM_DATA (fixed 10-byte head, then data). Protocol errors "Set payload failed: {}" /
// "Append payload failed: {}".
tovi_core::Result<tovi_core::link::LinkFrame<>, ClientError> build_stream_data_frame(
    std::uint32_t session_id, std::uint16_t node_id, std::uint16_t stream_id, std::uint64_t timestamp,
    std::span<const std::uint8_t> data);

// The link frame of `header` and `payload`, in a vector of exactly the frame's length (every
// byte of it written by the frame writer; no buffer of the largest frame is cleared for it).
tovi_core::Result<std::vector<std::uint8_t>, tovi_core::link::CodecError> encode_link_frame(
    const tovi_core::link::LinkFrameHeader& header, std::span<const std::uint8_t> payload);

// The encoded FRAGMENTED_STREAM_DATA frames of one payload; fragment i carries first_seq + i.
tovi_core::Result<std::vector<std::vector<std::uint8_t>>, FragmentError> build_fragment_frames(
    std::size_t fragment_size, std::uint32_t session_id, std::uint32_t first_seq, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp, std::span<const std::uint8_t> data);

}  // namespace tovi_client::message
