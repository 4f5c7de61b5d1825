// Staging, extraction and the two check passes of a bundle; preview.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "../users/fs_util.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/regular_file.hpp"
#include "tovi_sdk/user_data/bundle.hpp"
#include "tovi_sdk/user_data/zip.hpp"
#include "tovi_sdk/users/user_ops.hpp"
#include "tovi_core/platform/system.hpp"

namespace tovi_sdk::user_data {

using tovi_core::make_err;
using users::detail::os_text;
using tovi_core::platform::IoError;
namespace rb = records::bundle;

namespace {

SdkError from_check(rb::BundleCheckError e) {
  return e.kind == rb::BundleErrorKind::InvalidData ? SdkError::invalid_data(std::move(e.message))
                                                    : SdkError::internal(std::move(e.message));
}

SdkResult<void> digest(const fs::path& p, std::string_view expected, std::string_view label) {
  auto r = rb::check_bundle_entry_digest(p, expected, label);
  if (!r) return make_err(from_check(std::move(r.error())));
  return {};
}

fs::path join(const fs::path& base, const std::vector<std::string>& comps) {
  fs::path p = base;
  for (const auto& c : comps) p /= tovi_core::platform::utf8_path(c);
  return p;
}

std::string printable_name(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return message_name(out);
}

BundleComponentReport item(std::string component, std::optional<std::string> device, std::optional<std::string> detail,
                           BundleEntryState state, std::optional<BundleEntryReason> reason = std::nullopt) {
  return {std::move(component), std::move(device), std::move(detail), state, reason};
}

std::string hand_member(std::string_view side) { return fmt::format("user/hand-models/{}_hand.urdf", side); }

// The member path of a present hand model must be exactly the expected one.
SdkResult<void> check_hand_path(const std::string& path, std::string_view side) {
  auto comps = safe_member_path(path);
  if (!comps) return make_err(std::move(comps.error()));
  std::string joined;
  for (std::size_t i = 0; i < comps->size(); ++i) joined += (i ? "/" : "") + (*comps)[i];
  std::string expected = hand_member(side);
  if (joined != expected) {
    return make_err(SdkError::invalid_data(fmt::format("hand model path {} does not match expected {}", message_name(path), expected)));
  }
  return {};
}

}  // namespace

SdkResult<fs::path> create_staging_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // narrow-path-ok: digits and a hex token
  fs::path dir = tmp / fmt::format("tovi-user-data-{}-{}", tovi_core::platform::process_id(), users::random_token());
  fs::create_directories(tmp, ec);
  if (auto made = tovi_core::platform::make_dir(dir, 0700); !made) {
    return make_err(SdkError::internal(
        fmt::format("failed to create staging dir {}: {}", dir.string(), made.error().to_string())));
  }
  return dir;
}

void remove_staging_dir(const fs::path& staging) { (void)tovi_core::platform::remove_tree(staging); }

