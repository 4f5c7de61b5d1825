#pragma once
// A simulated tactile glove on its USB CDC link and the driver that reaches it. The glove parses
// the command frames written to it with its own decoder (its own CRC), answers each with the
// chosen status byte, streams raw pressure frames while streaming is on, and logs what it gets.
// The driver's reader thread frames what the glove sends, fills the link's reply slot, delivers
// pressure frames while the link's streaming flag is set, and switches the glove's stream when
// that flag changes.
//
//   auto glove = std::make_shared<tovi_sim::SimGlove>();
//   tovi_sim::SimGloveDriver::install({glove});
//   glove->set_status(3);          // every reply now carries status 3 (UnknownCmd)
//   glove->bad_crc(1);             // the next reply's CRC is wrong
//
// Knobs: status byte, bad CRC once or always, another reply size, silence, pausing the stream,
// losing the link, a port that fails to close (the chosen HandUsbError).

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovi_sdk/devices/tovi_hand/driver.hpp"

namespace tovi_sim {

namespace hand = tovi_sdk::devices::tovi_hand;

/// CRC-16/IBM-3740 computed bit by bit, the glove's own.
std::uint16_t glove_crc(std::span<const std::uint8_t> bytes);

class SimGlove {
 public:
  struct Options {
    std::string serial = "SIMGLOVE0001";
    std::uint8_t handedness = 1;
    std::uint32_t hw_revision = 0x04030201;
    std::uint32_t fw_version = 0x01000203;
    std::chrono::milliseconds frame_period{5};
  };
  SimGlove();
  explicit SimGlove(Options o);
  const Options& options() const { return opt_; }

  void set_status(std::optional<std::uint8_t> status);
  /// The next n replies carry a wrong CRC; a negative n: every reply.
  void bad_crc(int n);
  void set_reply_size(std::optional<std::size_t> size);
  void set_silent(bool on);
  void pause_stream(bool on);
  void lose_link();
  /// The driver's release of the port fails with this error (none: it succeeds).
  void fail_close(std::optional<hand::HandUsbError> e);

  std::vector<std::string> log() const;
  bool streaming() const;
  std::size_t frames_sent() const;

 private:
  friend class SimGloveDriver;
  friend struct GloveLinkState;
  void device_receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
  void device_command(std::uint16_t code, std::uint16_t seq, std::span<const std::uint8_t> payload,
                      std::vector<std::uint8_t>& out);
  void device_tick(std::vector<std::uint8_t>& out);
  void note(std::string s);

  Options opt_;
  mutable std::mutex mu_;
  std::optional<std::uint8_t> status_;
  int bad_crc_ = 0;
  std::optional<std::size_t> reply_size_;
  bool silent_ = false, paused_ = false, lost_ = false, streaming_ = false;
  std::optional<hand::HandUsbError> close_failure_;
  std::vector<std::uint8_t> rx_;
  std::chrono::steady_clock::time_point last_frame_{};
  std::uint32_t frame_seq_ = 0;
  std::size_t frames_sent_ = 0;
  std::deque<std::string> log_;
};

class SimGloveDriver final : public hand::TactileCdcDriver {
 public:
  explicit SimGloveDriver(std::vector<std::shared_ptr<SimGlove>> gloves) : gloves_(std::move(gloves)) {}
  static std::shared_ptr<SimGloveDriver> install(std::vector<std::shared_ptr<SimGlove>> gloves);
  static void uninstall();

  hand::DriverResult<std::vector<hand::TactileGloveInfo>> list_gloves() override;
  hand::DriverResult<std::unique_ptr<hand::TactileSession>> open(const hand::TactileGloveInfo& glove) override;

 private:
  std::vector<std::shared_ptr<SimGlove>> gloves_;
};

}  // namespace tovi_sim
