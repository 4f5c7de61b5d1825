#include "tovi_sdk/devices/tovi_glove/hand_model.hpp"

#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "../../users/fs_util.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/shared_mutex.hpp"
#include "tovi_core/text.hpp"
#include "tovi_core/urdf/urdf.hpp"

namespace tovi_sdk::devices::tovi_glove::hand_model {

namespace detail {
// Embedded from tovi_sdk/data/tovi_glove (cmake/builtin_data.cmake).
std::string_view builtin_left_hand_urdf();
std::string_view builtin_right_hand_urdf();
}  // namespace detail

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHandModelPath = "calibration.hand_model_path";
constexpr std::string_view kHandModelContent = "hand_model_content";

// A hand model is a few hundred kilobytes at most; anything larger is not one.
constexpr std::uint64_t kMaxHandModelBytes = 4 * 1024 * 1024;

// The whole file as UTF-8 text, or the error's display text. Only regular files of at most
// kMaxHandModelBytes are read: a FIFO or device named by the parameter would otherwise block
// the task or never end, and a huge file would be held in memory and in hand_model_content.
tovi_core::Result<std::string, std::string> read_text_file(const fs::path& path) {
  namespace platform = tovi_core::platform;
  auto guard = platform::open_file(path, platform::kRead | platform::kNonBlocking);
  if (!guard) return tovi_core::make_err(guard.error().to_string());
  const int fd = guard->get();
  const auto st = platform::file_info(fd);
  if (!st) return tovi_core::make_err(st.error().to_string());
  if (st->is_directory()) return tovi_core::make_err(users::detail::os_text(EISDIR));
  if (!st->is_regular()) return tovi_core::make_err(std::string("not a regular file"));
  auto too_large = [] { return tovi_core::make_err(fmt::format("file larger than {} bytes", kMaxHandModelBytes)); };
  if (st->size > kMaxHandModelBytes) return too_large();
  std::string text;
  if (auto r = tovi_core::platform::read_to_end(fd, text, kMaxHandModelBytes + 1); !r) {
    return tovi_core::make_err(r.error().to_string());
  }
  if (text.size() > kMaxHandModelBytes) return too_large();
  if (!tovi_core::text::from_utf8(text)) return tovi_core::make_err(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when the path text names the other hand: it mentions that hand's word and not ours.
bool looks_like_opposite_hand(std::string_view path_text, HandSide side) {
  const std::string lower = ascii_lower(path_text);
  const bool left = lower.find("left") != std::string::npos;
  const bool right = lower.find("right") != std::string::npos;
  return side == HandSide::Right ? (left && !right) : (right && !left);
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// calibration.hand_model_path when it is a text that is not blank, trimmed.
std::optional<std::string> custom_hand_model_path(const SdkParamStore& store) {
  auto v = store.get_string(kHandModelPath);
  if (!v) return std::nullopt;
  std::string_view trimmed = tovi_core::text::trim(*v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

struct Candidate {
  std::string_view label;
  fs::path path;
};

std::optional<Candidate> user_model_candidate(std::string_view user, HandSide side) {
  auto path = users::user_hand_model_path(user, side);
  if (!path || !file_exists(*path)) return std::nullopt;
  return Candidate{"user hand model", std::move(path.value())};
}

const HandUrdfText& builtin_shared(HandSide side) {
  // Made once and never destroyed: tasks may still hold references while the process exits.
  static const HandUrdfText* const texts =
      new HandUrdfText[2]{std::make_shared<const std::string>(detail::builtin_left_hand_urdf()),
                          std::make_shared<const std::string>(detail::builtin_right_hand_urdf())};
  return texts[side == HandSide::Left ? 0 : 1];
}

void write_content(SdkParamStore& store, const std::string& text) {
  (void)store.set(kHandModelContent, params::ParamValue::text(text));
}

// The two slots kept with a store. A slot is valid while the store's generation equals the
// one it was filled at.
struct HandUrdfCache {
  struct Slot {
    HandUrdfText urdf;
    std::uint64_t generation = 0;
  };
  tovi_core::platform::SharedMutex mu;
  Slot slots[2];
};

std::shared_ptr<void> make_cache() { return std::make_shared<HandUrdfCache>(); }

HandUrdfCache& cache_of(const SdkParamStore& store) {
  // The store keeps the cache alive as long as itself.
  return *static_cast<HandUrdfCache*>(store.attached_state(&make_cache).get());
}

std::size_t slot_index(HandSide side) { return side == HandSide::Left ? 0 : 1; }

}  // namespace

HandUrdfSlot hand_urdf_slot(const SdkParamStore& store, HandSide side) {
  HandUrdfCache& cache = cache_of(store);
  std::shared_lock l(cache.mu);
  const std::uint64_t now = store.hand_urdf_generation();
  const HandUrdfCache::Slot& slot = cache.slots[slot_index(side)];
  return {slot.generation == now ? slot.urdf : nullptr, now};
}

HandUrdfText fill_hand_urdf_slot(const SdkParamStore& store, HandSide side, HandUrdfText urdf,
                                 std::uint64_t seen_generation) {
  HandUrdfCache& cache = cache_of(store);
  HandUrdfText stale;  // released after the lock
  std::unique_lock l(cache.mu);
  const std::uint64_t now = store.hand_urdf_generation();
  HandUrdfCache::Slot& slot = cache.slots[slot_index(side)];
  if (slot.urdf && slot.generation == now) return slot.urdf;
  if (now != seen_generation) return urdf;
  stale = std::exchange(slot.urdf, urdf);
  slot.generation = now;
  return urdf;
}

std::string_view builtin_hand_urdf(HandSide side) {
  return side == HandSide::Left ? detail::builtin_left_hand_urdf() : detail::builtin_right_hand_urdf();
}

std::optional<HandModelSource> resolve_hand_model_urdf(SdkParamStore& store, HandSide side, std::string_view label,
                                                       bool write) {
  if (label.empty()) label = "online";
  auto user = store.user_id();
  if (!user) {
    TOVI_LOG_WARN(kLogTarget, "{} hand_model: SDK user unavailable (store unbound); using built-in default URDF",
                  label);
    return std::nullopt;
  }
  if (user->empty()) {
    TOVI_LOG_INFO(kLogTarget, "{} hand_model: default SDK user uses built-in default URDF", label);
    return std::nullopt;
  }

  std::optional<Candidate> candidate;
  if (auto custom = custom_hand_model_path(store)) {
    fs::path custom_path = tovi_core::platform::utf8_path(*custom);
    auto again = store.user_id();
    if (!again) {
      candidate = Candidate{"custom hand_model_path", custom_path};
    } else if (users::is_standard_user_hand_model_path(*again, custom_path) ||
               users::is_user_hand_model_file(*again, custom_path)) {
      // A path into the user's own model directory means "the user's model": take the
      // requested side's file instead of whichever one the path names.
      candidate = user_model_candidate(*again, side);
    } else {
      candidate = Candidate{"custom hand_model_path", custom_path};
    }
  } else {
    candidate = user_model_candidate(*user, side);
  }
  if (!candidate) return std::nullopt;

  const std::string path_text = candidate->path.string();
  if (looks_like_opposite_hand(path_text, side)) {
    TOVI_LOG_WARN(kLogTarget,
                  "{} hand_model: hand_side={} but selected URDF path looks like opposite hand ({}), ignoring it",
                  label, hand_side_label(side), path_text);
    return std::nullopt;
  }
  TOVI_LOG_INFO(kLogTarget, "{} hand_model: loading {} from {}", label, candidate->label, path_text);
  auto text = read_text_file(candidate->path);
  if (text) {
    // Only a hand model is taken (and shown as hand_model_content), never another file's text.
    if (auto robot = tovi_core::urdf::parse_urdf(*text); !robot) {
      text = tovi_core::make_err(fmt::format("not a URDF: {}", robot.error()));
    }
  }
  if (!text) {
    TOVI_LOG_WARN(kLogTarget, "{} hand_model: failed to read {} ({}), trying fallback: {}", label, candidate->label,
                  path_text, text.error());
    return std::nullopt;
  }
  if (write) write_content(store, *text);
  return HandModelSource{std::move(text.value()), std::move(candidate->path), true};
}

HandUrdfText cached_hand_urdf(SdkParamStore& store, HandSide side) {
  const auto slot = hand_urdf_slot(store, side);
  if (slot.urdf) return slot.urdf;

  HandUrdfText own;
  if (auto found = resolve_hand_model_urdf(store, side, "online", true)) {
    own = std::make_shared<const std::string>(std::move(found->urdf));
  } else {
    TOVI_LOG_INFO(kLogTarget, "hand_model: using built-in {} hand URDF", side == HandSide::Left ? "LEFT" : "RIGHT");
    own = builtin_shared(side);
    write_content(store, *own);
  }
  return fill_hand_urdf_slot(store, side, std::move(own), slot.generation);
}

SdkResult<DefaultHandUrdf> default_hand_urdf(SdkParamStore& store, HandSide side,
                                             const std::optional<std::string>& explicit_path) {
  if (explicit_path) {
    fs::path path = tovi_core::platform::utf8_path(*explicit_path);
    auto text = read_text_file(path);
    if (!text) {
      return tovi_core::make_err(
          SdkError::internal(fmt::format("failed to read explicit urdf_path ({}): {}", *explicit_path, text.error())));
    }
    return DefaultHandUrdf{std::make_shared<const std::string>(std::move(text.value())), std::move(path),
                           HandUrdfOrigin::Explicit};
  }
  if (auto found = resolve_hand_model_urdf(store, side, "offline", false)) {
    return DefaultHandUrdf{std::make_shared<const std::string>(std::move(found->urdf)), std::move(found->path),
                           HandUrdfOrigin::Resolved};
  }
  TOVI_LOG_WARN(kLogTarget, "offline hand_model: SN={} using built-in default URDF for {}", store.device_sn(),
                hand_side_label(side));
  return DefaultHandUrdf{builtin_shared(side), std::nullopt, HandUrdfOrigin::BuiltIn};
}

std::string hand_urdf_text(SdkParamStore& store, HandSide side) { return *cached_hand_urdf(store, side); }

}  // namespace tovi_sdk::devices::tovi_glove::hand_model
