// Bundle import: stage and check, map the owner, install component by component.
#include <mutex>

#include <fmt/format.h>

#include "../users/fs_util.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/user_data/bundle.hpp"

namespace tovi_sdk::user_data {

using tovi_core::make_err;
using users::detail::os_text;
namespace rb = records::bundle;

namespace {

BundleComponentReport item(std::string component, std::optional<std::string> device, std::optional<std::string> detail,
                           BundleEntryState state, std::optional<BundleEntryReason> reason = std::nullopt) {
  return {std::move(component), std::move(device), std::move(detail), state, reason};
}

// The `what` text is a format string with one {} that takes the OS error text, as in "failed to
// read staged tactile weights: {}". It is only known at run time, hence fmt::runtime; a literal
// brace in it would be taken as formatting.
SdkResult<std::string> read_staged(const fs::path& p, std::string_view what) {
  std::string out;
  int err = 0;
  if (!users::detail::read_file(p, out, err)) {
    return make_err(SdkError::internal(fmt::format(fmt::runtime(std::string(what)), os_text(err))));
  }
  return out;
}

// Borrows the string's bytes without copying, so the string must stay alive and unchanged while
// the span is in use. install() keeps both buffers in locals until publishing has returned.
std::span<const std::uint8_t> as_u8(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Also succeeds when the directory is already there, so callers need not look first.
SdkResult<void> create_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return make_err(SdkError::internal(fmt::format("failed to create {}: {}", p.string(), os_text(ec))));
  return {};
}

// Puts one run in place under cal_dir. The bags are first gathered in a hidden sibling directory,
// which is then renamed to the run name, so the final name never shows a half-filled run. An
// existing run of that name is replaced as a whole, not merged. Returns the final directory for
// the report.
SdkResult<fs::path> install_run(const rb::DeviceManifest& d, const fs::path& staging, const fs::path& cal_dir,
                                const std::string& run) {
  // Must come before any path is built: the name becomes a directory name here and is also
  // embedded in the two hidden names below.
  if (auto r = check_run_name(run); !r) return make_err(std::move(r.error()));
  auto bags = collect_run_bags(d, staging, run);
  if (!bags) return make_err(std::move(bags.error()));
  fs::path final_dir = cal_dir / tovi_core::platform::utf8_path(run);
  // A run "run_a" is gathered in ".run_a.partial.<token>". Being inside cal_dir, it reaches its
  // final name by a plain rename, and the leading dot means is_complete_run() rejects it, since
  // that wants the prefix "run_". The token keeps repeated imports of one run from colliding.
  fs::path partial =
      cal_dir / tovi_core::platform::utf8_path(fmt::format(".{}.{}.{}", run, "partial", users::random_token()));
  if (auto made = tovi_core::platform::make_dir(partial, 0755); !made) {
    return make_err(SdkError::internal(fmt::format("failed to create {}: {}", partial.string(), made.error().to_string())));
  }
  for (const fs::path& src : *bags) {
    // Only the file name is kept, so the bags end up flat in the run directory whatever their
    // depth in staging.
    fs::path dst = partial / src.filename();
    // The staged bag is checked and the staging directory goes after the import: moved when
    // both are on one file system, copied otherwise.
    if (users::detail::rename_path(src, dst) == 0) continue;
    std::error_code ec;
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      (void)tovi_core::platform::remove_tree(partial);
      return make_err(SdkError::internal(
          fmt::format("failed to copy run bag {} -> {}: {}", src.string(), dst.string(), os_text(ec))));
    }
  }
  if (auto r = create_dirs(final_dir.parent_path()); !r) return make_err(std::move(r.error()));
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link under the run name counts as
  // existing and is moved aside like a directory.
  if (fs::exists(fs::symlink_status(final_dir, ec))) {
    fs::path backup =
        cal_dir / tovi_core::platform::utf8_path(fmt::format(".{}.{}.{}", run, "old", users::random_token()));
    // The old run is renamed, not deleted, so that it can be put back if the next rename fails. It
    // is removed only once the new run has its final name.
    if (int e = users::detail::rename_path(final_dir, backup); e != 0) {
      return make_err(SdkError::internal(fmt::format("failed to move aside {}: {}", final_dir.string(), os_text(e))));
    }
    if (int e = users::detail::rename_path(partial, final_dir); e != 0) {
      // Try to restore the old run before reporting. If that fails as well, the backup is left on
      // disk and the message names it, because it is then the sole copy of the previous data.
      int re = users::detail::rename_path(backup, final_dir);
      (void)tovi_core::platform::remove_tree(partial);
      if (re != 0) {
        return make_err(SdkError::internal(fmt::format(
            "failed to publish {} -> {}: {}; AND failed to restore the previous directory (preserved at {}): {}",
            partial.string(), final_dir.string(), os_text(e), backup.string(), os_text(re))));
      }
      return make_err(SdkError::internal(
          fmt::format("failed to publish {} -> {}: {}", partial.string(), final_dir.string(), os_text(e))));
    }
    (void)tovi_core::platform::remove_tree(backup);
  } else if (int e = users::detail::rename_path(partial, final_dir); e != 0) {
    return make_err(SdkError::internal(
        fmt::format("failed to publish {} -> {}: {}", partial.string(), final_dir.string(), os_text(e))));
  }
  return final_dir;
}

// Writes a staged bundle into the owner's data: hand models first, then each device's model, runs
// and sensitivity. The first error ends the install and drops the summary, but components already
// written stay written. Expects a bundle that has been through preflight_staged_bundle(), as
// import_user_data_archive() ensures.
SdkResult<ImportSummary> install(users::UserOps& ops, const StagedBundle& staged) {
  const BundleManifest& m = staged.manifest;
  const fs::path& staging = staged.staging;
  // The bundle's owner is mapped to a local user here, and everything below uses the returned
  // user_id, not the id in the manifest.
  auto owner = ops.find_or_create_bundle_owner(m.owner.sdk_user_id, m.owner.display_name, std::nullopt);
  if (!owner) return make_err(std::move(owner.error()));
  const users::UserInfo& user = *owner;
  bool v3 = m.manifest_version == kManifestVersion;
  // An empty user_id is treated as the default user too. Such a target gets no hand models, though
  // its tactile data is still installed.
  bool default_target = user.is_default || user.user_id.empty();
  ImportSummary s;
  s.user_id = user.user_id;
  s.display_name = user.display_name;

  // Manifests of another version keep their hand profiles per device. These are not installed;
  // each present one is listed as Skipped, so the user can see what was left out.
  if (!v3) {
    for (const auto& d : m.devices) {
      if (!d.ik) continue;
      for (const auto& [name, prof] : d.ik->profiles) {
        if (prof.state != BundleEntryState::Present) continue;
        s.items.push_back(item("hand_model.legacy." + name, d.device_sn, prof.filename, BundleEntryState::Skipped,
                               BundleEntryReason::LegacyIkIgnored));
      }
    }
  } else if (m.user) {
    for (auto side : {users::HandSide::Left, users::HandSide::Right}) {
      std::string_view sn = users::hand_side_name(side);
      const auto& h = side == users::HandSide::Left ? m.user->hand_models.left : m.user->hand_models.right;
      if (h.state != BundleEntryState::Present) continue;
      std::string label = fmt::format("hand_model.{}", sn);
      // Checked after the state, so only a hand model that the bundle really holds is reported as
      // Skipped; a missing one is reported near the end of this function.
      if (default_target) {
        s.items.push_back(item(label, std::nullopt, std::nullopt, BundleEntryState::Skipped,
                               BundleEntryReason::DefaultUserIkDisabled));
        continue;
      }
      if (!h.path) return make_err(SdkError::internal(fmt::format("present {} missing path", label)));
      // The result serves only as a check of the manifest's path. The bytes are read from the
      // fixed staged name below, such as user/hand-models/left_hand.urdf for the left hand.
      auto comps = safe_member_path(*h.path);
      if (!comps) return make_err(std::move(comps.error()));
      fs::path staged_file = staging / tovi_core::platform::utf8_path(fmt::format("user/hand-models/{}_hand.urdf", sn));
      std::string bytes;
      int err = 0;
      if (!users::detail::read_file(staged_file, bytes, err)) {
        return make_err(SdkError::internal(fmt::format("failed to read {}: {}", staged_file.string(), os_text(err))));
      }
      if (auto r = users::write_user_hand_model_urdf(user.user_id, side, std::as_bytes(std::span(bytes.data(), bytes.size())));
          !r) {
        return make_err(std::move(r.error()));
      }
      // Must follow the successful write, so that a listener reloading the model finds the new
      // file.
      notify_hand_model_updated(user.user_id, side);
      s.items.push_back(item(label, std::nullopt, users::user_hand_model_path(user.user_id, side)->string(),
                             BundleEntryState::Present));
    }
  }

  // One copy serves the whole install, so a call to set_contact_model_services() meanwhile does
  // not change the operations halfway through.
  auto services = contact_model_services();
  for (const auto& d : m.devices) {
    // The serial number is used as a directory name just below and passed to the per-user path
    // helpers, so it has to be a single plain segment.
    if (auto r = check_safe_path_segment(d.device_sn); !r) return make_err(std::move(r.error()));
    s.device_sns.push_back(d.device_sn);
    fs::path tactile = staging / "devices" / d.device_sn / "tactile";
    bool model_present = d.tactile.model.state == BundleEntryState::Present;
    if (model_present) {
      // Weights and calibration are both loaded before anything is published; if either cannot be
      // read, this device's current model is not touched.
      auto w = read_staged(tactile / "contact.safetensors", "failed to read staged tactile weights: {}");
      if (!w) return make_err(std::move(w.error()));
      auto c = read_staged(tactile / "contact.npz", "failed to read staged tactile calibration: {}");
      if (!c) return make_err(std::move(c.error()));
      auto paths = users::user_tactile_model_paths(user.user_id, d.device_sn);
      if (!paths) return make_err(std::move(paths.error()));
      if (auto r = services.publish_contact_model(*paths, as_u8(*w), as_u8(*c)); !r) {
        return make_err(SdkError::internal(fmt::format("failed to publish tactile model: {}", r.error())));
      }
      s.items.push_back(item("tactile.model", d.device_sn, paths->model_dir.string(), BundleEntryState::Present));
    }
    std::optional<double> pending = d.tactile.params.sensitivity;
    // Either a sensitivity or a model is enough for Present. Missing is reported only when the
    // device has neither.
    if (pending || model_present) {
      s.items.push_back(item("tactile.params", d.device_sn, std::nullopt, BundleEntryState::Present));
    } else {
      s.items.push_back(
          item("tactile.params", d.device_sn, std::nullopt, BundleEntryState::Missing, BundleEntryReason::ParamMissing));
    }
    auto cal = users::user_tactile_calibration_dir(user.user_id, d.device_sn);
    if (!cal) return make_err(std::move(cal.error()));
    // install_run() creates its hidden directory directly inside this one, so it must exist before
    // the loop. It is created even for a device without runs.
    if (auto r = create_dirs(*cal); !r) return make_err(std::move(r.error()));
    for (const auto& run : d.tactile.runs) {
      // Runs that are not present have no bags to install; the Missing ones are reported in the
      // closing pass.
      if (run.state != BundleEntryState::Present) continue;
      auto f = install_run(d, staging, *cal, run.name);
      if (!f) return make_err(std::move(f.error()));
      s.items.push_back(item("tactile.run", d.device_sn, f->string(), BundleEntryState::Present));
    }
    // Without a sensitivity in the manifest the store is not opened, and the user's existing value
    // stays as it is.
    if (pending) {
      auto store = params::SdkParamStore::load_for_user(d.device_sn, params::kDeviceKindGlove, user.user_id);
      if (!store) return make_err(std::move(store.error()));
      if (auto r = (*store)->set_many_for_user(
              user.user_id, {{"algorithms.tactile_binary.sensitivity", params::ParamValue::f64(*pending)}});
          !r) {
        return make_err(std::move(r.error()));
      }
    }
  }

  // Closing pass over the manifest for absent hand models, tactile models and runs. It comes last
  // so that these entries follow the installed ones in the report, and it carries over the reason
  // that the manifest gives.
  if (m.user) {
    for (std::string_view side : {"left", "right"}) {
      const auto& h = side == "left" ? m.user->hand_models.left : m.user->hand_models.right;
      if (h.state == BundleEntryState::Missing) {
        s.items.push_back(item(fmt::format("hand_model.{}", side), std::nullopt, std::nullopt, BundleEntryState::Missing, h.reason));
      }
    }
  }
  for (const auto& d : m.devices) {
    if (d.tactile.model.state == BundleEntryState::Missing) {
      s.items.push_back(item("tactile.model", d.device_sn, std::nullopt, BundleEntryState::Missing, d.tactile.model.reason));
    }
    for (const auto& run : d.tactile.runs) {
      if (run.state == BundleEntryState::Missing) {
        s.items.push_back(item("tactile.run", d.device_sn, std::nullopt, BundleEntryState::Missing, run.reason));
      }
    }
    // A device with an empty run list would otherwise have no tactile.run line at all, so it gets
    // a single Missing one without a reason.
    if (d.tactile.runs.empty()) s.items.push_back(item("tactile.run", d.device_sn, std::nullopt, BundleEntryState::Missing));
  }
  s.imported_at = users::now_rfc3339();
  return s;
}

// Guards g_hand_hook, which may be replaced while another thread is notifying.
std::mutex g_hook_mu;
std::function<void(const std::string&, users::HandSide)> g_hand_hook;

}  // namespace

