#include "tovi_tactile_calibrator/contact_info.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/record_table.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/sha256.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_core/text.hpp"

namespace tovi_tactile_calibrator {

namespace fs = std::filesystem;
namespace cd = tovi_core::codec;
using tovi_core::make_err;

// ---- manifest tables -------------------------------------------------------------------------

constexpr std::uint32_t kJsonCodecs = cd::kJsonEncode | cd::kJsonDecode;

constexpr cd::FieldDesc kContactContractFields[] = {
    TOVI_FIELD(ContactContract, tactile_pixels, cd::kU64Desc),
    TOVI_FIELD(ContactContract, state_dim, cd::kU64Desc),
};
TOVI_RECORD(ContactContract, kContactContractFields,
            {.type_path = "tovi_tactile_calibrator::ContactContract", .codecs = kJsonCodecs})

constexpr cd::FieldDesc kFileEntryFields[] = {
    TOVI_FIELD(FileEntry, sha256, cd::kStringDesc),
    TOVI_FIELD(FileEntry, bytes, cd::kU64Desc),
};
TOVI_RECORD(FileEntry, kFileEntryFields, {.type_path = "tovi_tactile_calibrator::FileEntry", .codecs = kJsonCodecs})

constexpr cd::TypeDesc kOptText = cd::optional_of<std::string>(cd::kStringDesc);
constexpr cd::FieldDesc kProvenanceFields[] = {
    TOVI_FIELD(Provenance, device_sn, kOptText),
    TOVI_FIELD(Provenance, run_id, kOptText),
    TOVI_FIELD(Provenance, trained_at, kOptText),
};
TOVI_RECORD(Provenance, kProvenanceFields, {.type_path = "tovi_tactile_calibrator::Provenance", .codecs = kJsonCodecs})

constinit const cd::TypeDesc kEntriesDesc = cd::map_of<FileEntry>(t_FileEntry);
constinit const cd::FieldDesc kContactInfoFields[] = {
    TOVI_FIELD(ContactInfo, format_version, cd::kU32Desc),
    TOVI_FIELD(ContactInfo, contract, t_ContactContract),
    {.name = "entries", .type = &kEntriesDesc, .offset = offsetof(ContactInfo, entries), .flags = cd::kSortedMap},
    {.name = "provenance", .type = &t_Provenance, .offset = offsetof(ContactInfo, provenance),
     .flags = cd::kDefaultWhenMissing},
};
TOVI_RECORD(ContactInfo, kContactInfoFields,
            {.type_path = "tovi_tactile_calibrator::ContactInfo", .codecs = kJsonCodecs})

std::string contact_info_json(const ContactInfo& info) { return cd::to_json_pretty(info); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return tovi_core::platform::sha256_hex(bytes); }

// ---- crash-safe files ------------------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

std::string os_text(int e) { return IoError::from_errno(e).to_string(); }
CalibratorError parse_err(std::string text) { return CalibratorError::model_parse(std::move(text)); }

// ".<name>.<tag>.<pid>.<n>.tmp" in `dir`.
fs::path temp_sibling(const fs::path& dir, std::string_view name, std::string_view tag) {
  std::uint64_t n = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return dir / tovi_core::platform::utf8_path(fmt::format(".{}.{}.{}.{}.tmp", name, tag,
                                                  static_cast<long long>(tovi_core::platform::process_id()), n));
}

}  // namespace

CalResult<void> write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return make_err(parse_err(fmt::format("contact_info: {} has no parent", target.string())));
  fs::path name = target.filename();
  if (name.empty() || name == "." || name == ".." || !tovi_core::text::from_utf8(name.string()).ok()) {
    return make_err(parse_err(fmt::format("contact_info: invalid file name {}", target.string())));
  }
  fs::path tmp = temp_sibling(parent, name.string(), "write");
  // A failed write leaves its temp file behind for inspection.
  tovi_core::platform::AtomicWriteOptions opts{.temp_name = tmp.filename().string(), .keep_temp_on_failure = true};
  auto r = tovi_core::platform::write_file_atomic(target, std::as_bytes(bytes), opts);
  if (r) return {};
  using tovi_core::platform::AtomicWriteStep;
  const auto& e = r.error();
  switch (e.step) {
    case AtomicWriteStep::Create:
      return make_err(parse_err(fmt::format("contact_info: create {}: {}", tmp.string(), e.to_string())));
    case AtomicWriteStep::Write:
      return make_err(parse_err(fmt::format("contact_info: write {}: {}", tmp.string(), e.to_string())));
    case AtomicWriteStep::Rename:
      return make_err(
          parse_err(fmt::format("contact_info: rename {} -> {}: {}", tmp.string(), target.string(), e.to_string())));
    case AtomicWriteStep::SyncDir:
      return make_err(parse_err(fmt::format("contact_info: sync {}: {}", parent.string(), e.to_string())));
    default:
      return make_err(parse_err(fmt::format("contact_info: sync {}: {}", tmp.string(), e.to_string())));
  }
}

