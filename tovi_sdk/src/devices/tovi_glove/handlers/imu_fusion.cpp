// imu_data/<part>: each raw IMU sample with the orientation of a complementary filter.
#include "tovi_sdk/algorithms/imu_fusion.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace {
using algorithms::imu_fusion::ImuComplementaryFilter;
using algorithms::imu_fusion::ImuData;
constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::handlers::imu_fusion";
constexpr FrameTexts kTexts{kTarget, "imu_data handler: lagged {} messages", "imu_data", "imu_data handler: source closed"};
}  // namespace

// Starts one task with its own filter per call, so the parts do not mix their orientations. The
// dependency parameters play no part.
StartResult spawn_imu_data_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                   const tovi_core::rt::Handle& runtime) {
  (void)deps;
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kStreamCapacity);
  // The lambda owns the filter and is mutable because each sample updates it; samples must
  // therefore pass through one at a time and in order.
  auto step = [filter = ImuComplementaryFilter(0.98)](const sh::RawSample& s) mutable -> std::optional<sh::RawSample> {
    auto in = decode_sample<ImuData>(s, kTarget, "imu_data handler: failed to deserialize ImuData: {}");
    if (!in) return std::nullopt;
    // The filter carries its orientation from one sample to the next, so a single NaN let in here
    // could spoil the later outputs too. Such a sample is dropped before it reaches the filter.
    if (!algorithms::imu_fusion::imu_sample_finite(*in)) {
      TOVI_LOG_WARN(kTarget, "imu_data handler: non-finite ImuData sample skipped (seq={})", in->header.seq);
      return std::nullopt;
    }
    return encode_sample(algorithms::imu_fusion::imu_fusion_apply(filter, *in), kTarget,
                         "imu_data handler: failed to serialize ImuData: {}");
  };
  runtime.spawn(run_frame(std::move(input), std::move(tx), store->device_sn(), kTexts, std::move(step))).detach();
  return std::move(rx);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