// Replaces the previous hook; there is one slot, not a list. An empty function turns notification
// off.
void set_hand_model_updated_hook(std::function<void(const std::string&, users::HandSide)> hook) {
  std::lock_guard l(g_hook_mu);
  g_hand_hook = std::move(hook);
}

void notify_hand_model_updated(const std::string& user_id, users::HandSide side) {
  std::function<void(const std::string&, users::HandSide)> hook;
  {
    std::lock_guard l(g_hook_mu);
    // Copied under the lock and called after it is released, so a hook may itself call
    // set_hand_model_updated_hook() without deadlocking on g_hook_mu. A hook replaced at that
    // moment can still receive this last call.
    hook = g_hand_hook;
  }
  if (hook) hook(user_id, side);
}

// Stages, checks, then installs. The owner is looked up or created only in install(), so an
// archive that fails staging or preflight gets no user created by it. Does not take the user lock;
// callers that need it go through run_user_data_import().
SdkResult<ImportSummary> import_user_data_archive(users::UserOps& ops, std::string_view archive_path) {
  auto staging = create_staging_dir();
  if (!staging) return make_err(std::move(staging.error()));
  // Set up as soon as the directory exists, so every return below removes it, failed or not. It
  // runs after install() has finished, which still reads from staging.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { remove_staging_dir(p); }
  } cleanup{*staging};
  auto staged = import_user_data(archive_path, *staging);
  if (!staged) return make_err(std::move(staged.error()));
  if (auto r = preflight_staged_bundle(staged->manifest, staged->staging); !r) return make_err(std::move(r.error()));
  return install(ops, *staged);
}

SdkResult<ImportSummary> run_user_data_import(users::UserOps& ops, std::string_view archive_path) {
  // Held from staging to the end of the install. The hand-model hook is therefore called with this
  // lock held.
  std::lock_guard l(ops.user_op_lock());
  return import_user_data_archive(ops, archive_path);
}

}  // namespace tovi_sdk::user_data
