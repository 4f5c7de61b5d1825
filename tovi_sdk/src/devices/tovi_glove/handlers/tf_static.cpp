// tf_static: once a second, wrist -> EMF transmitter and wrist -> palm IMU of the hand model.
#include <chrono>

#include "tovi_core/rt/time.hpp"
#include "tovi_core/schemas/generated/frame_transforms.hpp"
#include "tovi_sdk/algorithms/hand_ik_solver.hpp"
#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/handlers.hpp"
#include "tovi_sdk/devices/tovi_glove/handlers/shared.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

namespace {
using algorithms::hand_ik_solver::Transform3f;
using tovi_core::schemas::generated::frame_transform::FrameTransform;
using tovi_core::schemas::generated::frame_transforms::FrameTransforms;

/// The wrist-to-EMF-transmitter transform of the store's cached hand model for the side.
SdkResult<Transform3f> wrist_to_emf_tx_for_side(params::SdkParamStore& store, HandSide side) {
  // The result is kept in a local so the text it refers to is still alive while the solver reads
  // it through the string_view. When the store has no model, an empty view is passed instead of
  // dereferencing nothing.
  auto urdf = hand_model::cached_hand_urdf(store, side);
  return algorithms::hand_ik_solver::wrist_to_emf_tx_transform(urdf ? std::string_view(*urdf) : std::string_view());
}

constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::handlers::tf_static";

// The frame `<side>_<base>` of a decoded "right"/"left", else the bare base after a WARN.
std::string side_frame(const HandSideReading& h, std::string_view base) {
  const std::string bare(base);
  switch (h.kind) {
    case HandSideReading::Kind::Absent:
      TOVI_LOG_WARN(kTarget, "hand_side not available, falling back to \"{}\"", bare);
      break;
    case HandSideReading::Kind::Undecodable:
      TOVI_LOG_WARN(kTarget, "Failed to deserialize hand_side: {}, falling back to \"{}\"", h.text, bare);
      break;
    case HandSideReading::Kind::Text:
      // The match is exact and case-sensitive: "right" with the base "palm_imu_link" gives
      // "r_palm_imu_link", while "Right" reaches the warning and keeps the bare name.
      if (h.text == "right") return "r_" + bare;
      if (h.text == "left") return "l_" + bare;
      TOVI_LOG_WARN(kTarget, "Unknown hand_side value \"{}\", falling back to \"{}\"", h.text, bare);
      break;
  }
  return bare;
}

std::uint64_t wall_clock_us() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch gives a negative count, which would wrap to a huge number
  // in the unsigned cast below.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// Everything the publishing task needs, moved into it so that nothing refers back to the function
// that spawned it. generation belongs to the model behind wrist_to_emf, and failed_generation
// means something only while reload_failed is true.
struct TfStaticState {
  Store store;
  std::string serial;
  HandSide side;
  std::string emf_frame, imu_frame;
  Transform3f wrist_to_emf;
  std::uint64_t generation;
  bool reload_failed = false;
  std::uint64_t failed_generation = 0;
};

tovi_core::rt::Task<void> run_tf_static(TfStaticState st, sh::SampleSender out) {
  const bool right = st.side == HandSide::Right;
  const std::string wrist = right ? "r_wrist" : "l_wrist";
  const std::array<float, 4> imu_mount =
      right ? std::array<float, 4>{0.70710677f, 0, 0, 0.70710677f} : std::array<float, 4>{0, 0.70710677f, 0.70710677f, 0};
  auto iv = tovi_core::rt::interval(std::chrono::milliseconds(1000));
  for (;;) {
    co_await iv.tick();
    // The generation is read before the model. A change that lands during the load then leaves the
    // older number recorded, and the next tick loads again.
    const std::uint64_t g = st.store->hand_urdf_generation();
    // Each new generation is tried once. If generation 3 is in use and 4 fails to load,
    // failed_generation becomes 4 and later ticks skip it until the number changes again; without
    // the second test the load and its warning would repeat every second.
    if (g != st.generation && !(st.reload_failed && g == st.failed_generation)) {
      auto t = wrist_to_emf_tx_for_side(*st.store, st.side);
      if (t) {
        st.wrist_to_emf = *t;
        st.generation = g;
        st.reload_failed = false;
        TOVI_LOG_INFO(kTarget, "tf_static: reloaded hand model for sn={} generation={}", st.serial, g);
      } else {
        st.reload_failed = true;
        st.failed_generation = g;
        TOVI_LOG_WARN(kTarget, "tf_static: failed to reload hand model for sn={} generation={}, keeping previous model: {}",
                      st.serial, g, t.error().to_string());
      }
    }
    const std::uint64_t now = wall_clock_us();
    FrameTransforms msg;
    const auto& we = st.wrist_to_emf;
    msg.transforms.push_back(FrameTransform{now, wrist, st.emf_frame, we.translation,
                                            {we.rotation[0], we.rotation[1], we.rotation[2], we.rotation[3]}});
    msg.transforms.push_back(FrameTransform{now, wrist, st.imu_frame, we.translation,
                                            {imu_mount[0], imu_mount[1], imu_mount[2], imu_mount[3]}});
    auto bytes = encode_sample(msg, kTarget, "tf_static: serialize error: {}");
    // A message that cannot be encoded costs this tick only, and the next one builds a fresh
    // message.
    if (!bytes) continue;
    if (!out.send(std::move(*bytes))) co_return;
  }
}
}  // namespace

StartResult spawn_tf_static_handler(sh::SampleReceiver input, Store store, sh::DepParams deps,
                                    const tovi_core::rt::Handle& runtime) {
  { auto closed = std::move(input); }  // never read
  // side selects the model, the wrist name and the mounting rotation; reading keeps the decoded
  // text and its kind for the frame names and their warnings.
  const auto side = hand_side_from_dep_params(dep(deps, "hand_side")).side;
  const auto reading = read_hand_side(dep(deps, "hand_side"));
  // The initialisers follow the declaration order of the struct. The two frame names are both
  // strings, so swapping them would still compile. The empty transform and the 0 are replaced
  // below before the task starts.
  TfStaticState st{store, store->device_sn(), side, side_frame(reading, "hand_emf_tx"),
                   side_frame(reading, "palm_imu_link"), {}, 0};
  // A model that fails to load here goes back to the caller as an error and no task is started,
  // whereas a failed reload inside the task keeps the previous transform.
  auto t = wrist_to_emf_tx_for_side(*store, side);
  if (!t) return tovi_core::make_err(std::move(t).error());
  st.wrist_to_emf = *t;
  st.generation = store->hand_urdf_generation();
  auto [tx, rx] = tovi_core::rt::broadcast::channel<sh::RawSample>(kTfStaticCapacity);
  runtime.spawn(run_tf_static(std::move(st), std::move(tx))).detach();
  return std::move(rx);
}

}  // namespace tovi_sdk::devices::tovi_glove::handlers
