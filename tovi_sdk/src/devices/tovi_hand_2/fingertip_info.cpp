/*
 * Reads a fingertip's sensor description and its tactile status through device parameters,
 * blocking the caller. The description arrives in pieces: each pass writes a request with finger
 * and offset, reads the chunk back and checks that it answers that request, until an empty chunk
 * ends the transfer and the joined bytes are decoded. The status needs an action first, and then
 * its state parameter is polled until it leaves the pending value.
 */
#include <thread>

#include <fmt/format.h>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/fingertip_info_chunk.hpp"
#include "tovi_core/schemas/generated/fingertip_info_req.hpp"
#include "tovi_sdk/device/typed_params.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics.hpp"

namespace tovi_sdk::devices::tovi_hand_2 {

namespace {

using tovi_core::make_err;
using Kind = Hand2Error::Kind;
using FingertipInfoReq = tovi_core::schemas::generated::fingertip_info_req::FingertipInfoReq;
using FingertipInfoChunk = tovi_core::schemas::generated::fingertip_info_chunk::FingertipInfoChunk;
namespace pc = tovi_core::codec;

// NodeOffline names the fingertip; other errors pass unchanged.
Hand2Error tactile_error(SdkError e, Finger f) {
  if (e.kind == SdkErrorKind::NodeOffline) return Hand2Error::of(Kind::TactileNodeOffline, std::string(finger_text(f)));
  return Hand2Error::from(std::move(e));
}

}  // namespace

Hand2Result<FingertipSensorInfo> hand_2_read_fingertip_info(const ToviDevice& dev, Finger finger) {
  const auto f = static_cast<std::uint8_t>(finger);
  std::uint16_t offset = 0;
  std::vector<std::uint8_t> buffer;
  for (;;) {
    const auto req = pc::to_postcard(FingertipInfoReq{f, offset});
    // The write selects what the next read returns, so the two calls must stay in this order.
    if (auto r = dev.set("fingertip.info_req", req); !r) return make_err(tactile_error(std::move(r).error(), finger));
    auto bytes = dev.get("fingertip.info_chunk");
    if (!bytes) return make_err(tactile_error(std::move(bytes).error(), finger));
    auto chunk = pc::from_postcard<FingertipInfoChunk>(*bytes);
    if (!chunk) return make_err(Hand2Error::invalid_parameter(fmt::format("decode info_chunk: {}", pc::to_string(chunk.error()))));
    // The chunk repeats the request's finger and offset. A mismatch means that it answers
    // something else, and adding it would corrupt the joined bytes.
    if (chunk->finger != f || chunk->offset != offset) {
      return make_err(Hand2Error::invalid_parameter(
          fmt::format("info_chunk echo mismatch: got {}/{}, want {}/{}", chunk->finger, chunk->offset, f, offset)));
    }
    if (chunk->chunk.empty()) break;
    // Keeps offset within 16 bits: at 65000 there is room for 535 bytes, and a chunk of 536 is
    // refused before the sum could wrap.
    if (chunk->chunk.size() > std::size_t{0xFFFF} - offset) return make_err(Hand2Error::invalid_parameter("info offset overflow"));
    buffer.insert(buffer.end(), chunk->chunk.begin(), chunk->chunk.end());
    offset = static_cast<std::uint16_t>(offset + chunk->chunk.size());
  }
  auto info = pc::from_postcard<FingertipSensorInfo>(buffer);
  if (!info) return make_err(Hand2Error::invalid_parameter(fmt::format("decode SensorInfo: {}", pc::to_string(info.error()))));
  return std::move(info).value();
}

Hand2Result<FingertipStatus> hand_2_query_fingertip_status(const ToviDevice& dev, Finger finger) {
  const std::string base(finger_text(finger));
  if (auto r = device::execute_action(dev, base + "/tactile/tactile_query_status"); !r) {
    return make_err(tactile_error(std::move(r).error(), finger));
  }
  std::optional<std::uint8_t> state;
  for (std::size_t i = 0; i < kTactilePendingReads; ++i) {
    // No pause before the first read, so a quick answer costs no delay; N reads hold N - 1 pauses.
    if (i) std::this_thread::sleep_for(kTactilePendingPause);
    auto r = device::device_param_get_typed<std::uint8_t>(dev, base + "/tactile/tactile_state");
    if (!r) return make_err(tactile_error(std::move(r).error(), finger));
    // 255 stands for a query still under way. Any other value ends the polling and is judged after
    // the loop.
    if (*r != 255) {
      state = *r;
      break;
    }
  }
  if (!state) return make_err(Hand2Error::of(Kind::TactileStatusTimeout));
  if (*state >= 2) return make_err(Hand2Error::of(Kind::TactileStatusInvalid));
  // The type is read only after the state has settled to 0 or 1; it has the same two valid values.
  auto type = device::device_param_get_typed<std::uint8_t>(dev, base + "/tactile/tactile_type");
  if (!type) return make_err(tactile_error(std::move(type).error(), finger));
  if (*type >= 2) return make_err(Hand2Error::of(Kind::TactileStatusInvalid));
  return FingertipStatus{*state, *type};
}

}  // namespace tovi_sdk::devices::tovi_hand_2
