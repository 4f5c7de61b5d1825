/*
 * Stores calibration bags as postcard bytes, reads them back and lists them by age. Reading
 * inspects the path, loads the file, decodes it and then checks the series, so a bag returned by
 * read_bag_file has passed the shape and value checks. Writing encodes the bag as given; a caller
 * that needs those checks first runs validate_bag_series itself. Listing goes by extension and
 * modification time without opening the files, so a listed path can still be refused on reading.
 */
#include "tovi_tactile_calibrator/bag.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "tovi_core/codec/record_table.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/text.hpp"

namespace tovi_tactile_calibrator {

namespace fs = std::filesystem;
namespace cd = tovi_core::codec;
using tovi_core::make_err;
using tovi_core::platform::UniqueFd;

// ---- record table ----------------------------------------------------------------------------

constexpr cd::FieldDesc kBagFields[] = {
    TOVI_FIELD(CalibrationBag, schema, cd::kStringDesc),
    TOVI_FIELD(CalibrationBag, pose, cd::kStringDesc),
    TOVI_FIELD(CalibrationBag, hand_side, cd::kStringDesc),
    TOVI_FIELD(CalibrationBag, recorded_at, cd::kStringDesc),
    TOVI_FIELD(CalibrationBag, frames, cd::kU32Desc),
    TOVI_FIELD(CalibrationBag, rows, cd::kU16Desc),
    TOVI_FIELD(CalibrationBag, cols, cd::kU16Desc),
    TOVI_FIELD(CalibrationBag, t, cd::kVecF64Desc),
    TOVI_FIELD(CalibrationBag, qpos, cd::kVecF64Desc),
    TOVI_FIELD(CalibrationBag, pressure, cd::kVecF32Desc),
};
// Postcard stores no field names or tags, so the order and types in kBagFields are the file
// format. Moving, adding or retyping an entry makes existing bags undecodable or misread.
TOVI_RECORD(CalibrationBag, kBagFields,
            {.type_path = "tovi_tactile_calibrator::CalibrationBag",
             .codecs = cd::kPostcardEncode | cd::kPostcardDecode})

std::vector<std::uint8_t> encode_bag(const CalibrationBag& bag) { return cd::to_postcard(bag); }

tovi_core::Result<CalibrationBag, cd::PostcardError> decode_bag(std::span<const std::uint8_t> bytes) {
  return cd::from_postcard<CalibrationBag>(bytes);
}

// ---- validation ------------------------------------------------------------------------------

CalResult<void> validate_bag_series(const CalibrationBag& b) {
  auto bad = [](std::string r) { return make_err(CalibratorError::invalid_bag(std::move(r))); };
  if (b.schema != BAG_SCHEMA) return bad(fmt::format("bag schema {} != {}", b.schema, BAG_SCHEMA));
  if (b.rows != TAXEL_ROWS || b.cols != TAXEL_COLS) {
    return bad(fmt::format("bag tactile dims {}x{} != expected {}x{}; re-record with current firmware/SDK", b.rows,
                           b.cols, TAXEL_ROWS, TAXEL_COLS));
  }
  // Widened to 64 bits so the products below cannot wrap: 6,000,000 frames of 744 taxels are
  // 4,464,000,000 values, more than 32 bits hold.
  const std::uint64_t frames = b.frames;
  // With zero frames all three vectors must be empty, and the value checks below then pass.
  if (b.t.size() != frames) return bad(fmt::format("t len {} != frames {}", b.t.size(), frames));
  if (b.qpos.size() != frames * QPOS_DIM) {
    return bad(fmt::format("qpos len {} != frames*{} = {}", b.qpos.size(), QPOS_DIM, frames * QPOS_DIM));
  }
  if (b.pressure.size() != frames * TAXEL_COUNT) {
    return bad(fmt::format("pressure len {} != frames*{} = {}", b.pressure.size(), TAXEL_COUNT, frames * TAXEL_COUNT));
  }
  // Runs before the order check, which would accept a final infinity: 1, 2, inf is strictly
  // increasing.
  if (!std::all_of(b.t.begin(), b.t.end(), [](double v) { return std::isfinite(v); })) {
    return bad("timestamp contains NaN or infinity");
  }
  for (std::size_t i = 1; i < b.t.size(); ++i) {
    if (!(b.t[i] > b.t[i - 1])) return bad("timestamps must be strictly increasing (no duplicates or reversal)");
  }
  if (!std::all_of(b.qpos.begin(), b.qpos.end(), [](double v) { return std::isfinite(v); })) {
    return bad("qpos contains NaN or infinity");
  }
  // NaN is allowed here, unlike in qpos: it marks a taxel without a value, which training turns
  // into 0 with a cleared mask.
  if (std::any_of(b.pressure.begin(), b.pressure.end(), [](float v) { return std::isinf(v); })) {
    return bad("pressure contains infinity");
  }
  return {};
}

// ---- files -----------------------------------------------------------------------------------

namespace {


}  // namespace

CalResult<void> write_bag_file(const fs::path& path, const CalibrationBag& bag) {
  // A bare file name has an empty parent, which create_directories would be asked to create.
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      return make_err(CalibratorError::io_ctx(fmt::format("create_dir_all {}", path.parent_path().string()),
                                              IoError::from_error_code(ec)));
    }
  }
  // The temp file sits beside the target: "run1.bag" and "run1" both give "run1.bag.tmp",
  // "run1.dat" gives "run1.dat.tmp". The final ".tmp" keeps leftovers out of list_bag_files. An
  // extension that is not UTF-8 is replaced by "bag" as well.
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !tovi_core::text::from_utf8(ext).ok()) ext = "bag";
  fs::path tmp = path;
  tmp.replace_extension(fmt::format("{}.tmp", ext));

  std::vector<std::uint8_t> bytes = encode_bag(bag);  // the growable encoder cannot fail

  // Flushed before the rename, so that a crash never leaves a short file under the bag's name; a
  // temp file left by an earlier attempt is overwritten, and a failed one stays for inspection.
  tovi_core::platform::AtomicWriteOptions opts{
      .temp_name = tmp.filename().string(), .reuse_temp = true, .keep_temp_on_failure = true};
  auto r = tovi_core::platform::write_file_atomic(path, std::as_bytes(std::span(bytes)), opts);
  if (r) return {};
  const IoError& e = r.error();
  // The failed step decides which path the message names. After a SyncDir failure the new bag
  // already stands under its final name and only its durability is in doubt; the earlier steps
  // fail before the rename has taken effect.
  switch (r.error().step) {
    case tovi_core::platform::AtomicWriteStep::Rename:
      return make_err(CalibratorError::io_ctx(fmt::format("rename to {}", path.string()), e));
    case tovi_core::platform::AtomicWriteStep::SyncDir:
      return make_err(CalibratorError::io_ctx(fmt::format("sync {}", tmp.parent_path().string()), e));
    default: return make_err(CalibratorError::io_ctx(fmt::format("write {}", tmp.string()), e));
  }
}

