#pragma once
// HandSession: the SDK's own protocol layer for the first-generation hand over its USB driver.
// The hand is a dictionary of objects (16-bit index, 8-bit sub-index) read and written in
// batches that each wait for the replies to their own addresses; joint targets go out as the
// fixed-layout process frame. The driver carries pending entries to the hand and completes them
// (complete_pending); the session never talks to USB itself.
//
//   auto s = open_hand_driver(std::nullopt);            // the installed driver; the shipped one fails
//   auto q = s.value()->read_joint_positions();         // 20 radians, joint order
//   send_process_frame(*s.value()->bus(), targets);     // no reply awaited
//
// Joints are i = 4*f + j (thumb, index, middle, ring, pinky; four joints each). Joints 4, 8, 12
// and 16 are mounted mirrored: their positions are negated both ways and their soft limits swap.
// Lock order: the pending map before a batch; the shared state and the controller slot alone.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tovi_sdk/devices/tovi_hand/errors.hpp"

namespace tovi_sdk::devices::tovi_hand {

inline constexpr std::size_t kJointCount = 20;
/// Counts per radian: (2^31 - 1) / (2 pi).
inline constexpr double kCountsPerRadian = 341782637.62906086;
inline constexpr std::uint16_t kHandVendorId = 0x0483;
inline constexpr std::uint16_t kHandProductId = 0x2000;

/// Joints 4, 8, 12 and 16.
constexpr bool is_mirrored_joint(std::size_t i) noexcept { return i >= 4 && i % 4 == 0; }
/// The address of a per-joint object of base b, sub-index s, for joint i.
constexpr ObjectAddress joint_object(std::uint16_t base, std::uint8_t sub, std::size_t i) noexcept {
  return {static_cast<std::uint16_t>(base + 0x2000 + 0x800 * (i / 4) + 0x100 * (i % 4)), sub};
}

/// The value of one object.
struct SdoValue {
  enum class Width : std::uint8_t { U8 = 0, U16 = 1, U32 = 2, U64 = 3 };
  Width width = Width::U32;
  std::uint64_t raw = 0;

  static SdoValue u8(std::uint8_t v) { return {Width::U8, v}; }
  static SdoValue u16(std::uint16_t v) { return {Width::U16, v}; }
  static SdoValue u32(std::uint32_t v) { return {Width::U32, v}; }
  static SdoValue u64(std::uint64_t v) { return {Width::U64, v}; }
  /// U8 and U16 zero-extended, U32 as is, the low 32 bits of U64.
  std::uint32_t as_u32() const noexcept { return static_cast<std::uint32_t>(raw); }
  std::uint8_t as_u8() const noexcept { return static_cast<std::uint8_t>(raw); }
  friend bool operator==(const SdoValue&, const SdoValue&) = default;
};

/// What the USB driver sends frames through.
class HandTransport {
 public:
  virtual ~HandTransport() = default;
  virtual Result<void, HandUsbError> write(std::span<const std::uint8_t> frame, std::chrono::milliseconds timeout) = 0;
  /// Lets the port go; the glove link calls it once, when it closes, after its reader has left.
  /// A port whose release fails says so here.
  virtual Result<void, HandUsbError> close() { return {}; }
};

/// One read or write operation, shared by the waiting caller and the driver.
struct SdoBatch {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t outstanding = 0;
  std::map<ObjectAddress, SdoValue> values;
  std::vector<ObjectAddress> missing;
};

struct PendingEntry {
  bool is_write = false;
  SdoValue value;                      // writes
  std::shared_ptr<SdoBatch> batch;
  bool carried = false;                // set by the driver once the request is on its way
};

/// Shared between the session and the driver's I/O threads.
struct HandBus {
  explicit HandBus(std::shared_ptr<HandTransport> t) : transport(std::move(t)) {}
  ~HandBus();

  std::shared_ptr<HandTransport> transport;

  std::mutex state_mu;
  std::optional<HandUsbError> fatal;   // the fatal transport error

  std::mutex pending_mu;
  std::map<ObjectAddress, PendingEntry> pending;
  /// Called (no lock held) after a batch registered its entries, so the driver can carry them.
  std::function<void()> on_pending;

  std::mutex feedback_mu;
  std::array<double, 2 * kJointCount> feedback{};  // 20 positions (radians), then 20 efforts

  std::atomic<bool> stop{false};
  std::mutex threads_mu;
  std::vector<std::thread> io_threads;

