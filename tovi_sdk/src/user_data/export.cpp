// Bundle export: collect, write the ZIP to a temporary file, publish it over the output path.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "../users/fs_util.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/params/param_store.hpp"
#include "tovi_sdk/user_data/bundle.hpp"
#include "tovi_sdk/user_data/zip.hpp"

namespace tovi_sdk::user_data {

using tovi_core::make_err;
using users::detail::os_text;
namespace rb = records::bundle;

namespace {

// Loads the whole file into memory, so a large bag costs its full size in RAM. A failed read
// becomes an error that carries the path and the system's own text.
SdkResult<std::string> read_all(const fs::path& p) {
  std::string out;
  int err = 0;
  if (!users::detail::read_file(p, out, err)) {
    return make_err(SdkError::internal(fmt::format("failed to read {}: {}", p.string(), os_text(err))));
  }
  return out;
}

// Gives a view, not a copy: the string must outlive the span and must not be changed while the
// span is in use.
std::span<const std::uint8_t> as_u8(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The digest describes the bytes as they are now. write_bundle opens the source again later to
// copy it, so the file must stay unchanged in between for the manifest and the archived member to
// agree.
SdkResult<std::string> file_sha(const fs::path& p) {
  auto bytes = read_all(p);
  if (!bytes) return make_err(std::move(bytes.error()));
  return sha256_hex(as_u8(*bytes));
}

BundleComponentReport item(std::string component, std::optional<std::string> device, std::optional<std::string> detail,
                           BundleEntryState state, std::optional<BundleEntryReason> reason = std::nullopt) {
  return {std::move(component), std::move(device), std::move(detail), state, reason};
}

// Adds the valid serials found in `dir` by `pick` (a missing directory adds nothing).
template <class Pick>
SdkResult<void> scan_candidates(const fs::path& dir, std::string_view what, std::set<std::string>& out, Pick pick) {
  // One error code serves the constructor and the increments below, so `pick` uses codes of its
  // own and cannot overwrite an iteration error.
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return make_err(SdkError::internal(fmt::format("failed to read {} dir {}: {}", what, dir.string(), os_text(ec))));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return make_err(SdkError::internal(fmt::format("failed to read {} entry: {}", what, os_text(ec))));
    std::optional<std::string> name = pick(*it);
    // Names that are not valid UTF-8 or not valid serials are passed over without an error.
    // Because `out` is a set shared by the three scans, a serial seen in several directories is
    // kept once.
    if (name && tovi_core::text::from_utf8(*name).ok() && users::is_valid_device_serial(*name)) out.insert(*name);
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it can run. Without this second check, a listing cut short would pass as
  // complete.
  if (ec) return make_err(SdkError::internal(fmt::format("failed to read {} entry: {}", what, os_text(ec))));
  return {};
}

// A stored text that an import of the bundle would refuse (a user written by an older
// library, or by hand): the export refuses it with the import's own reason, and writes nothing.
SdkError not_exportable(const users::UserInfo& user, SdkError why) {
  // Rewrites the text alone; the other parts of the error reach the caller as they came.
  why.text = fmt::format("user {} cannot be exported as stored: {}", tovi_core::text::debug_str(user.user_id), why.text);
  return why;
}

}  // namespace

// Collects without writing anything: it fills the manifest, the report items and the lists of
// member name and source path that write_bundle later copies. Absent models, parameters or runs
// are recorded as Missing and the export goes on, while a read failure or a refused name ends it
// with an error.
SdkResult<BundleExport> export_user_data(const users::UserInfo& user) {
  if (auto r = users::check_bundle_owner(user.user_id, user.display_name); !r) {
    return make_err(not_exportable(user, std::move(r.error())));
  }
  BundleExport ex;
  rb::UserMeta user_meta;
  // Both sides get a manifest entry, whether or not the file exists, so a user with only a left
  // model still has an explicit Missing entry with a reason for the right one.
  for (auto side : {users::HandSide::Left, users::HandSide::Right}) {
    auto path = users::user_hand_model_path(user.user_id, side);
    if (!path) return make_err(std::move(path.error()));
    std::string label = fmt::format("hand_model.{}", users::hand_side_name(side));
    rb::HandModelFileMeta meta;
    if (users::detail::is_regular(*path)) {
      auto sha = file_sha(*path);
      if (!sha) return make_err(std::move(sha.error()));
      std::string member = fmt::format("user/hand-models/{}_hand.urdf", users::hand_side_name(side));
      meta.state = BundleEntryState::Present;
      // The same member string goes into the manifest and the copy list, which ties the recorded
      // path to the archived file.
      meta.path = member;
      meta.sha256 = *sha;
      ex.files.push_back({member, *path});
      ex.items.push_back(item(label, std::nullopt, path->string(), BundleEntryState::Present));
    } else {
      meta.state = BundleEntryState::Missing;
      meta.reason = BundleEntryReason::FileMissing;
      ex.items.push_back(item(label, std::nullopt, path->string(), BundleEntryState::Missing, BundleEntryReason::FileMissing));
    }
    (side == users::HandSide::Left ? user_meta.hand_models.left : user_meta.hand_models.right) = std::move(meta);
  }

  auto base = users::user_base_dir(user.user_id);
  if (!base) return make_err(std::move(base.error()));
  // A device counts as soon as any one of the three directories names it. The ordered set also
  // gives the devices a stable order in the manifest, independent of how the file system lists
  // them.
  std::set<std::string> serials;
  auto regular = [](const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_regular_file(ec);
  };
  // The serial is the file name without its extension: "SN1.toml" gives "SN1".
  if (auto r = scan_candidates(*base / "params", "params", serials,
                               [&](const fs::directory_entry& e) -> std::optional<std::string> {
                                 if (!regular(e) || e.path().extension() != ".toml") return std::nullopt;
                                 return e.path().stem().string();
                               });
      !r) {
    return make_err(std::move(r.error()));
  }
  if (auto r = scan_candidates(*base / "models", "models", serials,
                               [&](const fs::directory_entry& e) -> std::optional<std::string> {
                                 // The serial is whatever stands before the first "_hand":
                                 // "SN1_hand.urdf" gives "SN1". By that rule "left_hand.urdf"
                                 // would yield a device called "left", hence the exclusion of the
                                 // two fixed names below.
                                 std::string n = e.path().filename().string();
                                 // The user's own hand models are not gloves.
                                 if (!regular(e) || n == "left_hand.urdf" || n == "right_hand.urdf") return std::nullopt;
                                 auto at = n.find("_hand");
                                 if (at == std::string::npos) return std::nullopt;
                                 return n.substr(0, at);
                               });
      !r) {
    return make_err(std::move(r.error()));
  }
  // Here the serial is the name of a directory, and plain files are ignored.
  if (auto r = scan_candidates(*base / "tactile", "tactile", serials,
                               [&](const fs::directory_entry& e) -> std::optional<std::string> {
                                 std::error_code ec;
                                 if (!e.is_directory(ec)) return std::nullopt;
                                 return e.path().filename().string();
                               });
      !r) {
    return make_err(std::move(r.error()));
  }

  for (const std::string& sn : serials) {
    // The serial becomes part of file paths and archive member names below. Unlike the scan, which
    // passes over an unsuitable name, a refusal here ends the whole export.
    if (auto r = check_safe_path_segment(sn); !r) return make_err(std::move(r.error()));
    auto store = params::SdkParamStore::load_for_user(sn, params::kDeviceKindGlove, user.user_id);
    if (!store) return make_err(std::move(store.error()));
    auto mp = users::user_tactile_model_paths(user.user_id, sn);
    if (!mp) return make_err(std::move(mp.error()));
    fs::path json = mp->model_dir / "contact.json";
    rb::DeviceManifest dev;
    dev.device_sn = sn;
    dev.tactile.shape = {kTactileRows, kTactileCols};
    dev.tactile.pixels = kTactilePixels;
    // The model is taken as a unit: with two of the three files on disk it is reported as Missing
    // with IncompletePair, and none of them is exported.
    bool model_present = users::detail::is_regular(mp->safetensors) && users::detail::is_regular(mp->npz) &&
                         users::detail::is_regular(json);
    if (model_present) {
      std::string prefix = fmt::format("devices/{}/tactile/", sn);
      ex.files.push_back({prefix + "contact.safetensors", mp->safetensors});
      ex.files.push_back({prefix + "contact.npz", mp->npz});
      ex.files.push_back({prefix + "contact.json", json});
      // A hash failure returns at once and drops `ex` with the entries just added, so no list is
      // left with files that lack a digest.
      auto s1 = file_sha(mp->safetensors);
      if (!s1) return make_err(std::move(s1.error()));
      auto s2 = file_sha(mp->npz);
      if (!s2) return make_err(std::move(s2.error()));
      auto s3 = file_sha(json);
      if (!s3) return make_err(std::move(s3.error()));
      dev.tactile.model.state = BundleEntryState::Present;
      dev.tactile.model.safetensors_sha256 = *s1;
      dev.tactile.model.npz_sha256 = *s2;
      dev.tactile.model.json_sha256 = *s3;
      ex.items.push_back(item("tactile.model", sn, mp->model_dir.string(), BundleEntryState::Present));
    } else {
      dev.tactile.model.state = BundleEntryState::Missing;
      dev.tactile.model.reason = BundleEntryReason::IncompletePair;
      ex.items.push_back(item("tactile.model", sn, mp->model_dir.string(), BundleEntryState::Missing,
                              BundleEntryReason::IncompletePair));
    }
    // TOML keeps integers and floats apart, so a hand-written `sensitivity = 1` arrives as an
    // integer and is widened to 1.0. A value of another type leaves the field unset, as if the key
    // were absent.
    if (auto v = (*store)->get("algorithms.tactile_binary.sensitivity")) {
      const toml::node& n = v->node();
      if (auto* f = n.as_floating_point()) dev.tactile.params.sensitivity = f->get();
      else if (auto* i = n.as_integer()) dev.tactile.params.sensitivity = static_cast<double>(i->get());
    }
    // A present model is enough for a Present report; the manifest's sensitivity stays empty if
    // none was stored.
    if (dev.tactile.params.sensitivity || model_present) {
      ex.items.push_back(item("tactile.params", sn, std::nullopt, BundleEntryState::Present));
    } else {
      ex.items.push_back(item("tactile.params", sn, std::nullopt, BundleEntryState::Missing, BundleEntryReason::ParamMissing));
    }

    auto cal = users::user_tactile_calibration_dir(user.user_id, sn);
    if (!cal) return make_err(std::move(cal.error()));
    std::error_code ec;
    // The map sorts by run name as text, and the export relies on that order to pick the last one.
    std::map<std::string, std::vector<fs::path>> complete;  // run name -> bag paths, sorted
    if (fs::exists(*cal, ec)) {
      fs::directory_iterator it(*cal, ec);
      if (ec) {
        return make_err(SdkError::internal(fmt::format("failed to read tactile runs {}: {}", cal->string(), os_text(ec))));
      }
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
          return make_err(SdkError::internal(fmt::format("failed to read run entry under {}: {}", cal->string(), os_text(ec))));
        }
        // The inner listing has its own code, because `ec` still belongs to the outer loop and is
        // examined after it.
        std::error_code dec;
        if (!it->is_directory(dec)) continue;
        std::vector<fs::path> bags;
        std::vector<std::string> names;
        fs::directory_iterator rit(it->path(), dec);
        if (dec) {
          return make_err(SdkError::internal(fmt::format("failed to read run dir {}: {}", it->path().string(), os_text(dec))));
        }
        for (; rit != fs::directory_iterator(); rit.increment(dec)) {
          if (dec) break;
          // A third code for single files: one whose type cannot be read is left out, without
          // being taken for a failure of the listing in `dec`.
          std::error_code fec;
          if (rit->is_regular_file(fec) && rit->path().extension() == ".bag") {
            bags.push_back(rit->path());
            names.push_back(rit->path().filename().string());
          }
        }
        // Reached after a break or after an increment that ended the loop early. A partly listed
        // run must not be judged, since missing bag names could change what is_complete_run
        // answers.
        if (dec) {
          return make_err(SdkError::internal(fmt::format("failed to read run dir {}: {}", it->path().string(), os_text(dec))));
        }
        std::string run = it->path().filename().string();
        if (!is_complete_run(run, names)) continue;
        // Directory order is unspecified; sorting fixes the order of the bags in the manifest and
        // the archive. `names` has served its purpose by now, so the two vectors need not stay
        // parallel.
        std::sort(bags.begin(), bags.end());
        complete[run] = std::move(bags);
      }
      if (ec) {
        return make_err(SdkError::internal(fmt::format("failed to read run entry under {}: {}", cal->string(), os_text(ec))));
      }
    }
    if (!complete.empty()) {
      // Only the run with the greatest name is exported: of complete runs "0901" and "0915",
      // "0915" is taken. If it then fails the bag check, no older run is tried in its place.
      const auto& [run, bags] = *complete.rbegin();
      if (auto r = check_run_name(run); !r) return make_err(not_exportable(user, std::move(r.error())));
      fs::path run_dir = *cal / tovi_core::platform::utf8_path(run);
      // Entries are gathered here first and reach `dev` and `ex` only once all bags have passed,
      // so a run is exported whole or not at all.
      std::vector<BundleBagEntry> entries;
      bool skipped = false;
      for (const fs::path& bag : bags) {
        auto bytes = read_all(bag);
        if (!bytes) return make_err(std::move(bytes.error()));
        // Success yields the frame count stored in the manifest. One refused bag skips the run but
        // lets the export continue, whereas a bag that cannot be read stops it.
        auto frames = check_bag_contract(as_u8(*bytes));
        if (!frames) {
          skipped = true;
          break;
        }
        std::string fname = bag.filename().string();
        if (!tovi_core::text::from_utf8(fname).ok()) return make_err(SdkError::internal("bag path has no file name"));
        // Digest and frame count come from the same bytes in memory, so they describe one state of
        // the bag.
        entries.push_back({fmt::format("devices/{}/tactile-runs/{}/{}", sn, run, fname), bag, sha256_hex(as_u8(*bytes)),
                           *frames});
      }
      if (skipped) {
        ex.items.push_back(item("tactile.run", sn, run_dir.string(), BundleEntryState::Skipped,
                                BundleEntryReason::InvalidBagContract));
      } else {
        // The manifest copies must be made before the loop below moves the entries into `ex.bags`
        // and leaves their strings unspecified.
        for (const auto& e : entries) dev.bags.push_back({e.member, e.sha256, e.frames});
        rb::RunMeta rm;
        rm.state = BundleEntryState::Present;
        rm.name = run;
        rm.source_user_id = user.user_id;
        dev.tactile.runs.push_back(std::move(rm));
        ex.items.push_back(item("tactile.run", sn, run_dir.string(), BundleEntryState::Present));
        for (auto& e : entries) ex.bags.push_back(std::move(e));
      }
    }
    if (dev.tactile.runs.empty()) ex.items.push_back(item("tactile.run", sn, std::nullopt, BundleEntryState::Missing));
    ex.manifest.devices.push_back(std::move(dev));
  }

