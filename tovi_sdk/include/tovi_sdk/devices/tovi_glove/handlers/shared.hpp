#pragma once
// What every glove task shares: the hand side read from dep_params, the tactile length gate,
// and the task frame (receive, lag, close, publish).
//
//   auto [frame, side] = hand_side_from_dep_params(dep(deps, "hand_side"));   // never fails
//   runtime.spawn(run_frame(std::move(in), std::move(out), serial, kTexts, step)).detach();
//
// The frame: a sample goes to `step`, which returns the encoded output (none: skipped); a
// lag of n is recorded under the task's label (when it has one) and logged as a WARN; a
// closed input ends the task (after the task's DEBUG line, when it has one); a publish that
// finds no receiver ends the task silently.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_side.hpp"
#include "tovi_sdk/subscription_hub/stream_stats.hpp"
#include "tovi_sdk/subscription_hub/types.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace sh = subscription_hub;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kSharedTarget = "tovi_sdk::devices::tovi_glove::handlers::shared";

/// The entry `name` of dep_params, none when absent.
std::optional<std::span<const std::uint8_t>> dep(const sh::DepParams& deps, std::string_view name);

/// The raw reading of a `hand_side` entry, for tasks with fallback texts of their own.
struct HandSideReading {
  enum class Kind : std::uint8_t { Absent, Undecodable, Text };
  Kind kind = Kind::Absent;
  std::string text;  // the decoded text, or the decoder's error
};
HandSideReading read_hand_side(std::optional<std::span<const std::uint8_t>> value);

struct HandSideFrame {
  std::string frame;  // the EMF transmitter frame of the hand
  HandSide side = HandSide::Left;
};
/// "left" -> ("l_hand_emf_tx", Left), "right" -> ("r_hand_emf_tx", Right); anything else,
/// absent or undecodable -> ("hand_emf_tx", Left) after a WARN.
HandSideFrame hand_side_from_dep_params(std::optional<std::span<const std::uint8_t>> value);

/// Verdict 0: the expected 744 taxels; 1: the legacy 768; else corrupt. True only for 0; an
/// ERROR is logged when the serial's verdict differs from its last one.
inline constexpr std::uint64_t kTactileTaxels = 744;
bool tactile_length_gate(std::string_view topic, std::uint16_t schema_id, std::uint8_t verdict,
                         std::uint64_t actual_len, const std::string& serial);
/// Records `verdict` as the serial's last tactile length verdict (the map the gate keeps);
/// true when it differs from the one before (a serial seen for the first time differs).
bool record_tactile_length_verdict(const std::string& serial, std::uint8_t verdict);

/// The fixed texts of one task's frame. `lagged` has one {} (the count).
struct FrameTexts {
  std::string_view target;
  std::string_view lagged;
  std::optional<std::string_view> lag_label;  // record_stream_lag label, none: not recorded
  std::optional<std::string_view> closed;     // DEBUG line on a closed input, none: silent
};

/// Logs `text` (a runtime format with the arguments) at `level` when enabled.
template <class... A>
void log_text(tovi_core::log::LogLevel level, std::string_view target, std::string_view text, A&&... args) {
  if (!tovi_core::log::enabled(level, target)) return;
  try {
    tovi_core::log::write(level, target, fmt::format(fmt::runtime(text), std::forward<A>(args)...));
  } catch (...) {
  }
}

/// Decodes a postcard sample; a failure logs `warn` (one {}: the decoder's error) and gives none.
template <class T>
std::optional<T> decode_sample(const sh::RawSample& s, std::string_view target, std::string_view warn) {
  static const Bytes empty;
  const Bytes& b = s ? *s : empty;
  auto r = tovi_core::codec::from_postcard<T>(b);
  if (!r) {
    log_text(tovi_core::log::LogLevel::Warn, target, warn, tovi_core::codec::to_string(r.error()));
    return std::nullopt;
  }
  return std::move(r).value();
}

/// Encodes an output; a failure logs `warn` (one {}: the error) and gives none.
template <class T>
std::optional<sh::RawSample> encode_sample(const T& msg, std::string_view target, std::string_view warn) {
  try {
    return std::make_shared<const Bytes>(tovi_core::codec::to_postcard(msg));
  } catch (const std::exception& e) {
    log_text(tovi_core::log::LogLevel::Warn, target, warn, e.what());
    return std::nullopt;
  }
}

/// The lag step of the frame.
void note_lag(const std::string& serial, const FrameTexts& t, std::uint64_t n);

/// The frame over `in`: `step(sample)` returns the output to publish, or none to skip it.
template <class Step>
tovi_core::rt::Task<void> run_frame(sh::SampleReceiver in, sh::SampleSender out, std::string serial, FrameTexts t,
                                    Step step) {
  for (;;) {
    auto r = co_await in.recv();
    if (!r) {
      if (r.error().is_lagged()) {
        note_lag(serial, t, r.error().lagged);
        continue;
      }
      if (t.closed) log_text(tovi_core::log::LogLevel::Debug, t.target, *t.closed);
      co_return;
    }
    std::optional<sh::RawSample> o = step(*r);
    if (!o) continue;
    if (!out.send(std::move(*o))) co_return;
  }
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