SdkResult<StagedBundle> import_user_data(std::string_view archive_path, const fs::path& staging) {
  std::string path(archive_path);
  // Opened without waiting: a FIFO or a device is refused, not read.
  auto opened = tovi_core::platform::open_regular_read(tovi_core::platform::utf8_path(path));
  if (!opened) {
    const auto& e = opened.error();
    if (e.not_found()) return make_err(SdkError::path_not_found(fmt::format("{} not found: {}", "bundle", path)));
    if (!e.is_os_error() || e.code == EISDIR) {
      return make_err(SdkError::invalid_data(fmt::format("failed to open {}: {}", path, tovi_core::platform::kNotRegularFile)));
    }
    return make_err(SdkError::internal(fmt::format("failed to open {}: {}", path, e.to_string())));
  }
  const int fd = opened->get();
  // Names and modes as the central directory stores them: a NUL inside a name or a link
  // member is refused before anything is extracted.
  auto cd = read_central_directory(fd);
  if (!cd) return make_err(SdkError::invalid_data(fmt::format("failed to read bundle zip: {}", cd.error())));
  auto too_many = [] {
    return make_err(SdkError::invalid_data(
        fmt::format("unsafe zip entry: {}", fmt::format("bundle holds more than {} entries", kMaxBundleEntries))));
  };
  if (cd->size() > kMaxBundleEntries) return too_many();
  for (const auto& e : *cd) {
    // The Unix file type bits a ZIP entry stores (the same values on every host).
    constexpr std::uint32_t kTypeMask = 0170000, kSymlink = 0120000;
    bool is_link = e.unix_host && (e.unix_mode & kTypeMask) == kSymlink;
    if (e.raw_name.find('\0') != std::string::npos || is_link) {
      return make_err(SdkError::invalid_data(fmt::format("unsafe zip entry: {}", printable_name(e.raw_name))));
    }
  }
  auto zr = ZipReader::open(fd);
  if (!zr) return make_err(SdkError::invalid_data(fmt::format("failed to read bundle zip: {}", zr.error())));
  std::error_code ec;
  fs::path root = fs::canonical(staging, ec);
  if (ec) return make_err(SdkError::internal(fmt::format("failed to canonicalize staging: {}", os_text(ec))));

  std::uint64_t total = 0;
  std::set<std::string> seen;
  std::vector<std::byte> buf(256 * 1024);
  for (std::size_t i = 0;; ++i) {
    auto next = zr->next();
    if (!next) return make_err(SdkError::invalid_data(fmt::format("failed to read zip entry {}: {}", i, next.error())));
    if (!next->has_value()) break;
    if (i >= kMaxBundleEntries) return too_many();  // more members than the directory declared
    ZipReader::Entry e = std::move(**next);
    // libarchive turns backslashes into '/'; messages and checks use the name as stored.
    if (i < cd->size()) {
      std::string conv = (*cd)[i].raw_name;
      for (char& c : conv)
        if (c == '\\') c = '/';
      if (conv == e.name) e.name = (*cd)[i].raw_name;
    }
    auto comps = safe_member_path(e.name);
    if (!comps) return make_err(std::move(comps.error()));
    if (comps->empty()) continue;
    const std::string& first = comps->front();
    if (first != "manifest.json" && first != "devices" && first != "user") {
      return make_err(SdkError::invalid_data(fmt::format("unexpected zip entry: {}", message_name(e.name))));
    }
    if (e.symlink) return make_err(SdkError::invalid_data(fmt::format("unsafe zip entry: {}", message_name(e.name))));
    fs::path target = join(root, *comps);
    // Inside the staging directory by construction (no "..", no root); checked all the same.
    auto rel = target.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") {
      return make_err(SdkError::invalid_data(fmt::format("zip entry escapes staging: {}", message_name(target.string()))));
    }
    bool is_dir = e.directory || (!e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\'));
    // A name the file system cannot hold (a component too long, too deep a path) is the
    // archive's fault, not ours.
    auto create_failed = [&](const fs::path& what, const IoError& err) {
      if (err.code == ENAMETOOLONG) {
        return make_err(SdkError::invalid_data(fmt::format("unsafe zip entry: {}", message_name(e.name))));
      }
      return make_err(
          SdkError::internal(fmt::format("failed to create {}: {}", message_name(what.string()), err.to_string())));
    };
    if (is_dir) {
      fs::create_directories(target, ec);
      if (ec) return create_failed(target, IoError::from_error_code(ec));
      continue;
    }
    // Two members naming one file would let the later silently replace the checked earlier.
    if (!seen.insert(rel.string()).second) {
      return make_err(SdkError::invalid_data(fmt::format("unsafe zip entry: {}", message_name(e.name))));
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return create_failed(target.parent_path(), IoError::from_error_code(ec));
    auto og = tovi_core::platform::open_file(
        target, tovi_core::platform::kWrite | tovi_core::platform::kCreate | tovi_core::platform::kExclusive |
                    tovi_core::platform::kNoFollow, 0600);
    if (!og) {
      if (og.error().is_os_error()) return create_failed(target, og.error());
      return make_err(SdkError::internal(
          fmt::format("failed to create {}: {}", message_name(target.string()), og.error().to_string())));
    }
    const int out = og->get();
    std::uint64_t written = 0;
    const std::uint64_t cap = kMaxMemberBytes + 1;
    while (written < cap) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), cap - written));
      auto n = zr->read(std::span(buf.data(), want));
      if (!n) return make_err(SdkError::internal(fmt::format("failed to extract zip entry: {}", n.error())));
      if (*n == 0) break;
      if (auto w = tovi_core::platform::write_all(out, std::span(buf.data(), *n)); !w) {
        return make_err(SdkError::internal(fmt::format("failed to extract zip entry: {}", w.error().to_string())));
      }
      written += *n;
    }
    total += written;
    if (written > kMaxMemberBytes || total > kMaxTotalBytes) {
      return make_err(SdkError::invalid_data("zip entry exceeds user data bundle size limits"));
    }
  }

  std::string text;
  int err = 0;
  if (!users::detail::read_file(root / "manifest.json", text, err)) {
    return make_err(SdkError::invalid_data(fmt::format("failed to read manifest: {}", os_text(err))));
  }
  auto parsed = rb::read_bundle_manifest(text);
  if (!parsed) return make_err(SdkError::invalid_data(fmt::format("failed to parse manifest: {}", parsed.error().to_string())));
  BundleManifest m = std::move(parsed.value());
  if (m.kind != "tovi_user_data") return make_err(SdkError::invalid_data(fmt::format("not a Tovi user data bundle: {}", m.kind)));
  if (m.manifest_version > kManifestVersion) {
    return make_err(SdkError::internal(
        fmt::format("bundle manifest version {} is newer than supported {}", m.manifest_version, kManifestVersion)));
  }
  bool v3 = m.manifest_version == kManifestVersion;
  if (v3 && !m.user) return make_err(SdkError::invalid_data("v3 bundle missing user hand model section"));
  // The owner as the import will take it, so that a preview refuses what an import would.
  if (auto r = users::check_bundle_owner(m.owner.sdk_user_id, m.owner.display_name); !r) {
    return make_err(std::move(r.error()));
  }
  if (m.devices.empty()) {
    bool any = m.user && (m.user->hand_models.left.state == BundleEntryState::Present ||
                          m.user->hand_models.right.state == BundleEntryState::Present);
    if (!any) return make_err(SdkError::internal("bundle contains no devices"));
  }
  std::set<std::string> serials;
  for (const auto& d : m.devices) {
    if (auto r = check_safe_path_segment(d.device_sn); !r) return make_err(std::move(r.error()));
    if (!serials.insert(d.device_sn).second) {
      return make_err(SdkError::invalid_data(fmt::format("duplicate device in bundle: {}", message_name(d.device_sn))));
    }
    if (v3 && d.ik) {
      return make_err(SdkError::invalid_data(fmt::format("v3 bundle device {} must not contain legacy IK entries", message_name(d.device_sn))));
    }
    if (!v3 && d.ik) {
      if (d.ik->active_profile)
        if (auto r = check_safe_path_segment(*d.ik->active_profile); !r) return make_err(std::move(r.error()));
      for (const auto& [name, _] : d.ik->profiles)
        if (auto r = check_safe_path_segment(name); !r) return make_err(std::move(r.error()));
    }
    if (d.tactile.shape[0] != kTactileRows || d.tactile.shape[1] != kTactileCols || d.tactile.pixels != kTactilePixels) {
      return make_err(SdkError::invalid_data(fmt::format("bundle tactile contract for {} is not 24x31/744", message_name(d.device_sn))));
    }
  }
  if (v3) {
    for (std::string_view side : {"left", "right"}) {
      const auto& h = side == "left" ? m.user->hand_models.left : m.user->hand_models.right;
      if (h.state != BundleEntryState::Present) continue;
      std::string label = fmt::format("hand_model.{}", side);
      if (!h.path) return make_err(SdkError::invalid_data(fmt::format("present {} has no path", label)));
      if (auto r = check_hand_path(*h.path, side); !r) return make_err(std::move(r.error()));
      if (!h.sha256) return make_err(SdkError::invalid_data(fmt::format("present {} has no sha256", label)));
      if (auto r = digest(root / tovi_core::platform::utf8_path(hand_member(side)), *h.sha256, label); !r) {
        return make_err(std::move(r.error()));
      }
    }
  }
  auto services = contact_model_services();
  for (const auto& d : m.devices) {
    fs::path tactile = root / "devices" / d.device_sn / "tactile";
    const auto& model = d.tactile.model;
    if (model.state == BundleEntryState::Present) {
      if (!model.safetensors_sha256) return make_err(SdkError::invalid_data("present tactile model missing safetensors sha"));
      if (auto r = digest(tactile / "contact.safetensors", *model.safetensors_sha256, "contact.safetensors"); !r) {
        return make_err(std::move(r.error()));
      }
      if (!model.npz_sha256) return make_err(SdkError::invalid_data("present tactile model missing npz sha"));
      if (auto r = digest(tactile / "contact.npz", *model.npz_sha256, "contact.npz"); !r) return make_err(std::move(r.error()));
      if (model.json_sha256) {
        if (auto r = digest(tactile / "contact.json", *model.json_sha256, "contact.json"); !r) {
          return make_err(std::move(r.error()));
        }
        auto info = services.read_contact_info(tactile);
        if (!info) return make_err(SdkError::internal(fmt::format("invalid tactile {}: {}", "contact.json", info.error())));
        if (!*info) return make_err(SdkError::internal("present tactile model has no contact.json"));
        auto v = services.verify_contact_manifest(**info, tactile);
        if (!v) return make_err(SdkError::internal(fmt::format("invalid tactile {}: {}", "contact.json", v.error())));
        if (*v != ContactModelServices::Verify::Match) {
          return make_err(SdkError::internal(fmt::format("tactile {} does not validate staged artifacts: {}",
                                                         "contact.json", tovi_tactile_calibrator::to_string(*v))));
        }
      }
      // Matching digests say only that the files are the bundle's: they must also load, or
      // the user's working model would be replaced by one the glove refuses.
      auto loaded = tovi_tactile_calibrator::read_contact_model(
          {tactile / tovi_tactile_calibrator::CONTACT_SAFETENSORS, tactile / tovi_tactile_calibrator::CONTACT_NPZ});
      if (!loaded) {
        return make_err(SdkError::internal(fmt::format("tactile model for {} cannot be loaded: {}",
                                                       message_name(d.device_sn), loaded.error().to_string())));
      }
    }
    for (const auto& bag : d.bags) {
      auto comps = safe_member_path(bag.path);
      if (!comps) return make_err(std::move(comps.error()));
      fs::path staged = join(root, *comps);
      if (auto r = digest(staged, bag.sha256, message_name(bag.path)); !r) return make_err(std::move(r.error()));
      // The contract needs the header and the series' lengths only, not the series.
      namespace platform = tovi_core::platform;
      auto read_failure = [&](const platform::IoError& e) {
        return make_err(SdkError::internal(fmt::format("failed to read {}: {}", staged.string(), e.to_string())));
      };
      auto opened = platform::open_file(staged, platform::kRead);
      if (!opened) return read_failure(opened.error());
      const platform::UniqueFd bag_fd = std::move(opened).value();
      const auto bag_st = platform::file_info(bag_fd.get());
      if (!bag_st) return read_failure(bag_st.error());
      const std::uint64_t bag_size = bag_st->size;
      std::optional<platform::IoError> fetch_err;
      const BagFetch fetch = [&](std::uint64_t off, std::size_t min_len, std::vector<std::uint8_t>& out) {
        const std::uint64_t want = std::min<std::uint64_t>(std::max<std::uint64_t>(min_len, 64 * 1024), bag_size - off);
        out.resize(static_cast<std::size_t>(want));
        std::size_t got = 0;
        while (got < out.size()) {
          auto n = platform::read_at(bag_fd.get(), std::as_writable_bytes(std::span(out)).subspan(got), off + got);
          if (!n) {
            fetch_err = std::move(n).error();
            return false;
          }
          if (*n == 0) break;
          got += *n;
        }
        out.resize(got);
        if (got < min_len) fetch_err = platform::IoError::from_errno(EIO);  // the file shrank under us
        return got >= min_len;
      };
      auto frames = check_bag_contract(bag_size, fetch);
      if (!frames && fetch_err) return read_failure(*fetch_err);
      if (!frames) return make_err(SdkError::invalid_data(fmt::format("bag {} failed contract check: {}", bag.path, frames.error())));
      if (*frames != bag.frames) {
        return make_err(
            SdkError::invalid_data(fmt::format("bag {} frame count {} != manifest {}", message_name(bag.path), *frames, bag.frames)));
      }
    }
  }
  return StagedBundle{std::move(m), root};
}

