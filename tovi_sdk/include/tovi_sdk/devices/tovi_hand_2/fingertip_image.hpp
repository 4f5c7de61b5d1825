#pragma once
// JPEG images of a fingertip camera assembled from the samples of "fingertip/<finger>/data".
//
//   FingertipImageAssembler a("index");
//   if (auto img = a.push(payload)) publish(*img);   // a complete FF D8 .. FF D9 stream
//
// A sample starting with FF D8 starts a new image; other samples continue the one buffered
// (and are dropped without one). A source sequence gap or a lag drops the partial image; so
// does growing past kFingertipImageMax bytes. An end marker split across two samples is found,
// and no byte is searched twice except the last one of the earlier buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovi_core/schemas/generated/fingertip_image.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

using FingertipImage = tovi_core::schemas::generated::fingertip_image::FingertipImage;
inline constexpr std::size_t kFingertipImageMax = 6912;
inline constexpr const char* kFingertipImageTarget = "tovi_sdk::devices::tovi_hand_2::handlers::fingertip_image";

/// (width, height) from the first start-of-frame segment; (0, 0) without one.
std::pair<std::uint16_t, std::uint16_t> jpeg_size(std::span<const std::uint8_t> image) noexcept;

class FingertipImageAssembler {
 public:
  explicit FingertipImageAssembler(std::string finger) : finger_(std::move(finger)) {}
  /// One postcard FingertipSensorData sample; the image it completes, if any.
  std::optional<FingertipImage> push(std::span<const std::uint8_t> payload);
  /// The input skipped `n` samples: the partial image is dropped.
  void lagged(std::uint64_t n);
  std::size_t buffered() const noexcept { return buffer_.size(); }
  std::uint32_t images() const noexcept { return counter_; }

 private:
  std::string finger_;
  std::vector<std::uint8_t> buffer_;
  std::optional<std::uint32_t> last_seq_;
  std::uint32_t counter_ = 0;
};

/// Binds the hand's fingertip image topics to their start functions.
void bind_fingertip_image_topics();

}  // namespace tovi_sdk::devices::tovi_hand_2
