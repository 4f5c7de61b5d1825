#pragma once
// A device's flash log for the simulated devices: the log entries the device stores, served over
// the record-window resources ("log.record_state", "log.read_record_window") or the chunk
// resources ("flash_log/head", "flash_log/chunk_req", "flash_log/chunk"), with knobs for the
// faults a real device shows. Records and replies are built here byte by byte, not with the
// library's codecs.
//
//   tovi_sim::FlashLogOptions o;  o.protocol = tovi_sim::FlashLogProtocol::Chunk;
//   o.entries = 60;  o.invalidated = 2;             // two snapshots overwritten mid-download
//   auto log = tovi_sim::add_flash_log(cfg, o);     // on the root node of a profile's config
//
// Entry i of snapshot s is level i % 5, target "fw::task<i % 3>", message "entry <i> of
// snapshot <s>"; a snapshot id starts at 7 and grows with each invalidation.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

enum class FlashLogProtocol : std::uint8_t { RecordWindow, Chunk, StateOnly, WindowOnly };

struct FlashLogOptions {
  FlashLogProtocol protocol = FlashLogProtocol::RecordWindow;
  std::size_t entries = 3;
  int invalidated = 0;    // snapshots overwritten after the first reply with data
  int pending = 0;        // each window request answers pending this many times first
  int echo_mismatch = 0;  // each request is first answered this many times for another offset
  bool chunk_echo = true;
  std::optional<std::uint32_t> head_byte_count;              // a head that claims this many bytes
  std::size_t chunk_surplus = 0;                             // data bytes a chunk carries beyond the request
  std::optional<std::vector<std::uint8_t>> chunk_reply;      // the value of every chunk read
  std::optional<std::vector<std::uint8_t>> extra_record;     // a raw record (ts, n, payload) after entry 0
};

/// One stored record: ts u64, n u16 (little-endian), payload.
std::vector<std::uint8_t> flash_log_record(std::uint64_t ts, std::span<const std::uint8_t> payload);
/// A postcard log entry: level varint, then two strings.
std::vector<std::uint8_t> log_entry_payload(std::uint8_t level, const std::string& target, const std::string& message);

class FlashLog {
 public:
  explicit FlashLog(FlashLogOptions o) : opt_(std::move(o)) {}
  /// The snapshot id the device serves now.
  std::uint32_t sid() const;
  /// Requests written to the window or chunk request resource.
  std::size_t requests() const;
  std::vector<std::uint8_t> snapshot() const;  // the records of the current snapshot

 private:
  friend std::shared_ptr<FlashLog> add_flash_log(SimConfig&, FlashLogOptions);
  std::optional<SimReply> on_state(const SimRequest& r);
  std::optional<SimReply> on_window(const SimRequest& r);
  std::optional<SimReply> on_head(const SimRequest& r);
  std::optional<SimReply> on_chunk_req(const SimRequest& r);
  std::optional<SimReply> on_chunk(const SimRequest& r);
  // The records of the current snapshot, built once per snapshot (a 16 MiB log is served in
  // thousands of chunks).
  const std::vector<std::uint8_t>& records_locked() const;

  FlashLogOptions opt_;
  mutable std::mutex mu_;
  std::uint32_t sid_ = 7;
  int invalidated_left_ = 0;
  std::size_t requests_ = 0;
  // The request being answered.
  std::uint32_t req_sid_ = 0, req_offset_ = 0;
  std::uint16_t req_len_ = 0;
  int pending_left_ = 0, mismatch_left_ = 0;
  mutable std::optional<std::uint32_t> built_sid_;
  mutable std::vector<std::uint8_t> built_;
};

/// Adds the protocol's resources to the root node of `cfg` and serves them.
std::shared_ptr<FlashLog> add_flash_log(SimConfig& cfg, FlashLogOptions o);

}  // namespace tovi_sim