  std::optional<HandUsbError> fatal_error();
  /// Records a fatal error unless one is there (replace: always).
  void record_fatal(HandUsbError e, bool replace);
  void store_feedback(std::span<const double> positions, std::span<const double> efforts);
};

// ---- SDO core -------------------------------------------------------------------------------

Result<std::map<ObjectAddress, SdoValue>, SdoError> read_objects(HandBus& bus, std::span<const ObjectAddress> addresses,
                                                                 std::chrono::milliseconds timeout);
Result<void, SdoError> write_objects(HandBus& bus, std::span<const std::pair<ObjectAddress, SdoValue>> writes,
                                     std::chrono::milliseconds timeout);
/// Completes every pending entry as failed.
void fail_all_pending(HandBus& bus);
/// The driver's entry point for one reply, of an entry it took out of the pending map; none: refused.
void complete_pending(SdoBatch& batch, ObjectAddress address, std::optional<SdoValue> value);
/// Driver side: takes the entry of an address out of the pending map.
std::optional<PendingEntry> take_pending(HandBus& bus, ObjectAddress address);
/// Driver side: the entries not yet carried, marked carried.
std::vector<std::pair<ObjectAddress, PendingEntry>> take_uncarried(HandBus& bus);

// ---- frames ---------------------------------------------------------------------------------

inline constexpr std::size_t kMaxHandPayload = 502;
inline constexpr std::uint8_t kProcessFrameType = 0x11;
inline constexpr std::size_t kProcessPayloadLen = 86;

/// The envelope around a payload of at most 502 bytes.
Result<std::vector<std::uint8_t>, HandFrameError> encode_hand_frame(std::uint8_t frame_type,
                                                                    std::span<const std::uint8_t> payload);
struct HandFrame {
  std::uint8_t frame_type = 0;
  std::span<const std::uint8_t> payload;  // zero padding included; a view into the input
  std::size_t frame_len = 0;              // bytes the frame took
};
/// The envelope at the start of `bytes`: Truncated (the bytes there were) or BadMagic (the
/// offending byte) when there is none.
Result<HandFrame, HandFrameError> decode_hand_frame(std::span<const std::uint8_t> bytes);

/// round(p * K), halves away from zero, saturated (NaN gives 0), negated for a mirrored joint.
std::int32_t position_to_counts(double radians, std::size_t joint) noexcept;
double counts_to_position(std::int32_t counts, std::size_t joint) noexcept;
/// The process frame payload with mode 2 (the 86 bytes).
std::array<std::uint8_t, kProcessPayloadLen> process_payload(std::span<const double, kJointCount> positions,
                                                             std::uint8_t mode = 2);
/// InvalidArgument unless all 20 targets are finite.
Result<void, HandDriverError> check_targets(std::span<const double> positions);
/// Writes the process frame (mode 2) through the transport; checks only the bus's fatal error.
Result<void, SdoError> send_process_frame(HandBus& bus, std::span<const double, kJointCount> positions);

/// "major.minor.patch" plus the suffix byte's form.
std::string render_firmware_version(std::uint32_t version);

class RealtimeController;

struct SoftLimits {
  std::array<double, kJointCount> upper{};
  std::array<double, kJointCount> lower{};
};
struct Diagnostics {
  std::array<std::int32_t, kJointCount> first{}, second{}, third{};
};

class HandSession {
 public:
  /// Drivers build the session around an open bus whose I/O threads run.
  HandSession(std::shared_ptr<HandBus> bus, bool position_filter_supported, bool effort_feedback_supported);
  ~HandSession();
  HandSession(const HandSession&) = delete;
  HandSession& operator=(const HandSession&) = delete;

  bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }
  const std::shared_ptr<HandBus>& bus() const noexcept { return bus_; }
  bool position_filter_supported() const noexcept { return position_filter_; }
  bool effort_feedback_supported() const noexcept { return effort_feedback_; }

  DriverResult<std::uint8_t> read_handedness();
  DriverResult<std::uint32_t> read_temperature();
  DriverResult<std::uint32_t> read_input_voltage();
  DriverResult<std::uint32_t> read_firmware_version();
  DriverResult<std::string> read_product_sn();
  DriverResult<std::array<double, kJointCount>> read_joint_positions();
  DriverResult<Diagnostics> read_diagnostics();
  DriverResult<SoftLimits> read_soft_limits();
  DriverResult<std::array<double, kJointCount>> read_effort_limits();
  /// Refuses a NaN or negative limit.
  DriverResult<void> write_effort_limit(double amperes);
  DriverResult<void> set_joints_enabled(bool on);
  DriverResult<void> clear_faults();
  /// Raw batches with the session's checks and conversions (the rate write uses them).
  DriverResult<std::map<ObjectAddress, SdoValue>> read(std::span<const ObjectAddress> a, std::chrono::milliseconds t);
  DriverResult<void> write(std::span<const std::pair<ObjectAddress, SdoValue>> w, std::chrono::milliseconds t);

  /// Fails with ControllerStillAlive while another holder keeps the attached controller.
  DriverResult<void> close_session();

  // The controller slot (used by the realtime controller's session side).
  std::shared_ptr<RealtimeController> controller() const;
  void set_controller(std::shared_ptr<RealtimeController> c);

 private:
  void shutdown_bus();
  std::shared_ptr<HandBus> bus_;
  std::atomic<bool> open_{true};
  bool position_filter_;
  bool effort_feedback_;
  mutable std::mutex controller_mu_;
  std::shared_ptr<RealtimeController> controller_;
};

/// The default timeout of the session's batches.
inline constexpr std::chrono::milliseconds kSdoTimeout{1000};

}  // namespace tovi_sdk::devices::tovi_hand
