/*
 * Joins the chunks of a fingertip sensor stream into whole JPEG images and publishes each one as a
 * postcard FingertipImage. A task per finger feeds samples to a FingertipImageAssembler, which
 * keeps the unfinished image and the last sequence number between calls. An image starts at a
 * chunk that begins with FF D8 and ends at the first FF D9; lost chunks, or too many bytes, throw
 * the partial image away. The topics exist once bind_fingertip_image_topics has run.
 */
#include "tovi_sdk/devices/tovi_hand_2/fingertip_image.hpp"

#include <algorithm>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/schemas/generated/fingertip_sensor_data.hpp"
#include "tovi_sdk/subscription_hub/registry.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

namespace {

namespace sh = subscription_hub;
using FingertipSensorData = tovi_core::schemas::generated::fingertip_sensor_data::FingertipSensorData;

// The caller makes sure that at + 1 lies inside b. Bytes 01 40 give 0x0140, or 320.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// C4, C8 and CC lie in the range of the JPEG frame markers but do not start a frame, so reading a
// size from them would give nonsense.
bool is_sof(std::uint8_t m) noexcept { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

tovi_core::rt::Task<void> run(std::string finger, sh::SampleReceiver in, sh::SampleSender out) {
  FingertipImageAssembler a(finger);
  for (;;) {
    auto r = co_await in.recv();
    if (!r) {
      if (!r.error().is_lagged()) co_return;
      a.lagged(r.error().lagged);
      continue;
    }
    if (!*r) continue;
    auto img = a.push(**r);
    if (!img) continue;
    std::vector<std::uint8_t> bytes;
    try {
      tovi_core::codec::postcard::encode(tovi_core::codec::type_desc<FingertipImage>(), &*img, bytes);
    } catch (const std::exception& e) {
      TOVI_LOG_WARN(kFingertipImageTarget, "fingertip/{}/image: serialize failed: {}", finger, e.what());
      continue;
    }
    // A sample that cannot be sent ends the task, as no receiver is left to work for.
    if (!out.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)))) co_return;
  }
}

sh::VirtualTopicSpawnFn start_for(std::string finger) {
  return [finger](sh::SampleReceiver in, std::shared_ptr<params::SdkParamStore>, sh::DepParams,
                  const tovi_core::rt::Handle& runtime) -> SdkResult<sh::SampleReceiver> {
    auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(16);
    runtime.spawn(run(finger, std::move(in), std::move(tx))).detach();
    return std::move(rx);
  };
}

}  // namespace

// Returns width, then height, although the frame header stores height first. The start marker is
// skipped unchecked, and {0, 0} means that no usable frame header was found.
std::pair<std::uint16_t, std::uint16_t> jpeg_size(std::span<const std::uint8_t> img) noexcept {
  std::size_t pos = 2;
  // Ten bytes keep the reads below, up to pos + 8, inside the image.
  while (pos + 10 <= img.size()) {
    if (img[pos] != 0xFF) break;
    const std::uint8_t m = img[pos + 1];
    // These two markers have no length field, so the walk steps over the marker alone.
    if (m == 0xD8 || m == 0xD9) {
      pos += 2;
      continue;
    }
    const std::size_t len = be16(img, pos + 2);
    if (len < 2) break;
    if (is_sof(m)) {
      if (len < 7 || pos + 2 + len > img.size()) break;
      return {be16(img, pos + 7), be16(img, pos + 5)};
    }
    // The length counts its own two bytes but not the marker: at pos 2 with len 16, the next
    // marker is at 20.
    pos += 2 + len;
  }
  return {0, 0};
}

void FingertipImageAssembler::lagged(std::uint64_t n) {
  TOVI_LOG_WARN(kFingertipImageTarget, "fingertip/{}/image: lagged {} chunks, dropping partial image", finger_, n);
  buffer_.clear();
  // Without a last number the next chunk is accepted as it comes, so the same loss is not reported
  // again as a gap.
  last_seq_.reset();
}

std::optional<FingertipImage> FingertipImageAssembler::push(std::span<const std::uint8_t> payload) {
  FingertipSensorData s;
  if (auto r = tovi_core::codec::postcard::decode(tovi_core::codec::type_desc<FingertipSensorData>(), payload, &s); !r) {
    TOVI_LOG_WARN(kFingertipImageTarget, "fingertip/{}/image: deserialize FingertipSensorData failed: {}", finger_,
                  tovi_core::codec::to_string(r.error()));
    return std::nullopt;
  }
  // The cast keeps the sum in 32 bits, so 0 is the proper successor of 0xFFFFFFFF.
  if (last_seq_ && s.header.seq != static_cast<std::uint32_t>(*last_seq_ + 1)) {
    TOVI_LOG_WARN(kFingertipImageTarget, "fingertip/{}/image: source seq gap, dropping partial image", finger_);
    buffer_.clear();
  }
  last_seq_ = s.header.seq;
  const auto& d = s.data;
  if (d.empty()) return std::nullopt;
  // A start marker drops whatever was unfinished. Other chunks count only while an image is open,
  // so after a loss the rest of that image is ignored.
  if (d.size() >= 2 && d[0] == 0xFF && d[1] == 0xD8) {
    buffer_.clear();
  } else if (buffer_.empty()) {
    return std::nullopt;
  }
  const std::size_t old_end = buffer_.size();
  if (old_end + d.size() > kFingertipImageMax) {
    buffer_.clear();
    return std::nullopt;
  }
  buffer_.insert(buffer_.end(), d.begin(), d.end());
  // The end marker can be split between chunks. With 100 old bytes the scan starts at 99, so an FF
  // there and a D9 at 100 are found; earlier bytes were searched before.
  const std::size_t from = old_end > 0 ? old_end - 1 : 0;
  std::size_t end = 0;
  for (std::size_t i = from; i + 1 < buffer_.size(); ++i) {
    if (buffer_[i] == 0xFF && buffer_[i + 1] == 0xD9) {
      end = i + 2;
      break;
    }
  }
  if (end == 0) return std::nullopt;
  FingertipImage img;
  img.data.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(end));
  buffer_.clear();
  std::tie(img.width, img.height) = jpeg_size(img.data);
  img.header = std::move(s.header);
  // The header comes from the chunk that completed the image, but its number is replaced by a
  // count of finished images.
  img.header.seq = counter_++;
  img.format = "jpeg";
  return img;
}

void bind_fingertip_image_topics() {
  for (std::string_view f : {"thumb", "index", "middle", "ring", "pinky"}) {
    const std::string finger(f);
    (void)sh::bind_spawn_fn(sh::kKindHand2, "fingertip/" + finger + "/image", start_for(finger));
  }
}

}  // namespace tovi_sdk::devices::tovi_hand_2
