/*
 * Reads a trained contact model from a directory and refuses anything it cannot confirm as a
 * complete, matching pair of files. load_checked makes that decision: with contact.json it checks
 * sizes and hashes, without it both files must carry the same pairing id. The open functions parse
 * the very bytes those checks read instead of opening the files again, so a file replaced in
 * between cannot slip in. An empty optional means that no model is there, while a damaged or
 * half-present one is an error. read_contact_model is a separate, stricter check of a pair that
 * does not consult the manifest.
 */
#include "tovi_tactile_calibrator/loader.hpp"

#include <cerrno>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/text.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_tactile_calibrator/bag.hpp"
#include "tovi_tactile_calibrator/npz.hpp"
#include "tovi_tactile_calibrator/safetensors.hpp"

namespace tovi_tactile_calibrator {

namespace fs = std::filesystem;
using tovi_core::make_err;
using tovi_core::platform::UniqueFd;

namespace {

CalibratorError parse_err(std::string text) { return CalibratorError::model_parse(std::move(text)); }

}  // namespace

std::string_view to_string(ManifestCheck c) {
  switch (c) {
    case ManifestCheck::Match: return "Match";
    case ManifestCheck::Mismatch: return "Mismatch";
    case ManifestCheck::ContractMismatch: return "ContractMismatch";
  }
  // For a value outside the enumerators, the answer is the refusing one.
  return "Mismatch";
}

// Gives the path of a file in the model directory and the size limit that applies to it; the
// manifest has a limit of its own.
std::pair<std::uint64_t, fs::path> artifact_limit(const fs::path& model_dir, std::string_view file_name) {
  std::uint64_t limit = file_name == CONTACT_JSON ? MAX_MANIFEST_BYTES : MAX_ARTIFACT_BYTES;
  return {limit, model_dir / tovi_core::platform::utf8_path(file_name)};
}

// Reads a whole regular file of at most limit bytes. The size is tested by path, again on the open
// descriptor and once more after reading, because the file can be replaced or grow between these
// steps.
CalResult<std::vector<std::uint8_t>> read_artifact_bytes(const fs::path& path, std::uint64_t limit) {
  const std::string p = path.string();
  namespace platform = tovi_core::platform;
  const auto st = platform::path_info(path);
  if (!st) return make_err(parse_err(fmt::format("contact_info: inspect {}: {}", p, st.error().to_string())));
  if (!st->is_regular()) {
    return make_err(
        parse_err(fmt::format("contact_info: {} must be a regular file (symlinks and special files are rejected)", p)));
  }
  if (st->size > limit) {
    return make_err(parse_err(fmt::format("contact_info: {} is {} bytes, above {}-byte limit", p, st->size, limit)));
  }
  // No following a link and no blocking on a FIFO swapped in after the inspection.
  auto opened = platform::open_file(path, platform::kRead | platform::kNoFollow | platform::kNonBlocking);
  if (!opened) return make_err(parse_err(fmt::format("contact_info: open {}: {}", p, opened.error().to_string())));
  UniqueFd fd = std::move(opened).value();
  // Asks the descriptor, not the path, so the answer is about the file that will actually be read.
  const auto fst = platform::file_info(fd.get());
  if (!fst) return make_err(parse_err(fmt::format("contact_info: stat {}: {}", p, fst.error().to_string())));
  if (!fst->is_regular() || fst->size > limit) {
    return make_err(parse_err(fmt::format("contact_info: {} changed to an unsafe file while opening", p)));
  }
  std::vector<std::uint8_t> out;
  // The size was bounded just above, so an oversized file cannot cause a huge allocation.
  out.reserve(static_cast<std::size_t>(fst->size));
  if (auto r = tovi_core::platform::read_to_end(fd.get(), out, limit); !r) {
    return make_err(parse_err(fmt::format("contact_info: read {}: {}", p, r.error().to_string())));
  }
  if (out.size() > limit) return make_err(parse_err(fmt::format("contact_info: {} grew above {}-byte limit while reading", p, limit)));
  return out;
}

// Tells absent (false) from unreadable or not a regular file (both errors), so that a permission
// problem is not taken for a missing model.
CalResult<bool> artifact_present(const fs::path& path) {
  const auto st = tovi_core::platform::path_info(path);
  if (!st) {
    if (st.error().not_found()) return false;
    return make_err(CalibratorError::io_ctx(fmt::format("inspect {}", path.string()), st.error()));
  }
  if (!st->is_regular()) {
    return make_err(CalibratorError::model_load(
        path, "model artifact must be a regular file (symlinks and special files are rejected)"));
  }
  return true;
}

CalResult<std::optional<ContactInfo>> read_contact_info(const fs::path& model_dir) {
  auto [limit, path] = artifact_limit(model_dir, CONTACT_JSON);
  // Looked up here first because read_artifact_bytes reports a missing file as an error, whereas a
  // missing manifest is a valid answer: the directory may hold a legacy pair.
  if (const auto st = tovi_core::platform::path_info(path); !st) {
    if (st.error().not_found()) return std::optional<ContactInfo>();
    return make_err(parse_err(fmt::format("contact_info: inspect {}: {}", path.string(), st.error().to_string())));
  }
  auto bytes = read_artifact_bytes(path, limit);
  if (!bytes) return make_err(std::move(bytes.error()));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto info = tovi_core::codec::from_json<ContactInfo>(text);
  if (!info) return make_err(parse_err(fmt::format("contact_info: parse {}: {}", path.string(), info.error().to_string())));
  // Only newer formats are refused; equal and older version numbers pass.
  if (info->format_version > CONTACT_FORMAT_VERSION) {
    return make_err(CalibratorError::unsupported(fmt::format("contact_info: {} declares format_version {} > supported {}",
                                                             path.string(), info->format_version,
                                                             CONTACT_FORMAT_VERSION)));
  }
  return std::optional<ContactInfo>(std::move(*info));
}

namespace {

// The two data files of a model directory as they were read for its checks.
struct ModelBytes {
  std::vector<std::uint8_t> weights, arrays;
};

// Compares the directory with its manifest. A disagreement is returned as a ManifestCheck value,
// while a file that cannot be read is an error. keep may be null; its contents are complete only
// on Match, since a mismatch in the second file leaves the first already stored.
CalResult<ManifestCheck> verify_manifest_bytes(const ContactInfo& info, const fs::path& model_dir, ModelBytes* keep) {
  // Tested before any data file is read: a model made for other dimensions is of no use even when
  // its files are intact.
  if (info.contract.tactile_pixels != TAXEL_COUNT || info.contract.state_dim != STATE_DIM) {
    return ManifestCheck::ContractMismatch;
  }
  // Together with the two lookups below this means exactly these two names, so an extra entry is a
  // mismatch too.
  if (info.entries.size() != 2) return ManifestCheck::Mismatch;
  for (std::string_view name : {CONTACT_SAFETENSORS, CONTACT_NPZ}) {
    auto it = info.entries.find(std::string(name));
    if (it == info.entries.end()) return ManifestCheck::Mismatch;
    auto bytes = read_artifact_bytes(model_dir / tovi_core::platform::utf8_path(name), MAX_ARTIFACT_BYTES);
    if (!bytes) return make_err(std::move(bytes.error()));
    // The size comparison is cheap and spares hashing a truncated file.
    if (bytes->size() != it->second.bytes) return ManifestCheck::Mismatch;
    if (sha256_hex(*bytes) != it->second.sha256) return ManifestCheck::Mismatch;
    // Moved out only after hashing, so the kept bytes are the ones the hash covered.
    if (keep) (name == CONTACT_NPZ ? keep->arrays : keep->weights) = std::move(*bytes);
  }
  return ManifestCheck::Match;
}

}  // namespace

CalResult<ManifestCheck> verify_contact_manifest(const ContactInfo& info, const fs::path& model_dir) {
  return verify_manifest_bytes(info, model_dir, nullptr);
}

namespace {

// A directory written before contact.json existed: both files carry the same pairing id.
CalResult<void> check_legacy_pair(const ContactModelPaths& paths, ModelBytes* keep) {
  auto weights = read_artifact_bytes(paths.safetensors_path, MAX_ARTIFACT_BYTES);
  if (!weights) return make_err(std::move(weights.error()));
  auto arrays = read_artifact_bytes(paths.npz_path, MAX_ARTIFACT_BYTES);
  if (!arrays) return make_err(std::move(arrays.error()));
  auto npz = NpzArchive::open(*arrays);
  if (!npz) return make_err(parse_err(fmt::format("open legacy NPZ: {}", npz.error())));
  // Sixteen raw bytes in the NPZ stand against 32 hex characters in the safetensors metadata.
  auto id = read_npz_u8(*npz, "contact_pair_id", 16);
  if (!id) return make_err(std::move(id.error()));
  auto header = parse_safetensors_header(*weights);
  if (!header) return make_err(parse_err(fmt::format("parse legacy safetensors pairing metadata: {}", header.error())));
  // Stays null both when there is no metadata at all and when it lacks the key. Otherwise it
  // points into header, which must outlive its use.
  const std::string* value = nullptr;
  if (header->metadata) {
    auto it = header->metadata->find("contact_pair_id");
    if (it != header->metadata->end()) value = &it->second;
  }
  if (!value) {
    return make_err(parse_err(fmt::format(
        "unmarked legacy pair: safetensors metadata lacks {}=; explicitly migrate the trusted pair by writing contact.json",
        "contact_pair_id")));
  }
  bool hex = value->size() == 32;
  // Uppercase is refused, because the text comparison below works with lowercase.
  for (char c : *value) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) {
    return make_err(parse_err(fmt::format("legacy safetensors {} must be {} lowercase hex characters", "contact_pair_id", 32)));
  }
  std::string want;
  // Two digits per byte with a leading zero: bytes 0a and ff give "0aff". Without the padding,
  // different ids could yield the same text.
  for (std::uint8_t b : *id) want += fmt::format("{:02x}", b);
  if (want != *value) return make_err(parse_err("legacy pair ID mismatch between contact.npz and contact.safetensors"));
  // Comes last, because the archive and header above were opened on these buffers and the moves
  // empty them.
  if (keep) *keep = {std::move(*weights), std::move(*arrays)};
  return {};
}

}  // namespace

