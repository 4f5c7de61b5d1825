// Assembling fingertip JPEG images from sensor-data samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/fingertip_sensor_data.hpp"
#include "tovi_sdk/devices/tovi_hand_2/fingertip_image.hpp"

namespace {

namespace h2 = tovi_sdk::devices::tovi_hand_2;
using Bytes = std::vector<std::uint8_t>;
using tovi_core::schemas::generated::fingertip_sensor_data::FingertipSensorData;

// push() takes encoded samples, so the image bytes are wrapped in a message first. The sequence
// number is what the assembler uses to notice gaps.
Bytes sample(std::uint32_t seq, Bytes data) {
  FingertipSensorData s;
  s.header.seq = seq;
  s.header.frame_id = "tip";
  s.data = std::move(data);
  return tovi_core::codec::to_postcard(s);
}

// A JPEG: SOI, an APP0 segment, a baseline SOF0 of the given size, filler, EOI.
Bytes jpeg(std::uint16_t w, std::uint16_t h, std::size_t filler = 20) {
  // Segment lengths count their own two bytes: 4 for two bytes of content, 11 for the frame
  // header. Height comes before width, high byte first, so 320 is 0x01 0x40. These 21 bytes
  // precede the filler.
  Bytes b{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x11, 0x22,
          0xFF, 0xC0, 0x00, 0x0B, 0x08, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
          static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), 0x01, 0x01, 0x11, 0x00};
  // The filler contains no 0xFF, so no marker can appear by chance before the end marker.
  b.insert(b.end(), filler, 0x55);
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

// Takes the bytes from `from` up to but not including `to`.
Bytes part(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

TEST(FingertipImage, AnEndMarkerSplitAcrossSamplesIsFoundWithItsFrameSize) {
  const Bytes img = jpeg(320, 240);
  const std::size_t ff = img.size() - 2;  // FF in one sample, D9 in the next
  h2::FingertipImageAssembler a("index");
  EXPECT_FALSE(a.push(sample(7, part(img, 0, 10))));
  // Ends with the 0xFF of the end marker. The assembler has to remember it across samples, as
  // neither sample holds the whole marker.
  EXPECT_FALSE(a.push(sample(8, part(img, 10, ff + 1))));
  auto out = a.push(sample(9, part(img, ff + 1, img.size())));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, img);
  EXPECT_EQ(out->width, 320);
  EXPECT_EQ(out->height, 240);
  EXPECT_EQ(out->format, "jpeg");
  // Images are counted on their own from 0; the samples' numbers 7 to 9 are not passed on.
  EXPECT_EQ(out->header.seq, 0u);
  EXPECT_EQ(out->header.frame_id, "tip");
  EXPECT_EQ(a.buffered(), 0u);
  // A whole image in a single sample, which also shows that the assembler is ready again after the
  // first one.
  auto next = a.push(sample(10, jpeg(8, 4)));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->header.seq, 1u);
}

TEST(FingertipImage, PartialImagesAreDroppedOnRestartGapOverflowAndLag) {
  const Bytes img = jpeg(16, 16);
  struct Step {
    std::uint32_t seq;
    Bytes data;
    bool image;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // Bytes still held after the last step. It tells a dropped partial image (0) from one that is
    // kept (12).
    std::size_t buffered_after;
  };
  const Case cases[] = {
      {"continuation without a start", {{1, part(img, 10, img.size()), false}}, 0},
      {"a new start discards the partial image",
       {{1, part(img, 0, 12), false}, {2, part(img, 0, 12), false}, {3, part(img, 12, img.size()), true}}, 0},
      {"a sequence gap drops it", {{1, part(img, 0, 12), false}, {5, part(img, 12, img.size()), false}}, 0},
      {"7000 bytes are dropped", {{1, jpeg(1, 1, 7000), false}}, 0},
      {"an empty sample changes nothing", {{1, part(img, 0, 12), false}, {2, {}, false}}, 12},
  };
  for (const auto& c : cases) {
    // A new assembler for each case, so no sequence number or leftover carries over.
    h2::FingertipImageAssembler a("thumb");
    for (const auto& s : c.steps) EXPECT_EQ(static_cast<bool>(a.push(sample(s.seq, s.data))), s.image) << c.what;
    EXPECT_EQ(a.buffered(), c.buffered_after) << c.what;
  }
  h2::FingertipImageAssembler garbage("middle");
  EXPECT_FALSE(garbage.push(sample(1, part(img, 0, 12))));
  EXPECT_FALSE(garbage.push(Bytes{0xFF, 0xFF, 0xFF}));  // not a sample: skipped, the partial image kept
  EXPECT_EQ(garbage.buffered(), 12u);
  // The undecodable bytes did not count as a sample, so 2 still follows 1 without a gap.
  EXPECT_TRUE(garbage.push(sample(2, part(img, 12, img.size()))));

  h2::FingertipImageAssembler lag("ring");
  EXPECT_FALSE(lag.push(sample(1, part(img, 0, 12))));
  lag.lagged(3);
  EXPECT_EQ(lag.buffered(), 0u);
  EXPECT_FALSE(lag.push(sample(9, part(img, 12, img.size()))));  // no gap after a lag, but no start either
}

TEST(FingertipImage, FrameSizeWalkStopsOnBadSegments) {
  EXPECT_EQ(h2::jpeg_size(jpeg(640, 480)), (std::pair<std::uint16_t, std::uint16_t>{640, 480}));
  Bytes no_sof{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10};
  // The segment claims 16 bytes, so the walk lands on a zero where a marker should begin and gives
  // up with size 0.
  no_sof.resize(40, 0);
  EXPECT_EQ(h2::jpeg_size(no_sof), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
  Bytes short_len = jpeg(5, 5);
  // A length below 2 cannot cover its own field, and following it would not lead to the next
  // segment.
  short_len[5] = 0x01;  // APP0 length 1
  EXPECT_EQ(h2::jpeg_size(short_len), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
  Bytes dht = jpeg(5, 5);
  // 0xC4 lies among the frame header codes but announces Huffman tables, so its content must not
  // be read as a size.
  dht[9] = 0xC4;  // not a frame header
  EXPECT_EQ(h2::jpeg_size(dht).first, 0);
  // The end marker follows the start at once, so there is no frame header to find.
  EXPECT_EQ(h2::jpeg_size(Bytes{0xFF, 0xD8, 0xFF, 0xD9}), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
}

}  // namespace
