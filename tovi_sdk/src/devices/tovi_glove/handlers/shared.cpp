/*
 * Gives the glove handlers their common pieces: lookup of a start parameter, decoding of the hand
 * side, a record of tactile length verdicts and lag reporting. A hand side goes from dep to
 * read_hand_side, which keeps absent, undecodable and text apart so that a caller can pick its own
 * fallback and warning. The verdict record is one process-wide map keyed by serial, so handlers
 * that pass the same serial share it, and a rejection logged by one silences the repeat in
 * another.
 */
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"

#include <map>
#include <mutex>

namespace tovi_sdk::devices::tovi_glove::handlers {

using tovi_core::log::LogLevel;

std::optional<std::span<const std::uint8_t>> dep(const sh::DepParams& deps, std::string_view name) {
  auto it = deps.find(std::string(name));
  if (it == deps.end()) return std::nullopt;
  // The span views the bytes held in deps, so it must not be used after that map or entry is gone.
  return std::span<const std::uint8_t>(it->second);
}

HandSideReading read_hand_side(std::optional<std::span<const std::uint8_t>> value) {
  if (!value) return {HandSideReading::Kind::Absent, {}};
  auto r = tovi_core::codec::from_postcard<std::string>(*value);
  if (!r) return {HandSideReading::Kind::Undecodable, std::string(tovi_core::codec::to_string(r.error()))};
  return {HandSideReading::Kind::Text, std::move(r).value()};
}

HandSideFrame hand_side_from_dep_params(std::optional<std::span<const std::uint8_t>> value) {
  auto h = read_hand_side(value);
  switch (h.kind) {
    case HandSideReading::Kind::Absent:
      TOVI_LOG_WARN(kSharedTarget, "hand_side not available in dep_params, defaulting to Left / \"hand_emf_tx\"");
      break;
    case HandSideReading::Kind::Undecodable:
      TOVI_LOG_WARN(kSharedTarget, "Failed to deserialize hand_side: {}, defaulting to Left / \"hand_emf_tx\"", h.text);
      break;
    case HandSideReading::Kind::Text:
      if (h.text == "left") return {"l_hand_emf_tx", HandSide::Left};
      if (h.text == "right") return {"r_hand_emf_tx", HandSide::Right};
      TOVI_LOG_WARN(kSharedTarget, "Unknown hand_side value \"{}\", defaulting to Left / \"hand_emf_tx\"",
                    h.text);
      break;
  }
  // The fallback has the same side as an explicit "left" but another name: "left" gives
  // l_hand_emf_tx, this gives the unprefixed one.
  return {"hand_emf_tx", HandSide::Left};
}

bool record_tactile_length_verdict(const std::string& serial, std::uint8_t verdict) {
  // Mutex and map are never destroyed, so a task still running while the process exits can use
  // them.
  static auto* mu = new std::mutex;
  static auto* verdicts = new std::map<std::string, std::uint8_t>;
  std::lock_guard lk(*mu);
  // The first verdict for a serial counts as a change, even 0. The sequence 1, 1, 0, 1 returns
  // true, false, true, true.
  auto [it, fresh] = verdicts->try_emplace(serial, verdict);
  if (fresh) return true;
  const bool differs = it->second != verdict;
  it->second = verdict;
  return differs;
}

bool tactile_length_gate(std::string_view topic, std::uint16_t schema_id, std::uint8_t verdict,
                         std::uint64_t actual_len, const std::string& serial) {
  // Recorded before the early returns: an accepted frame stores 0, which makes the next bad one
  // log again.
  const bool differs = record_tactile_length_verdict(serial, verdict);
  if (verdict == 0) return true;
  if (!differs) return false;
  if (verdict == 1) {
    TOVI_LOG_ERROR(kSharedTarget,
                   "tactile_len_mismatch: legacy 768 firmware/recording detected; expected {} (24x31). sn={} topic={} "
                   "schema_id={:#06x} actual={} \u2014 rejecting (not derived/rendered/recorded as new contract)",
                   kTactileTaxels, serial, topic, schema_id, actual_len);
  } else {
    TOVI_LOG_ERROR(kSharedTarget,
                   "tactile_len_mismatch: corrupt/unsupported tactile length. sn={} topic={} schema_id={:#06x} "
                   "actual={} expected={} \u2014 rejecting",
                   serial, topic, schema_id, actual_len, kTactileTaxels);
  }
  return false;
}

void note_lag(const std::string& serial, const FrameTexts& t, std::uint64_t n) {
  if (t.lag_label) sh::record_stream_lag(serial, std::string(*t.lag_label), n);
  log_text(LogLevel::Warn, t.target, t.lagged, n);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