  // Must be read before `user_meta` is moved into the manifest. A single device entry is enough to
  // export, even with no hand model; with neither, there is nothing to bundle and the call fails.
  bool any_hand = user_meta.hand_models.left.state == BundleEntryState::Present ||
                  user_meta.hand_models.right.state == BundleEntryState::Present;
  if (ex.manifest.devices.empty() && !any_hand) {
    return make_err(SdkError::internal(fmt::format("no calibration data found for user {}", user.display_name)));
  }
  ex.manifest.kind = "tovi_user_data";
  ex.manifest.manifest_version = kManifestVersion;
  ex.manifest.created_at = users::now_rfc3339();
  ex.manifest.owner = {user.user_id, user.display_name, user.is_default};
  ex.manifest.user = std::move(user_meta);
  return ex;
}

namespace {

// Writes the manifest, then the files, then the bags, and returns success only after the file is
// synced and closed. On an error past the opening, `tmp` is removed again, so callers have nothing
// to clean up.
SdkResult<void> write_bundle(const BundleExport& ex, const fs::path& tmp) {
  namespace platform = tovi_core::platform;
  // kNoFollow keeps the open from writing through a symbolic link that sits at the temporary name.
  auto opened = platform::open_file(tmp, platform::kWrite | platform::kCreate | platform::kTruncate | platform::kNoFollow, 0644);
  if (!opened) {
    return make_err(SdkError::internal(fmt::format("failed to create {}: {}", tmp.string(), opened.error().to_string())));
  }
  platform::UniqueFd guard = std::move(opened).value();
  // The writer works on the bare descriptor, while `guard` keeps ownership and must stay alive
  // until the close at the end.
  const int fd = guard.get();
  auto fail = [&](SdkError e) -> SdkResult<void> {
    // Close first, then delete: Windows can refuse to remove a file that is still open.
    guard.reset();
    users::detail::remove_quietly(tmp);
    return make_err(std::move(e));
  };
  auto w = ZipWriter::create(fd);
  if (!w) return fail(SdkError::internal(fmt::format("failed to write manifest zip entry: {}", w.error())));
  std::string json = records::bundle::write_bundle_manifest(ex.manifest);
  // Being the first entry, the manifest can be read from the front of the archive before any
  // payload.
  if (auto r = w->begin("manifest.json", json.size()); !r) {
    return fail(SdkError::internal(fmt::format("failed to write manifest zip entry: {}", r.error())));
  }
  if (auto r = w->write(std::as_bytes(std::span(json.data(), json.size()))); !r) {
    return fail(SdkError::internal(fmt::format("failed to write manifest: {}", r.error())));
  }
  // One buffer of 1,048,576 bytes is reused for all members, so copying needs the same memory
  // however large a source is.
  std::vector<std::byte> buf(1 << 20);
  // Returns its errors without cleaning up; the loops below pass them through `fail`, which closes
  // and deletes the temporary file.
  auto copy = [&](const std::string& member, const fs::path& src) -> SdkResult<void> {
    auto ig = platform::open_file(src, platform::kRead);
    if (!ig) {
      return make_err(SdkError::internal(fmt::format("failed to read {}: {}", src.string(), ig.error().to_string())));
    }
    const int in = ig->get();
    const auto st = platform::file_info(in);
    if (!st) {
      return make_err(SdkError::internal(fmt::format("failed to read {}: {}", src.string(), st.error().to_string())));
    }
    // The entry's size is announced before its data, taken from the open descriptor and not from
    // the path. The source must keep that length until the copy ends.
    if (auto r = w->begin(member, st->size); !r) {
      return make_err(SdkError::internal(fmt::format("failed to start zip entry {}: {}", member, r.error())));
    }
    for (;;) {
      auto n = platform::read_some(in, buf);
      if (!n) {
        return make_err(SdkError::internal(fmt::format("failed to write zip entry {}: {}", member, n.error().to_string())));
      }
      // A read of zero bytes marks the end of the file; an empty source therefore gives an entry
      // without data.
      if (*n == 0) break;
      if (auto r = w->write(std::span(buf.data(), *n)); !r) {
        return make_err(SdkError::internal(fmt::format("failed to write zip entry {}: {}", member, r.error())));
      }
    }
    return {};
  };
  for (const auto& f : ex.files)
    if (auto r = copy(f.member, f.source); !r) return fail(std::move(r.error()));
  for (const auto& b : ex.bags)
    if (auto r = copy(b.member, b.source); !r) return fail(std::move(r.error()));
  if (auto r = w->finish(); !r) return fail(SdkError::internal(fmt::format("failed to finish bundle zip: {}", r.error())));
  // The data is forced to disk before publish renames the file. Otherwise a crash could leave the
  // final name on a file with incomplete contents. The close is checked too, since a late write
  // error may only show up there.
  auto done = platform::sync_file(fd);
  if (done) done = platform::close_file(std::move(guard));
  if (!done) return fail(SdkError::internal(fmt::format("failed to finish bundle zip: {}", done.error().to_string())));
  return {};
}

// Takes charge of `tmp`: on success it becomes `out`, on failure it is removed. `tmp` must lie in
// the same directory as `out`, so that the rename does not cross file systems.
SdkResult<void> publish(const fs::path& tmp, const fs::path& out) {
  fs::path dir = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  std::string name = out.filename().string();
  auto fail = [&](SdkError e) -> SdkResult<void> {
    users::detail::remove_quietly(tmp);
    return make_err(std::move(e));
  };
  std::error_code ec;
  // Looks at the entry itself without following links, so a symbolic link at the output path is
  // refused below, just as a directory is. If the status cannot be read, the path is treated as
  // absent.
  auto st = fs::symlink_status(out, ec);
  bool exists = !ec && fs::exists(st);
  if (exists && !fs::is_regular_file(st)) {
    return fail(SdkError::internal(fmt::format("failed to replace {}: export path exists and is not a file", out.string())));
  }
  if (exists) {
    // For "a.zip" the backup is ".a.zip.", a random token and ".old". It stays in the same
    // directory, so moving it there and back are plain renames.
    fs::path backup = dir / tovi_core::platform::utf8_path(fmt::format(".{}.{}.old", name, users::random_token()));
    if (int e = users::detail::rename_path(out, backup); e != 0) {
      return fail(SdkError::internal(
          fmt::format("failed to backup existing bundle {} -> {}: {}", out.string(), backup.string(), os_text(e))));
    }
    if (int e = users::detail::rename_path(tmp, out); e != 0) {
      // Puts the previous bundle back under its name. If that fails as well, the message gives
      // both errors and the backup path, where the old bundle still lies.
      if (int re = users::detail::rename_path(backup, out); re != 0) {
        return fail(SdkError::internal(fmt::format("failed to publish bundle {} -> {}: {}; failed to restore previous bundle {}: {}",
                                                   tmp.string(), out.string(), os_text(e), backup.string(), os_text(re))));
      }
      return fail(SdkError::internal(fmt::format("failed to publish bundle {} -> {}: {}", tmp.string(), out.string(), os_text(e))));
    }
    // The old bundle is dropped only now that the new one holds the final name.
    users::detail::remove_quietly(backup);
  } else if (int e = users::detail::rename_path(tmp, out); e != 0) {
    return fail(SdkError::internal(fmt::format("failed to publish bundle {} -> {}: {}", tmp.string(), out.string(), os_text(e))));
  }
  (void)tovi_core::platform::sync_dir(dir);
  // The result of the directory sync is ignored: the bundle already stands under its final name,
  // and a failed sync does not undo that.
  return {};
}

}  // namespace

