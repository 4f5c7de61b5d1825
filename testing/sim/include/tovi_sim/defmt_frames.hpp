#pragma once
// Device log records as the simulated devices send them: version-1 text frames and defmt records
// encoded against the fixture firmware ELF (fixtures/defmt_fixture.s, built by CMake into
// defmt_fixture_elf(false) for raw framing and defmt_fixture_elf(true) for rzCOBS). The encoders
// here are the simulator's own, never the library's.
//
//   auto rec = tovi_sim::defmt::record(kBatteryLow, 1500000, tovi_sim::defmt::u8(17));
//   sim.emit_stream(id, tovi_sim::defmt_log_sample(42, rec), 0);            // "battery low: 17%"
//   sim.emit_stream(id, tovi_sim::text_log_sample(7, 2, "a", "b"), 0);       // "[a] b" at Info

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

using Bytes = std::vector<std::uint8_t>;

// [1][u64 ts][u16 n][postcard LogEntry {level, a, b}] (level 0 Trace .. 4 Error).
Bytes text_log_sample(std::uint64_t ts, std::uint8_t level, const std::string& a, const std::string& b);
// A text frame with the length field `n_field` and `payload` as it is (malformed frames).
Bytes text_log_sample_raw(std::uint64_t ts, std::uint16_t n_field, std::span<const std::uint8_t> payload);
// [u64 ts][u16 n][payload].
Bytes defmt_log_sample(std::uint64_t ts, std::span<const std::uint8_t> payload);

// The built fixture ELF.
std::filesystem::path defmt_fixture_elf(bool rzcobs);

namespace defmt {

// String indexes of the fixture (timestamp "{=u64:us}").
enum : std::uint16_t {
  kTimestamp = 0,
  kBootComplete = 1,   // info  "boot complete"
  kBatteryLow = 2,     // warn  "battery low: {=u8}%"
  kMotorFault = 3,     // error "motor {=u8} fault {=u16:#x}"
  kImu = 4,            // debug "imu {=f32} {=i32} {=bool}"
  kName = 5,           // info  "name={=str} id={=istr}"
  kGloveStr = 6,       // str   "glove"
  kStateEnum = 7,      // derived "Idle|Running({=u32})"
  kState = 8,          // info  "state {}"
  kSamples = 9,        // info  "samples {=[u8]:x}"
  kList = 10,          // trace "list {=[?]}"
  kPoint = 11,         // fmt   "P({=i16})"
  kHello = 12,         // println "hello"
  kBits = 13,          // info  "bits {0=0..4} {0=4..8}"
  kPayload48 = 14,     // info  "payload {=[u8; 48]:x}"
};

Bytes u8(std::uint8_t v);
Bytes u16(std::uint16_t v);
Bytes u32(std::uint32_t v);
Bytes i32(std::int32_t v);
Bytes f32(float v);
Bytes boolean(bool v);
Bytes str(const std::string& s);  // u32 length, bytes
Bytes index(std::uint16_t i);
Bytes cat(std::initializer_list<Bytes> parts);

// u16 index, the u64 timestamp, the arguments.
Bytes record(std::uint16_t index, std::uint64_t timestamp_us, const Bytes& args = {});
// rzCOBS of one record followed by its 0x00 separator.
Bytes rzcobs_frame(std::span<const std::uint8_t> record);

}  // namespace defmt

// Adds "log" (SUB) and, when `log_format` is given, "log_format" (GET, that value) to the root
// node of a configured device (after apply_hub_profile, or on a device of its own). Ids 0x70, 0x71.
void add_device_log_resources(SimConfig& cfg, std::optional<Bytes> log_format);
inline constexpr std::uint16_t kLogResourceId = 0x70;
inline constexpr std::uint16_t kLogFormatResourceId = 0x71;

}  // namespace tovi_sim
