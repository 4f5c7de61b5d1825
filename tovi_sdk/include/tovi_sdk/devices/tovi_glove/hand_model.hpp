#pragma once
// Which hand URDF a glove uses for a side, cached per device with its parameter store.
//
//   auto urdf = hand_model::cached_hand_urdf(*store, HandSide::Right);   // never fails
//   if (store->hand_urdf_generation() != seen) { ...rebuild geometry from a new urdf... }
//   auto offline = hand_model::default_hand_urdf(*store, side, explicit_path);  // no cache
//
// The cache: one slot per hand side, each an optional shared immutable URDF text, kept with the
// store (SdkParamStore::attached_state) and valid for the store's hand_urdf_generation() at
// which it was filled. The store raises that generation when calibration.hand_model_path is
// set or removed, on rebind_user and on invalidate_hand_urdf_cache(); a raise empties both
// slots at once.
//
// The choice follows the store's SDK user: the default user ("") always gets the built-in
// model of the side; a named user gets the file named by calibration.hand_model_path when
// set, else <user base>/models/{left,right}_hand.urdf when it exists; anything that fails
// falls back to the built-in model (with a WARN). Files are read outside the cache lock;
// two first callers may both read, the first to fill the slot wins.
// Log target: "tovi_sdk::devices::tovi_glove::hand_model".

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tovi_sdk/devices/tovi_glove/hand_side.hpp"
#include "tovi_sdk/params/param_store.hpp"

namespace tovi_sdk::devices::tovi_glove::hand_model {

using tovi_glove::HandSide;
using params::SdkParamStore;
/// A shared, immutable URDF text.
using HandUrdfText = std::shared_ptr<const std::string>;

inline constexpr std::string_view kLogTarget = "tovi_sdk::devices::tovi_glove::hand_model";

/// A user model found by resolve_hand_model_urdf.
struct HandModelSource {
  std::string urdf;
  std::filesystem::path path;  // the file it was read from
  bool from_user_data = true;  // always set for a successful resolution
};

enum class HandUrdfOrigin : std::uint8_t {
  Explicit = 0,  // the explicit path given by the caller
  Resolved = 1,  // a user model found by resolve_hand_model_urdf
  BuiltIn = 2,
};

struct DefaultHandUrdf {
  HandUrdfText urdf;
  std::optional<std::filesystem::path> path;  // none for the built-in model
  HandUrdfOrigin origin = HandUrdfOrigin::BuiltIn;
};

/// The built-in model of a side (robot "left_hand" / "right_hand", rooted at "wrist").
std::string_view builtin_hand_urdf(HandSide side);

/// The user's model for the side, or none (use the built-in one). `label` prefixes the log
/// texts ("" stands for "online"). With `write_content`, a loaded text is also stored as the
/// in-memory parameter hand_model_content (a failure of that write is ignored).
std::optional<HandModelSource> resolve_hand_model_urdf(SdkParamStore& store, HandSide side, std::string_view label,
                                                       bool write_content);

/// The cached text of the side, else the resolved or built-in text, which it caches (and
/// stores as hand_model_content). Never fails.
HandUrdfText cached_hand_urdf(SdkParamStore& store, HandSide side);

/// For the offline pipeline and the EMF reach planes: the explicit file when given (its read
/// failure is the only error: Internal "failed to read explicit urdf_path ({}): {}"), else
/// the resolved user model, else the built-in one. Never touches the cache or
/// hand_model_content.
SdkResult<DefaultHandUrdf> default_hand_urdf(SdkParamStore& store, HandSide side,
                                             const std::optional<std::string>& explicit_path);

struct HandUrdfSlot {
  HandUrdfText urdf;             // null when the slot is empty
  std::uint64_t generation = 0;  // the cache generation the read saw
};
/// The side's cached text (null when empty) and the generation it was read at.
HandUrdfSlot hand_urdf_slot(const SdkParamStore& store, HandSide side);
/// Puts `urdf` into the empty slot and returns it. When another caller filled the slot first,
/// returns that text instead (the first writer wins). When the cache was invalidated after
/// `seen_generation` was read, returns `urdf` without caching it, so a text resolved before an
/// invalidation never outlives it.
HandUrdfText fill_hand_urdf_slot(const SdkParamStore& store, HandSide side, HandUrdfText urdf,
                                 std::uint64_t seen_generation);

/// Empties the store's two cache slots, then increments its generation.
inline void invalidate_hand_urdf_cache(SdkParamStore& store) { store.invalidate_hand_urdf_cache(); }

/// The store's cache generation (starts at 0, +1 per invalidation); an atomic load.
inline std::uint64_t hand_urdf_generation(const SdkParamStore& store) { return store.hand_urdf_generation(); }

/// An owned copy of cached_hand_urdf(store, side), for callers that keep their own text
/// (the IMU-mount calibration). The store is the glove device's parameter store.
std::string hand_urdf_text(SdkParamStore& store, HandSide side);

}  // namespace tovi_sdk::devices::tovi_glove::hand_model
