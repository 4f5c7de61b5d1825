// Stream rate control: rate routes, set_stream_rate, current_stream_rate and decimation.
#include <array>

#include "hub_impl.hpp"

namespace tovi_sdk::subscription_hub {

namespace {
struct RateRoute {
  std::uint8_t kind;
  std::string_view topic;
  std::string_view root;
};
constexpr std::array<RateRoute, 18> kRateRoutes{{
    {kKindGlove, "emf_poses", "emf_raw_data"},
    {kKindGlove, "imu_raw/index", "imu_raw/index"},
    {kKindGlove, "imu_raw/middle", "imu_raw/middle"},
    {kKindGlove, "imu_raw/palm", "imu_raw/palm"},
    {kKindGlove, "imu_raw/pinky", "imu_raw/pinky"},
    {kKindGlove, "imu_raw/ring", "imu_raw/ring"},
    {kKindGlove, "imu_raw/thumb", "imu_raw/thumb"},
    {kKindGlove, "tactile", "tactile"},
    {kKindGlove, "tactile_zones", "tactile_zones"},
    {kKindHand2, "carry_count", "carry_count"},
    {kKindHand2, "fingertip/index/data", "fingertip/index/data"},
    {kKindHand2, "fingertip/middle/data", "fingertip/middle/data"},
    {kKindHand2, "fingertip/pinky/data", "fingertip/pinky/data"},
    {kKindHand2, "fingertip/ring/data", "fingertip/ring/data"},
    {kKindHand2, "fingertip/thumb/data", "fingertip/thumb/data"},
    {kKindHand2, "imu", "imu"},
    {kKindHand2, "joint_diagnostics", "realtime_stream"},
    {kKindHand2, "joint_states", "realtime_stream"},
}};
}  // namespace

std::optional<std::string_view> rate_route(std::uint8_t kind, std::string_view topic) {
  for (const auto& r : kRateRoutes) {
    if (r.kind == kind && r.topic == topic) return r.root;
  }
  return std::nullopt;
}

std::uint16_t stream_decimation(std::uint16_t native, std::uint16_t requested) {
  if (requested == 0 || requested >= native) return 1;
  const std::uint32_t d = (std::uint32_t{native} + requested / 2) / requested;
  return static_cast<std::uint16_t>(d < 1 ? 1 : d);
}

SdkResult<std::uint16_t> SubscriptionHub::set_stream_rate(const std::string& device, const std::string& topic,
                                                          std::uint16_t rate) {
  auto& I = *impl_;
  if (device == kGlobalOwner) {
    return make_err(SdkError::unsupported(fmt::format("global topic '{}' does not support rate control", lossy(topic))));
  }
  std::uint8_t kind = 0;
  std::optional<DeviceClient> client;
  {
    std::shared_lock lk(I.devices_mu);
    auto it = I.devices.find(device);
    if (it == I.devices.end()) {
      lk.unlock();
      TOVI_LOG_ERROR(kHubTarget, "set_stream_rate: device '{}' not registered", lossy(device));
      return make_err(not_registered(device));
    }
    kind = it->second.kind;
    client = it->second.device;
  }
  auto root_view = rate_route(kind, topic);
  if (!root_view) return make_err(SdkError::unsupported(fmt::format("'{}' is not a rate-control entry point", lossy(topic))));
  const std::string root(*root_view);
  if (!client) return make_err(SdkError::device_not_found());
  auto caps = client->rate_capabilities();
  if (!caps) return make_err(sdk_error_from_client_error(std::move(caps).error()));
  if (!*caps) {
    return make_err(SdkError::unsupported(fmt::format("device '{}' runs firmware without rate control", lossy(device))));
  }
  std::optional<std::uint16_t> native;
  for (const auto& c : **caps) {
    if (c.path == root) {
      native = c.native_hz;
      break;
    }
  }
  if (!native) {
    return make_err(
        SdkError::unsupported(fmt::format("device '{}' cannot change the rate of '{}'", lossy(device), root)));
  }
  const SubscriptionKey key{device, root};
  {
    std::shared_lock lk(I.real_mu);
    if (!I.real_subscriptions.count(key)) {
      lk.unlock();
      TOVI_LOG_DEBUG(kHubTarget, "set_stream_rate: root stream '{}' of '{}' has no active subscription on '{}'", root,
                     lossy(topic), lossy(device));
      return make_err(SdkError::stream_closed());
    }
  }
  auto applied = client->set_stream_rate(root, rate);
  if (!applied) {
    const auto& e = applied.error();
    if (e.kind() == tovi_client::ClientError::Kind::StreamNotFound) return make_err(SdkError::stream_closed());
    if (e.kind() == tovi_client::ClientError::Kind::Unsupported) return make_err(SdkError::unsupported(e.text()));
    return make_err(sdk_error_from_client_error(std::move(applied).error()));
  }
  {
    std::unique_lock lk(I.real_mu);
    if (auto it = I.real_subscriptions.find(key); it != I.real_subscriptions.end()) {
      it->second->rate_override = rate != 0 ? std::optional<std::uint16_t>(*applied) : std::nullopt;
    }
  }
  set_stream_decimation(device, root, stream_decimation(*native, rate));
  return *applied;
}

SdkResult<std::optional<std::uint16_t>> SubscriptionHub::current_stream_rate(const std::string& device,
                                                                             const std::string& stream) {
  auto& I = *impl_;
  {
    std::shared_lock lk(I.devices_mu);
    auto it = I.devices.find(device);
    if (it == I.devices.end()) return make_err(SdkError::device_not_found());
    if (!it->second.real_topics.count(stream)) {
      if (has_virtual_topic(it->second.kind, stream)) {
        return make_err(SdkError::unsupported(fmt::format(
            "'{}' is a virtual topic; current rate is stored on its real device stream", lossy(stream))));
      }
      if (it->second.real_resources.count(stream)) {
        return make_err(
            SdkError::unsupported(fmt::format("'{}' is not a subscribable real device stream", lossy(stream))));
      }
      return make_err(SdkError::path_not_found(stream));
    }
  }
  std::shared_lock lk(I.real_mu);
  auto it = I.real_subscriptions.find(SubscriptionKey{device, stream});
  if (it == I.real_subscriptions.end()) return std::optional<std::uint16_t>{};
  return it->second->rate_override;
}

}  // namespace tovi_sdk::subscription_hub