SdkResult<std::vector<fs::path>> collect_run_bags(const rb::DeviceManifest& device, const fs::path& staging,
                                                  std::string_view run) {
  std::vector<fs::path> out;
  std::vector<std::string> names;
  for (const auto& bag : device.bags) {
    auto c = safe_member_path(bag.path);
    if (!c) return make_err(std::move(c.error()));
    const auto& v = *c;
    if (v.empty() || v[0] != "devices") {
      return make_err(SdkError::internal(fmt::format("bag path is outside devices/: {}", message_name(bag.path))));
    }
    if (v.size() < 2 || v[1] != device.device_sn) {
      return make_err(SdkError::internal(fmt::format("bag path does not belong to glove {}: {}", message_name(device.device_sn), message_name(bag.path))));
    }
    if (v.size() < 3 || v[2] != "tactile-runs") {
      return make_err(SdkError::internal(fmt::format("bag path is outside {}: {}", "tactile-runs", message_name(bag.path))));
    }
    if (v.size() < 4) {
      return make_err(SdkError::internal(fmt::format("bag path does not belong to run {}: {}", message_name(run), message_name(bag.path))));
    }
    if (v[3] != run) continue;
    if (v.size() < 5) return make_err(SdkError::internal(fmt::format("bag path has no filename: {}", message_name(bag.path))));
    if (v.size() > 5) return make_err(SdkError::internal(fmt::format("bag path is too deep: {}", message_name(bag.path))));
    for (const auto& n : names) {
      if (n == v[4]) return make_err(SdkError::internal(fmt::format("duplicate bag filename in run {}: {}", message_name(run), message_name(n))));
    }
    names.push_back(v[4]);
    out.push_back(join(staging, v));
  }
  if (out.empty()) return make_err(SdkError::internal(fmt::format("present tactile run {} has no bag files", message_name(run))));
  if (!is_complete_run(run, names)) {
    return make_err(SdkError::internal(fmt::format(
        "present tactile run {} is incomplete: expected one bag per motion step (step1..step{})", message_name(run), 4)));
  }
  return out;
}