// ---- publication -----------------------------------------------------------------------------

namespace {

bool is_model_file(const fs::path& name) {
  return name == CONTACT_NPZ || name == CONTACT_SAFETENSORS || name == CONTACT_JSON || name == CONTACT_SENTINEL;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ".<file>.write.<pid>.<n>.tmp" of a model file (a write that did not finish).
bool is_model_temp(const fs::path& name) {
  const std::string n = name.string();
  for (std::string_view file : {CONTACT_NPZ, CONTACT_SAFETENSORS, CONTACT_JSON, CONTACT_SENTINEL}) {
    const std::string head = fmt::format(".{}.write.", file);
    if (n.starts_with(head) && n.ends_with(".tmp")) return true;
  }
  return false;
}

// The private directories a publication into `target` leaves in its parent when its process
// dies part-way: ".<name>.publish.<pid>.<n>.tmp" (the new model before the exchange, the
// previous one after it) and ".<name>.old.<pid>.<n>.tmp" (the previous model moved aside).
// Only those of processes that are gone; this process's may belong to a publication running now.
std::vector<fs::path> abandoned_publications(const fs::path& target) {
  std::vector<fs::path> out;
  const std::string head = fmt::format(".{}.", target.filename().string());
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (!n.starts_with(head) || !n.ends_with(".tmp")) continue;
    std::string_view rest(n);
    rest = rest.substr(head.size(), rest.size() - head.size() - 4);  // "<tag>.<pid>.<n>"
    const auto d1 = rest.find('.'), d2 = rest.rfind('.');
    if (d1 == std::string_view::npos || d1 == d2) continue;
    const std::string_view tag = rest.substr(0, d1), pid = rest.substr(d1 + 1, d2 - d1 - 1);
    if ((tag != "publish" && tag != "old") || !all_digits(pid) || !all_digits(rest.substr(d2 + 1))) continue;
    std::int32_t p = 0;
    if (std::from_chars(pid.data(), pid.data() + pid.size(), p).ec != std::errc{} || p <= 0 ||
        p == tovi_core::platform::process_id()) {
      continue;
    }
    // Alive, or not ours to judge.
    if (tovi_core::platform::process_state(p) != tovi_core::platform::ProcessState::Gone) continue;
    const auto st = tovi_core::platform::path_info(it->path());
    if (!st || !st->is_directory()) continue;
    out.push_back(it->path());
  }
  return out;
}

// Moves the entries of a former model directory that are not part of a model (backups) into
// `target`, then removes it; anything that cannot be moved keeps it in place.
void retire_model_dir(const fs::path& old, const fs::path& target) {
  bool keep = false;
  std::error_code ec;
  for (fs::directory_iterator it(old, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path name = it->path().filename();
    if (is_model_file(name) || is_model_temp(name)) continue;
    fs::path to = target / name;
    if (!tovi_core::platform::rename_no_replace(it->path(), to)) keep = true;
  }
  if (ec) keep = true;
  if (keep) {
    TOVI_LOG_WARN("tovi_tactile_calibrator::contact_info", "contact_info: entries of the previous model directory kept at {}",
                  old.string());
  } else {
    (void)tovi_core::platform::remove_tree(old);
  }
}

// Puts the fully written directory `staged` in place of `target`. On success `*old` names the
// previous model directory (now at the staging path) or is empty when there was none.
CalResult<void> swap_into_place(const fs::path& staged, const fs::path& target, fs::path* old) {
  auto fail = [&](int e) {
    return make_err(
        parse_err(fmt::format("contact_info: rename {} -> {}: {}", staged.string(), target.string(), os_text(e))));
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    namespace platform = tovi_core::platform;
    auto exchanged = platform::rename_exchange(staged, target);
    if (exchanged) {
      *old = staged;
      return {};
    }
    int e = exchanged.error().code;
    if (e == ENOENT) {  // no model directory yet
      auto moved = platform::rename_no_replace(staged, target);
      if (moved) {
        old->clear();
        return {};
      }
      if (moved.error().already_exists()) continue;  // created meanwhile: exchange with it
      return fail(moved.error().code);
    }
    if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return fail(e);
    // No atomic exchange on this file system: move the old directory aside, then the new one
    // in, restoring the old one when that fails. Readers may briefly find no model.
    fs::path aside = temp_sibling(target.parent_path(), target.filename().string(), "old");
    if (auto r = platform::rename_replace(target, aside); !r) {
      if (r.error().not_found()) continue;
      return fail(r.error().code);
    }
    if (auto r = platform::rename_replace(staged, target); !r) {
      (void)platform::rename_replace(aside, target);
      return fail(r.error().code);
    }
    *old = aside;
    return {};
  }
  return fail(EBUSY);
}

}  // namespace

CalResult<void> publish_contact_model(const fs::path& model_dir, std::span<const std::uint8_t> weights,
                                      std::span<const std::uint8_t> arrays, Provenance provenance) {
  auto mkdir_err = [](const fs::path& p, const IoError& e) {
    return make_err(parse_err(fmt::format("contact_info: mkdir {}: {}", p.string(), e.to_string())));
  };
  fs::path target = model_dir.lexically_normal();
  if (target.has_filename() == false && target.has_parent_path()) target = target.parent_path();
  // A model directory that is a symbolic link is published at the link's target.
  namespace platform = tovi_core::platform;
  auto st = platform::path_info(target);
  if (st && st->is_symlink()) {
    std::error_code ec;
    fs::path resolved = fs::canonical(target, ec);
    if (ec) return mkdir_err(target, IoError::from_error_code(ec));
    target = resolved;
    st = platform::path_info(target);
  }
  const bool exists = static_cast<bool>(st);
  if (exists && !st->is_directory()) return mkdir_err(target, IoError::from_errno(ENOTDIR));
  fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) {
    return make_err(parse_err(fmt::format("contact_info: {} has no parent", target.string())));
  }
  {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return mkdir_err(parent, IoError::from_error_code(ec));
  }