CalResult<CalibrationBag> read_bag_file(const fs::path& path) {
  namespace platform = tovi_core::platform;
  const auto st = platform::path_info(path);
  if (!st) return make_err(CalibratorError::io_ctx(fmt::format("inspect {}", path.string()), st.error()));
  if (!st->is_regular()) {
    return make_err(CalibratorError::invalid_bag(fmt::format(
        "bag path {} must be a regular file (symlinks and special files are rejected)", path.string())));
  }
  // Checked before the reserve below, so an oversized file costs no memory. A file of exactly the
  // limit is accepted.
  if (st->size > BAG_SIZE_LIMIT) {
    return make_err(
        CalibratorError::invalid_bag(fmt::format("bag path {} exceeds {}-byte limit", path.string(), BAG_SIZE_LIMIT)));
  }
  auto read_err = [&](IoError e) { return make_err(CalibratorError::io_ctx(fmt::format("read {}", path.string()), e)); };
  // O_NOFOLLOW: a link swapped in after the inspection is not followed either.
  auto opened = platform::open_file(path, platform::kRead | platform::kNoFollow);
  if (!opened) return read_err(std::move(opened).error());
  UniqueFd fd = std::move(opened).value();
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(st->size));
  if (auto r = tovi_core::platform::read_to_end(fd.get(), bytes, BAG_SIZE_LIMIT); !r) return read_err(std::move(r.error()));
  // The file grew after it was measured: the limit still holds.
  if (bytes.size() > BAG_SIZE_LIMIT) {
    return make_err(
        CalibratorError::invalid_bag(fmt::format("bag path {} exceeds {}-byte limit", path.string(), BAG_SIZE_LIMIT)));
  }
  // Decoding proves only that the bytes form a record; lengths, dimensions and values are still
  // unchecked until validate_bag_series.
  auto bag = decode_bag(bytes);
  if (!bag) return make_err(CalibratorError::invalid_bag(fmt::format("bag postcard decode: {}", cd::to_string(bag.error()))));
  if (auto ok = validate_bag_series(*bag); !ok) return make_err(std::move(ok.error()));
  return std::move(*bag);
}

CalResult<std::vector<fs::path>> list_bag_files(const fs::path& dir) {
  std::error_code ec;
  // With the error code overload a missing or unreadable path also yields false, so it is reported
  // as not a directory.
  if (!fs::is_directory(dir, ec)) {
    return make_err(CalibratorError::invalid_bag(fmt::format("not a directory: {}", dir.string())));
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return make_err(CalibratorError::io_ctx(fmt::format("read_dir {}", dir.string()), IoError::from_error_code(ec)));
  // The time is read once per file, so the sort compares fixed values even if a file is modified
  // meanwhile.
  struct Entry {
    fs::path path;
    std::int64_t mtime_ns;
  };
  std::vector<Entry> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return make_err(CalibratorError::from_io(IoError::from_error_code(ec)));
    const fs::path& p = it->path();
    // The match is exact and case-sensitive: "a.BAG" and "a.bag.tmp" are skipped.
    if (p.extension() != ".bag") continue;
    const auto st = tovi_core::platform::path_info(p);
    // One entry that cannot be inspected, such as a file deleted during the scan, fails the whole
    // listing.
    if (!st) return make_err(CalibratorError::from_io(st.error()));
    kept.push_back({p, st->mtime_ns});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // without this check a partial list would be returned as complete.
  if (ec) return make_err(CalibratorError::from_io(IoError::from_error_code(ec)));
  // Oldest first; files with equal times keep the order in which the directory returned them.
  std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
    return a.mtime_ns < b.mtime_ns;
  });
  std::vector<fs::path> out;
  out.reserve(kept.size());
  for (auto& e : kept) out.push_back(std::move(e.path));
  return out;
}

}  // namespace tovi_tactile_calibrator
