/*
 * Tracks how long a stream of timed magnitudes has stayed quiet, using the mean of a sliding
 * window, and turns algorithm data errors into text.
 */
#include "tovi_sdk/device/rest_detector.hpp"

#include <fmt/format.h>

namespace tovi_sdk::device {

double update_rest_detector(RestDetector& d, double t, double magnitude) {
  d.window.emplace_back(t, magnitude);
  while (!d.window.empty() && t - d.window.front().first > kRestWindowSeconds) d.window.pop_front();
  while (d.window.size() > kRestWindowMaxSamples) d.window.pop_front();
  // Summed in extended precision: a window of equal magnitudes has exactly that mean.
  long double sum = 0.0L;
  for (const auto& [time, m] : d.window) sum += m;
  const auto mean = static_cast<double>(sum / static_cast<long double>(d.window.size()));
  // Negated so that a NaN mean counts as movement and ends the rest.
  if (!(mean < kRestThreshold)) {
    d.resting = false;
    return 0.0;
  }
  if (d.resting) return t - d.rest_since;
  d.resting = true;
  d.rest_since = t;
  return 0.0;
}

std::string AlgorithmDataError::to_string() const {
  switch (kind) {
    case Kind::PostcardEncode: return fmt::format("postcard encode failed: {}", text);
    case Kind::GzipEncode: return fmt::format("gzip encode failed: {}", text);
    case Kind::UnexpectedActionSet: return fmt::format("unexpected calibration action set: {}", text);
    case Kind::SoftLimitExceeded: return "algorithm data event exceeds the 900 KiB soft limit";
    case Kind::BlockingTask: return fmt::format("blocking task failed: {}", text);
  }
  return {};
}

}  // namespace tovi_sdk::device