// Reads and parses a pair only to see whether that succeeds, and keeps none of the results. It
// requires bias_offset and thr_scale_user, which parse_contact_npz accepts as absent. The lengths
// of state_mean and state_std are settled by the build step at the end.
CalResult<void> read_contact_model(const ContactModelPaths& paths) {
  auto weights = read_artifact_bytes(paths.safetensors_path, MAX_ARTIFACT_BYTES);
  if (!weights) return make_err(std::move(weights.error()));
  auto header = parse_safetensors_header(*weights);
  if (!header) return make_err(parse_err(fmt::format("parse contact.safetensors: {}", header.error())));
  auto arrays = read_artifact_bytes(paths.npz_path, MAX_ARTIFACT_BYTES);
  if (!arrays) return make_err(std::move(arrays.error()));
  auto npz = NpzArchive::open(*arrays);
  if (!npz) return make_err(parse_err(fmt::format("open contact.npz: {}", npz.error())));
  for (std::string_view name : {"z_threshold", "bias_offset"}) {
    if (auto r = read_npz_f32(*npz, name, TAXEL_COUNT); !r) return make_err(std::move(r.error()));
  }
  if (auto r = read_npz_u8(*npz, "valid_mask", TAXEL_COUNT); !r) return make_err(std::move(r.error()));
  for (std::string_view name : {"state_mean", "state_std"}) {
    if (auto r = read_npz_f64(*npz, name); !r) return make_err(std::move(r.error()));
  }
  if (auto r = read_npz_f32(*npz, "thr_scale_user", 1); !r) return make_err(std::move(r.error()));
  // Then the model itself, as the glove builds it: every tensor's name, shape and type.
  if (auto m = build_contact_model(*weights, *arrays); !m) return make_err(std::move(m.error()));
  return {};
}