  // 1. The new model, complete and flushed, in a private sibling directory.
  fs::path staged = temp_sibling(parent, target.filename().string(), "publish");
  if (auto r = platform::make_dir(staged, 0777); !r) return mkdir_err(staged, r.error());
  if (exists) (void)platform::set_mode(staged, st->mode & 07777);
  auto discard = [&](CalibratorError e) {
    (void)tovi_core::platform::remove_tree(staged);
    return make_err(std::move(e));
  };
  if (auto r = write_file_atomic(staged / CONTACT_NPZ, arrays); !r) return discard(std::move(r.error()));
  if (auto r = write_file_atomic(staged / CONTACT_SAFETENSORS, weights); !r) return discard(std::move(r.error()));
  ContactInfo info;
  info.entries[std::string(CONTACT_SAFETENSORS)] = {sha256_hex(weights), weights.size()};
  info.entries[std::string(CONTACT_NPZ)] = {sha256_hex(arrays), arrays.size()};
  info.provenance = std::move(provenance);
  std::string text = contact_info_json(info);
  if (auto r = write_file_atomic(staged / CONTACT_JSON,
                                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !r) {
    return discard(std::move(r.error()));
  }
  if (auto r = tovi_core::platform::sync_dir(staged); !r) {
    return discard(parse_err(fmt::format("contact_info: sync {}: {}", staged.string(), r.error().to_string())));
  }

  // 2. One atomic exchange with the model directory.
  fs::path old;
  if (auto r = swap_into_place(staged, target, &old); !r) return discard(std::move(r.error()));
  const auto synced = tovi_core::platform::sync_dir(parent);

  // 3. Entries that are not part of the model (backups) move on into the new directory; the
  // previous model files go. Anything that cannot be moved keeps the old directory alive. The
  // same holds for what an earlier publication left behind when its process died.
  if (!old.empty()) retire_model_dir(old, target);
  for (const fs::path& dir : abandoned_publications(target)) retire_model_dir(dir, target);
  if (!synced) {
    // The new model is in place; only its durability is in doubt.
    return make_err(parse_err(fmt::format("contact_info: sync {}: {}", parent.string(), synced.error().to_string())));
  }
  return {};
}

}  // namespace tovi_tactile_calibrator