// Runs lookup, collection, path check, writing and publishing in that order, so a user without
// data fails before any directory is created. It takes no lock itself; run_user_data_export wraps
// it with one.
SdkResult<ExportSummary> write_user_data_archive(users::UserOps& ops, std::string_view user_id,
                                                 std::string_view output_path) {
  auto user = ops.find_sdk_user(user_id);
  if (!user) return make_err(std::move(user.error()));
  auto ex = export_user_data(*user);
  if (!ex) return make_err(std::move(ex.error()));
  // The name is UTF-8 on every system (on Windows not the code page of the narrow API).
  const fs::path out = tovi_core::platform::utf8_path(output_path);
  std::string fname = tovi_core::platform::path_text(out.filename());
  auto dot = fname.rfind('.');
  // The match is exact and needs a stem: "a.zip" and "a.b.zip" pass, while ".zip", "zip" and
  // "a.ZIP" are refused.
  if (dot == std::string::npos || dot == 0 || fname.substr(dot + 1) != "zip") {
    return make_err(SdkError::internal("export path must end in .zip"));
  }
  // A bare file name has an empty parent and needs no directory. For other paths, missing levels
  // are created, and existing ones are no error.
  if (!out.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    if (ec) {
      return make_err(SdkError::internal(
          fmt::format("failed to create export dir {}: {}", tovi_core::platform::path_text(out.parent_path()), os_text(ec))));
    }
  }
  fs::path dir = out.parent_path().empty() ? fs::path(".") : out.parent_path();
  // Placed beside the target to let publish finish with a rename. The random token keeps the name
  // apart from leftovers of earlier exports.
  fs::path tmp = dir / tovi_core::platform::utf8_path(fmt::format(
                           ".{}.{}.tmp", fname.empty() ? std::string("user_data.zip") : fname, users::random_token()));
  if (auto r = write_bundle(*ex, tmp); !r) return make_err(std::move(r.error()));
  if (auto r = publish(tmp, out); !r) return make_err(std::move(r.error()));
  ExportSummary s;
  // Reports the path as the caller gave it, not an absolute or normalized form.
  s.path = std::string(output_path);
  s.user_id = user->user_id;
  s.display_name = user->display_name;
  for (const auto& d : ex->manifest.devices) s.device_sns.push_back(d.device_sn);
  s.items = std::move(ex->items);
  return s;
}

SdkResult<ExportSummary> run_user_data_export(users::UserOps& ops, std::string_view user_id,
                                              std::string_view output_path) {
  // Held from the user lookup to the final rename, so operations that take the same lock cannot
  // change the user's files between hashing and copying.
  std::lock_guard l(ops.user_op_lock());
  return write_user_data_archive(ops, user_id, output_path);
}

}  // namespace tovi_sdk::user_data