namespace {

// The fail-closed decision of load_contact_model; with `keep`, the bytes its checks read.
CalResult<std::optional<ContactModelPaths>> load_checked(const std::optional<fs::path>& model_dir, ModelBytes* keep) {
  using Out = std::optional<ContactModelPaths>;
  // No directory or a relative path counts as having no model, not as an error.
  if (!model_dir || !model_dir->is_absolute()) return Out();
  const fs::path& dir = *model_dir;
  ContactModelPaths paths{dir / CONTACT_SAFETENSORS, dir / CONTACT_NPZ};
  auto refuse = [&](std::string reason) { return make_err(CalibratorError::model_load(dir, std::move(reason))); };
  // Looked for before anything else: while the marker exists the files may be only partly
  // published, so even a readable contact.json is not consulted.
  if (tovi_core::platform::path_info(dir / CONTACT_SENTINEL)) {
    return refuse("model publication is incomplete: contact.json commit marker not finalized");
  }
  // Two layers here: the result says whether the lookup worked, the optional inside it whether
  // contact.json exists.
  auto info = read_contact_info(dir);
  if (!info) return make_err(std::move(info.error()));
  auto weights = artifact_present(paths.safetensors_path);
  if (!weights) return make_err(std::move(weights.error()));
  auto arrays = artifact_present(paths.npz_path);
  if (!arrays) return make_err(std::move(arrays.error()));
  if (*info) {
    // The manifest promises both files, so a gap is an error and does not fall back to the legacy
    // rules.
    if (!*weights || !*arrays) return refuse("contact.json present but a data file is missing (fail closed)");
    auto check = verify_manifest_bytes(**info, dir, keep);
    if (!check) return make_err(std::move(check.error()));
    switch (*check) {
      case ManifestCheck::Match: return Out(std::move(paths));
      case ManifestCheck::Mismatch: return refuse("contact.json fingerprint mismatch (half-written or corrupted model dir)");
      case ManifestCheck::ContractMismatch:
        return refuse(fmt::format("contact.json contract mismatch (this build expects {} taxels / {} state dims)",
                                  TAXEL_COUNT, STATE_DIM));
    }
  }
  // From here on there is no manifest. Neither file means no model, one alone is refused, and both
  // go through the pairing check.
  if (!*weights && !*arrays) return Out();
  if (*weights != *arrays) {
    return refuse("incomplete legacy model: only one of contact.safetensors/contact.npz present (fail closed)");
  }
  if (auto r = check_legacy_pair(paths, keep); !r) return make_err(std::move(r.error()));
  return Out(std::move(paths));
}

}  // namespace

