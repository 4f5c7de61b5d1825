#pragma once
// The tactile glove paired with the first-generation hand, over its own USB CDC link.
// TactileLink carries commands (one at a time, each waiting for its (command, sequence) reply in
// the reply slot) and is shared with the glove driver's reader thread; TactileSession is what
// the hand's composite device holds: the three glove reads, streaming on and off, the raw
// pressure frames the reader puts into the frames channel.
//
//   auto info = glove.get_device_info();      // TactileGloveDeviceInfo or HandDriverError
//   glove.start_streaming();                  // the reader delivers frames while enabled
//   auto rx = glove.frames_receiver();        // rx->try_recv() never blocks
//
// Link frame: 0xAA 0x56, u16 total length, u16 command, u16 sequence, payload, CRC-16/IBM-3740
// of everything before it; little-endian. Replies use the same frame with the status byte first
// in the payload. Lock order: the command lock, then the reply-slot lock; the reader thread
// takes only the reply-slot lock.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tovi_core/rt/mpsc.hpp"
#include "tovi_core/schemas/generated/tactile_glove_device_info.hpp"
#include "tovi_core/schemas/generated/tactile_glove_diagnostics.hpp"
#include "tovi_sdk/devices/tovi_hand/session.hpp"

namespace tovi_sdk::devices::tovi_hand {

using tovi_core::schemas::generated::tactile_glove_device_info::TactileGloveDeviceInfo;
using tovi_core::schemas::generated::tactile_glove_diagnostics::TactileGloveDiagnostics;

inline constexpr std::size_t kTactileRows = 24;
inline constexpr std::size_t kTactileCols = 32;
inline constexpr std::size_t kTactileTaxels = kTactileRows * kTactileCols;

inline constexpr std::uint16_t kCmdGetDeviceInfo = 0x0101;
inline constexpr std::uint16_t kCmdGetHandedness = 0x0103;
inline constexpr std::uint16_t kCmdGetDiagnostics = 0x0301;
/// The stream switch (payload one byte, 1 on, 0 off) and the glove's pressure frames.
inline constexpr std::uint16_t kCmdSetStreaming = 0x0201;
inline constexpr std::uint16_t kPressureFrameCode = 0x0280;

inline constexpr std::size_t kMaxCommandPayload = 500;
inline constexpr std::size_t kGloveFrameOverhead = 10;
/// The longest frame a reader accepts (a pressure frame is 3091 bytes).
inline constexpr std::size_t kMaxIncomingGloveFrame = 4096;

struct RawPressureFrame {
  std::array<std::array<float, kTactileCols>, kTactileRows> pressure{};
  std::uint32_t sequence = 0;
  std::uint32_t timestamp_ms = 0;
  std::uint8_t handedness = 0;
};

/// A link frame: BadLength for a payload over 500 bytes.
Result<std::vector<std::uint8_t>, TactileFrameError> encode_glove_frame(std::uint16_t code, std::uint16_t seq,
                                                                        std::span<const std::uint8_t> payload);
struct GloveLinkFrame {
  std::uint16_t code = 0;
  std::uint16_t seq = 0;
  std::vector<std::uint8_t> payload;
  bool crc_valid = false;
  std::size_t frame_len = 0;
};
/// The frame at the start of `bytes` (which must start with 0xAA 0x56): Truncated when it has
/// not all arrived, BadLength for a length field under 10 or over kMaxIncomingGloveFrame. A
/// frame whose CRC does not check decodes with crc_valid clear.
Result<GloveLinkFrame, TactileFrameError> decode_glove_frame(std::span<const std::uint8_t> bytes);

struct GloveReply {
  std::vector<std::uint8_t> payload;
  bool crc_valid = false;
  bool status_unknown = false;
  std::uint8_t status = 0;
};
/// A reply frame's payload: the status byte, then the reply payload (Truncated when empty).
Result<GloveReply, TactileFrameError> decode_glove_reply(const GloveLinkFrame& f);
/// The driver's pressure payload: u32 sequence, u32 timestamp, u8 handedness, 768 f32.
std::vector<std::uint8_t> encode_pressure_payload(const RawPressureFrame& f);
Result<RawPressureFrame, TactileFrameError> decode_pressure_payload(std::span<const std::uint8_t> p);

/// Splits the bytes of the link into frames: skips noise before the magic, reports framing
/// problems and resynchronises one byte later.
class GloveFrameReader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  /// The next complete frame or framing error; none when more bytes are needed.
  std::optional<Result<GloveLinkFrame, TactileFrameError>> next();

