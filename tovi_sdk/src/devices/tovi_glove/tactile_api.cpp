#include "tovi_sdk/devices/tovi_glove/tactile_api.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/io_error.hpp"
#include "tovi_sdk/users/layout.hpp"

namespace tovi_sdk::devices::tovi_glove::tactile_api {

namespace fs = std::filesystem;
using tovi_core::make_err;
using tovi_core::platform::IoError;

namespace {

constexpr std::string_view kTarget = "tovi_sdk::devices::tovi_glove::tactile_api";

std::string io_text(const std::error_code& ec) { return IoError::from_error_code(ec).to_string(); }

// Whether anything is at `p` (without following a final link).
bool present(const fs::path& p) {
  return static_cast<bool>(tovi_core::platform::path_info(p));
}

// rename(2): one directory onto a free name, the OS error on failure.
std::optional<IoError> rename_dir(const fs::path& from, const fs::path& to) {
  auto r = tovi_core::platform::rename_replace(from, to);
  if (r) return std::nullopt;
  return std::move(r).error();
}

// Path equality by components: repeated separators, a trailing one and "." inside do not count.
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
      const std::string s = part.string();
      if (s.empty() || (s == "." && !first)) continue;
      out.push_back(s);
      first = false;
    }
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

SdkResult<fs::path> promote_tactile_model(std::string_view user_id, const std::shared_ptr<params::SdkParamStore>& store,
                                          std::string_view serial, const fs::path& staged_dir) {
  auto paths = users::user_tactile_model_paths(user_id, serial);
  if (!paths) return make_err(std::move(paths).error());
  const fs::path model_dir = paths->model_dir;
  const fs::path backup = model_dir.parent_path() / kPromoteBackupName;

  if (model_dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(model_dir.parent_path(), ec);
    if (ec) {
      return make_err(SdkError::internal(
          fmt::format("tactile promote: mkdir {}: {}", model_dir.parent_path().string(), io_text(ec))));
    }
  }
  // A crash between moving the model aside and installing the new one leaves the backup as the
  // only model: it becomes the model again before the leftover check below would remove it.
  if (!present(model_dir) && present(backup)) {
    if (auto e = rename_dir(backup, model_dir)) {
      TOVI_LOG_WARN(kTarget, "tactile promote: could not restore interrupted backup {}: {}", backup.string(),
                    e->to_string());
    } else {
      TOVI_LOG_WARN(kTarget, "tactile promote: restored the model of an interrupted promotion from {}", backup.string());
    }
  }
  (void)tovi_core::platform::remove_tree(backup);
  const bool had_model = present(model_dir);
  if (had_model) {
    if (auto e = rename_dir(model_dir, backup)) {
      return make_err(SdkError::internal("tactile promote: back up canonical model: " + e->to_string()));
    }
  }
  if (auto e = rename_dir(staged_dir, model_dir)) {
    if (had_model) {
      if (auto r = rename_dir(backup, model_dir)) {
        TOVI_LOG_ERROR(kTarget, "tactile promote: install failed and restore also failed ({}); prior model preserved at {}",
                       r->to_string(), backup.string());
      }
    }
    return make_err(SdkError::internal("tactile promote: install staged model: " + e->to_string()));
  }
  if (had_model) (void)tovi_core::platform::remove_tree(backup);

  std::shared_ptr<params::SdkParamStore> s = store;
  if (!s) {
    auto loaded = params::SdkParamStore::load(std::string(serial), params::kDeviceKindGlove);
    if (!loaded) return make_err(std::move(loaded).error());
    s = std::move(loaded).value();
  }
  const auto explicit_dir = s->get_string(kLegacyModelDirKey);
  if (explicit_dir && !explicit_dir->empty() && !same_path(tovi_core::platform::utf8_path(*explicit_dir), model_dir)) {
    TOVI_LOG_WARN(kTarget,
                  "tactile install: resetting stale explicit {}={} to empty so the freshly installed model at {} takes "
                  "effect (SN default load)",
                  kLegacyModelDirKey, *explicit_dir, model_dir.string());
    // The key has no parameter row, so it cannot be set to the empty text: removing it has the
    // same effect on every reader.
    s->remove(kLegacyModelDirKey);
    if (auto r = s->save(); !r) return make_err(std::move(r).error());
  }
  return model_dir;
}

}  // namespace tovi_sdk::devices::tovi_glove::tactile_api