// Gives only the paths of a pair that passed; the bytes the checks read are dropped. Callers that
// want the content use open_contact_model or open_contact_arrays.
CalResult<std::optional<ContactModelPaths>> load_contact_model(const std::optional<fs::path>& model_dir) {
  return load_checked(model_dir, nullptr);
}

// Decodes the per-taxel and per-joint arrays. z_threshold, valid_mask, state_mean and state_std
// are required; thr_scale_user and bias_offset may be absent, which differs from being present but
// unreadable.
CalResult<ContactArrays> parse_contact_npz(std::span<const std::uint8_t> bytes) {
  auto npz = NpzArchive::open(bytes);
  if (!npz) return make_err(parse_err(fmt::format("open NPZ: {}", npz.error())));
  ContactArrays a;
  auto z = read_npz_f32(*npz, "z_threshold", TAXEL_COUNT);
  if (!z) return make_err(std::move(z.error()));
  a.z_threshold = std::move(*z);
  auto mask = read_npz_u8(*npz, "valid_mask", TAXEL_COUNT);
  if (!mask) return make_err(std::move(mask.error()));
  a.valid_mask = std::move(*mask);
  auto mean = read_npz_f64(*npz, "state_mean");
  if (!mean) return make_err(std::move(mean.error()));
  a.state_mean = std::move(*mean);
  auto spread = read_npz_f64(*npz, "state_std");
  if (!spread) return make_err(std::move(spread.error()));
  a.state_std = std::move(*spread);
  // An error means that the entry could not be opened, false that the archive has no such entry.
  auto present = [&](std::string_view name) -> CalResult<bool> {
    auto arr = npz->array(name);
    if (!arr) return make_err(parse_err(fmt::format("npz field {}: open: {}", name, arr.error())));
    return arr->has_value();
  };
  auto has_scale = present("thr_scale_user");
  if (!has_scale) return make_err(std::move(has_scale.error()));
  if (*has_scale) {
    auto scale = read_npz_f32_scalar(*npz, "thr_scale_user");
    if (!scale) return make_err(std::move(scale.error()));
    // Tested before the clamp, since std::clamp returns NaN unchanged and the thresholds would
    // then never be exceeded.
    if (!std::isfinite(*scale)) {
      return make_err(parse_err(fmt::format("npz field {}: non-finite scalar {}", "thr_scale_user",
                                            tovi_core::text::f32_display(*scale))));
    }
    // The stored scale is limited, not refused: 5.0 becomes 2.0 and 0.1 becomes 0.3. Without the
    // field, a keeps the scale it was constructed with.
    a.thr_scale_user = std::clamp(*scale, 0.3f, 2.0f);
  }
  auto has_bias = present("bias_offset");
  if (!has_bias) return make_err(std::move(has_bias.error()));
  if (*has_bias) {
    auto bias = read_npz_f32(*npz, "bias_offset", TAXEL_COUNT);
    if (!bias) return make_err(std::move(bias.error()));
    a.bias_offset = std::move(*bias);
  } else {
    a.bias_offset.assign(TAXEL_COUNT, 0.0f);
  }
  // state_mean and state_std were read without an expected count, so this is where their length is
  // enforced. contact_residual_infer indexes all of these but z_threshold up to the fixed
  // dimensions without checking again.
  const std::pair<std::string_view, std::size_t> lengths[] = {
      {"z_threshold", a.z_threshold.size()}, {"valid_mask", a.valid_mask.size()}, {"state_mean", a.state_mean.size()},
      {"state_std", a.state_std.size()},     {"bias_offset", a.bias_offset.size()}};
  const std::size_t want[] = {TAXEL_COUNT, TAXEL_COUNT, STATE_DIM, STATE_DIM, TAXEL_COUNT};
  for (std::size_t i = 0; i < 5; ++i) {
    if (lengths[i].second != want[i]) {
      return make_err(CalibratorError::contract(fmt::format("{} length {} != {}", lengths[i].first, lengths[i].second, want[i])));
    }
  }
  return a;
}

