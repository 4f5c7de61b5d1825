// The second-generation hand's stream and chunk decoding on arbitrary bytes: the realtime
// handler with both outputs subscribed (frames it emits must decode again, and its fault log
// state stays per joint), and the fingertip information chunk and description decoders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/rt/broadcast.hpp"
#include "tovi_core/schemas/generated/fingertip_info_chunk.hpp"
#include "tovi_core/schemas/generated/fingertip_sensor_info.hpp"
#include "tovi_core/schemas/generated/joint_diagnostics_frame.hpp"
#include "tovi_core/schemas/generated/joint_state_frame.hpp"
#include "tovi_sdk/devices/tovi_hand_2/realtime.hpp"

namespace {
namespace h2 = tovi_sdk::devices::tovi_hand_2;
namespace sh = tovi_sdk::subscription_hub;
namespace gen = tovi_core::schemas::generated;
namespace pc = tovi_core::codec;

template <class T>
void drain(sh::SampleReceiver& rx) {
  for (;;) {
    auto r = rx.try_recv();
    if (!r.ok()) return;
    if (!pc::from_postcard<T>(**r)) std::abort();  // what the handler sends decodes again
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  static h2::RealtimeHandler handler("fuzz", "FUZZ-SN");
  static sh::FanoutMap outputs;
  static sh::SampleReceiver states_rx, diag_rx;
  if (outputs.empty()) {
    auto [ts, tr] = tovi_core::rt::broadcast::channel<sh::RawSample>(4);
    auto [ds, dr] = tovi_core::rt::broadcast::channel<sh::RawSample>(4);
    outputs.insert_or_assign("joint_states", sh::FanoutChild{std::move(ts), sh::new_closed_flag()});
    outputs.insert_or_assign("joint_diagnostics", sh::FanoutChild{std::move(ds), sh::new_closed_flag()});
    states_rx = std::move(tr);
    diag_rx = std::move(dr);
  }
  h2::process_realtime_frame(handler, bytes, outputs);
  drain<gen::joint_state_frame::JointStateFrame>(states_rx);
  drain<gen::joint_diagnostics_frame::JointDiagnosticsFrame>(diag_rx);

  if (auto c = pc::from_postcard<gen::fingertip_info_chunk::FingertipInfoChunk>(bytes); c && c->chunk.size() > size) {
    std::abort();
  }
  if (auto i = pc::from_postcard<gen::fingertip_sensor_info::FingertipSensorInfo>(bytes);
      i && i->model.size() + i->format.size() > size) {
    std::abort();
  }
  return 0;
}