SdkResult<void> preflight_staged_bundle(const BundleManifest& m, const fs::path& staging) {
  if (m.manifest_version == kManifestVersion && m.user) {
    for (std::string_view side : {"left", "right"}) {
      const auto& h = side == "left" ? m.user->hand_models.left : m.user->hand_models.right;
      if (h.state != BundleEntryState::Present) continue;
      if (!h.path) return make_err(SdkError::internal(fmt::format("present hand_model.{} missing path", side)));
      if (auto r = check_hand_path(*h.path, side); !r) return r;
      fs::path p = staging / tovi_core::platform::utf8_path(hand_member(side));
      if (!users::detail::is_regular(p)) return make_err(SdkError::internal(fmt::format("staged hand model missing: {}", p.string())));
    }
  }
  for (const auto& d : m.devices) {
    if (auto r = users::check_storage_device_serial(d.device_sn); !r) return r;
    if (d.tactile.model.state == BundleEntryState::Present) {
      fs::path t = staging / "devices" / d.device_sn / "tactile";
      std::vector<fs::path> need = {t / "contact.npz", t / "contact.safetensors"};
      if (d.tactile.model.json_sha256) need.push_back(t / "contact.json");
      for (const auto& p : need) {
        if (!users::detail::is_regular(p)) {
          return make_err(SdkError::internal(fmt::format("staged tactile model file missing: {}", p.string())));
        }
      }
    }
    for (const auto& run : d.tactile.runs) {
      if (run.state != BundleEntryState::Present) continue;
      // The name the import's staging directory takes, so that a preview refuses it as well.
      if (auto r = check_run_name(run.name); !r) return r;
      if (auto r = collect_run_bags(d, staging, run.name); !r) return make_err(std::move(r.error()));
    }
  }
  return {};
}

