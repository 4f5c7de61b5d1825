#pragma once
// How long a stream of angular-rate magnitudes has stayed still: the mean over the last 0.25 s
// must stay below 0.2.
//
//   RestDetector d;
//   double still_for = update_rest_detector(d, t_seconds, gyro_norm);   // 0 while moving
//
// The window keeps at most kRestWindowMaxSamples pairs, so a device clock that stops advancing
// cannot grow it without end.

#include <cstddef>
#include <deque>
#include <string>
#include <utility>

namespace tovi_sdk::device {

inline constexpr double kRestWindowSeconds = 0.25;
inline constexpr double kRestThreshold = 0.2;
inline constexpr std::size_t kRestWindowMaxSamples = 1024;

struct RestDetector {
  bool resting = false;
  double rest_since = 0.0;
  std::deque<std::pair<double, double>> window;  // (time s, magnitude), oldest first
};

double update_rest_detector(RestDetector& d, double t, double magnitude);

/// The error of encoding a hand calibration's algorithm-data telemetry event.
struct AlgorithmDataError {
  enum class Kind : unsigned char { PostcardEncode = 0, GzipEncode = 1, UnexpectedActionSet = 2, SoftLimitExceeded = 3, BlockingTask = 4 };
  Kind kind = Kind::SoftLimitExceeded;
  std::string text;  // the field's display text; empty for SoftLimitExceeded
  std::string to_string() const;
  friend bool operator==(const AlgorithmDataError&, const AlgorithmDataError&) = default;
};

}  // namespace tovi_sdk::device
