#pragma once
// A recorded glove stream file played back by the simulated glove: the MCAP recording of a
// glove's raw streams as the recording engine writes it (channels "/<sn>/emf_raw_data" and
// "/<sn>/imu_raw/<part>", JSON messages), read with a small reader of our own.
//
//   auto rec = tovi_sim::read_glove_recording("session.mcap");   // or its error text
//   tovi_sim::apply_glove_replay(cfg, *rec);   // after apply_glove_script / apply_glove_emf
//
// Each recorded stream the device has is sent at its recorded rate (from the messages' source
// times); sample n carries the recording's message n as postcard, from the first message again
// after the last. Streams not in the recording keep their scripted content. The reader checks
// every length against the bytes that remain and bounds each chunk's declared size.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tovi_core/result.hpp"
#include "tovi_sim/sim_device.hpp"

namespace tovi_sim {

struct GloveRecordedStream {
  std::vector<std::vector<std::uint8_t>> payloads;  // postcard, in file order
  std::vector<std::uint64_t> source_ns;             // the messages' publish (source) times
  // Samples per second from the first to the last source time; 0 with fewer than two messages.
  double rate_hz() const;
};

struct GloveRecording {
  std::string serial;                                  // the <sn> of the replayed channels
  std::map<std::string, GloveRecordedStream> streams;  // "emf_raw_data", "imu_raw/palm", ...
};

// The glove streams of the file's first serial that has any (or of `serial` when given).
tovi_core::Result<GloveRecording, std::string> read_glove_recording(const std::filesystem::path& path,
                                                                   const std::string& serial = {});
// The same from the file's bytes.
tovi_core::Result<GloveRecording, std::string> parse_glove_recording(const std::vector<std::uint8_t>& bytes,
                                                                    const std::string& serial = {});

void apply_glove_replay(SimConfig& cfg, const GloveRecording& recording);

}  // namespace tovi_sim