SdkResult<PreviewSummary> preview_user_data_archive(std::string_view archive_path) {
  auto staging = create_staging_dir();
  if (!staging) return make_err(std::move(staging.error()));
  struct Cleanup {
    fs::path p;
    ~Cleanup() { remove_staging_dir(p); }
  } cleanup{*staging};
  auto staged = import_user_data(archive_path, *staging);
  if (!staged) return make_err(std::move(staged.error()));
  if (auto r = preflight_staged_bundle(staged->manifest, staged->staging); !r) return make_err(std::move(r.error()));
  const BundleManifest& m = staged->manifest;
  PreviewSummary s;
  s.owner_user_id = m.owner.sdk_user_id;
  s.owner_display_name = m.owner.display_name;
  s.created_at = m.created_at;
  bool v3 = m.manifest_version == kManifestVersion;
  if (v3 && m.user) {
    for (std::string_view side : {"left", "right"}) {
      const auto& h = side == "left" ? m.user->hand_models.left : m.user->hand_models.right;
      s.items.push_back(item(fmt::format("hand_model.{}", side), std::nullopt, h.path, h.state, h.reason));
    }
  }
  for (const auto& d : m.devices) {
    s.device_sns.push_back(d.device_sn);
    if (!v3 && d.ik) {
      for (const auto& [name, prof] : d.ik->profiles) {
        if (prof.state != BundleEntryState::Present) continue;
        s.items.push_back(item("hand_model.legacy." + name, d.device_sn, prof.filename, BundleEntryState::Skipped,
                               BundleEntryReason::LegacyIkIgnored));
      }
    }
    s.items.push_back(item("tactile.model", d.device_sn, std::nullopt, d.tactile.model.state, d.tactile.model.reason));
    if (d.tactile.params.sensitivity || d.tactile.model.state == BundleEntryState::Present) {
      s.items.push_back(item("tactile.params", d.device_sn, std::nullopt, BundleEntryState::Present));
    } else {
      s.items.push_back(
          item("tactile.params", d.device_sn, std::nullopt, BundleEntryState::Missing, BundleEntryReason::ParamMissing));
    }
    for (const auto& r : d.tactile.runs) s.items.push_back(item("tactile.run", d.device_sn, r.name, r.state, r.reason));
    if (d.tactile.runs.empty()) s.items.push_back(item("tactile.run", d.device_sn, std::nullopt, BundleEntryState::Missing));
  }
  return s;
}

}  // namespace tovi_sdk::user_data