 private:
  std::vector<std::uint8_t> buf_;
};

class TactileLink {
 public:
  TactileLink(std::shared_ptr<HandTransport> transport, std::shared_ptr<std::atomic<bool>> lost);
  ~TactileLink();  // closes: the closed flag, the waiters woken, the reader joined
  TactileLink(const TactileLink&) = delete;
  TactileLink& operator=(const TactileLink&) = delete;

  /// One command: the reply's payload, or the failure of the slot's rules.
  DriverResult<std::vector<std::uint8_t>> tactile_command(std::uint16_t code, std::span<const std::uint8_t> payload,
                                                          std::chrono::steady_clock::time_point deadline);
  /// Under the command lock within 2 s; a bad CRC is asked once more.
  DriverResult<std::vector<std::uint8_t>> tactile_request(std::uint16_t code, std::span<const std::uint8_t> payload);

  // Reader side.
  /// Puts a reply into the slot when it waits for (code, seq); false otherwise.
  bool deliver_reply(std::uint16_t code, std::uint16_t seq, GloveReply reply);
  bool is_closed() const;
  /// Sleeps up to `d`, or until the link closes; true when closed.
  bool wait_closed_for(std::chrono::milliseconds d) const;
  void attach_reader(std::thread reader);
  void mark_lost() { lost_->store(true, std::memory_order_release); }

  HandTransport& transport() { return *transport_; }
  std::atomic<bool>& streaming_enabled() { return streaming_; }
  /// Closes the link: the closed flag, the waiters woken, the reader joined, then the port let
  /// go (HandTransport::close). Only the first call closes; it returns the port's failure.
  Result<void, HandUsbError> close();

 private:
  enum class Slot { Idle, Waiting, Holding };
  std::shared_ptr<HandTransport> transport_;
  std::shared_ptr<std::atomic<bool>> lost_;
  mutable std::mutex reply_mu_;
  mutable std::condition_variable reply_cv_;
  Slot slot_ = Slot::Idle;
  std::uint16_t want_code_ = 0, want_seq_ = 0;
  GloveReply reply_;
  bool closed_ = false;
  std::atomic<std::uint16_t> seq_{0};
  std::mutex command_mu_;
  std::atomic<bool> streaming_{false};
  std::mutex reader_mu_;
  std::thread reader_;
};

using PressureReceiver = tovi_core::rt::mpsc::Receiver<RawPressureFrame>;

class TactileSession {
 public:
  TactileSession(std::shared_ptr<TactileLink> link, std::shared_ptr<PressureReceiver> frames,
                 std::shared_ptr<std::atomic<bool>> lost);
  ~TactileSession();  // streaming off first
  TactileSession(const TactileSession&) = delete;
  TactileSession& operator=(const TactileSession&) = delete;

  DriverResult<std::uint8_t> get_handedness();
  DriverResult<TactileGloveDeviceInfo> get_device_info();
  DriverResult<TactileGloveDiagnostics> get_diagnostics();
  DriverResult<void> start_streaming();
  void stop_streaming();
  std::shared_ptr<PressureReceiver> frames_receiver() const { return frames_; }
  /// Final: streaming off, the link closed. Fails (UsbIo) when the driver could not let the port
  /// go; the session is closed all the same, and a later call has nothing left to close.
  DriverResult<void> close_tactile();
  const std::shared_ptr<std::atomic<bool>>& lost_flag() const noexcept { return lost_; }

 private:
  DriverResult<std::vector<std::uint8_t>> request(std::uint16_t code);
  std::shared_ptr<TactileLink> link_;
  std::shared_ptr<PressureReceiver> frames_;
  std::shared_ptr<std::atomic<bool>> lost_;
  bool streaming_ = false;
};

}  // namespace tovi_sdk::devices::tovi_hand