CalResult<ContactModel> build_contact_model(std::span<const std::uint8_t> weights, std::span<const std::uint8_t> arrays) {
  auto a = parse_contact_npz(arrays);
  if (!a) return make_err(std::move(a.error()));
  // The dimensions come from this build, not from the file, so weights of any other shape fail.
  // The 0.1 is the floor of the predicted spread, the same as in default_contact_model.
  auto mlp = baseline_mlp_fast(weights, STATE_DIM, TAXEL_COUNT, 0.1f);
  if (!mlp) return make_err(std::move(mlp.error()));
  // The network is shared and const, so copies of the model refer to one set of weights.
  return ContactModel{std::move(*a), std::make_shared<const BaselineMlp>(std::move(*mlp))};
}

// Three outcomes: a model, an empty optional when there is nothing to load, or an error. A caller
// should not treat the last two alike, since an error means that something is there but was
// refused.
CalResult<std::optional<ContactModel>> open_contact_model(const std::optional<fs::path>& model_dir) {
  ModelBytes bytes;
  auto paths = load_checked(model_dir, &bytes);
  if (!paths) return make_err(std::move(paths.error()));
  if (!*paths) return std::optional<ContactModel>();
  // bytes is filled by now, because both routes to a non-empty path, the manifest match and the
  // legacy pair, store into keep.
  auto model = build_contact_model(bytes.weights, bytes.arrays);
  if (!model) return make_err(std::move(model.error()));
  TOVI_LOG_INFO("tovi_tactile_calibrator::loader", "tovi_tactile_calibrator: loaded trained model from {}",
                (*paths)->safetensors_path.string());
  return std::optional<ContactModel>(std::move(*model));
}

// For callers that need only the thresholds and other arrays. The weights file is still read and
// checked as part of the pair, but its tensors are not decoded, so a wrong tensor shape does not
// show up here.
CalResult<std::optional<ContactArrays>> open_contact_arrays(const std::optional<fs::path>& model_dir) {
  ModelBytes bytes;
  auto paths = load_checked(model_dir, &bytes);
  if (!paths) return make_err(std::move(paths.error()));
  if (!*paths) return std::optional<ContactArrays>();
  auto arrays = parse_contact_npz(bytes.arrays);
  if (!arrays) return make_err(std::move(arrays.error()));
  return std::optional<ContactArrays>(std::move(*arrays));
}

}  // namespace tovi_tactile_calibrator
