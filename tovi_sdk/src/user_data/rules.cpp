// Path rules, run completeness, the bag contract, SHA-256 and the contact-model seam.
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "tovi_core/text.hpp"

#include "../users/fs_util.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_sdk/user_data/bundle.hpp"
#include "tovi_tactile_calibrator/contact_info.hpp"

namespace tovi_sdk::user_data {

using tovi_core::make_err;

namespace {

// Matches an ASCII letter followed by a colon, whatever comes after: "C:" and "c:foo" match, "1:x"
// and "C" do not.
bool is_drive_prefix(std::string_view c) {
  return c.size() >= 2 && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z')) && c[1] == ':';
}

}  // namespace

// Keeps long names from the archive from flooding error messages. A name of exactly
// kMaxNameInMessage bytes is left whole; the cut respects UTF-8, so the message stays valid text.
std::string message_name(std::string_view name) {
  if (name.size() <= kMaxNameInMessage) return std::string(name);
  return std::string(tovi_core::text::truncate_utf8(name, kMaxNameInMessage)) + "…";
}

// Accepts text that can serve as one directory or file name. Both slashes and drive prefixes are
// refused on every platform, so a bundle is judged alike wherever it is imported. Names outside
// ASCII are allowed.
SdkResult<void> check_safe_path_segment(std::string_view text) {
  auto bad = [&] {
    return make_err(SdkError::invalid_data(fmt::format("unsafe path segment: {}", message_name(text))));
  };
  if (text.empty() || text == "." || text == ".." || is_drive_prefix(text)) return bad();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed: the first byte of "é", 0xC3, would then be -61, pass the c < 0x20
    // test and get the name refused.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return bad();
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return bad();
    }
  }
  return {};
}

// The limit counts bytes, not characters, so "é" uses two. install_run() builds longer names
// around this one, adding dots, a word and a token.
SdkResult<void> check_run_name(std::string_view run_name) {
  if (auto r = check_safe_path_segment(run_name); !r) return r;
  if (run_name.size() <= kMaxRunNameBytes) return {};
  return make_err(SdkError::invalid_data(fmt::format("tactile run name is {} bytes, more than the {} an imported run may hold: {}",
                                                     run_name.size(), kMaxRunNameBytes, message_name(run_name))));
}

// Splits an entry name into components at either slash, dropping empty ones and ".": "a//./b\c"
// gives a, b, c. Any ".." is refused, even in "a/../b", which would stay inside. An empty name
// succeeds with an empty list, so callers must be ready for no components.
SdkResult<std::vector<std::string>> safe_member_path(std::string_view name) {
  auto bad = [&] { return make_err(SdkError::invalid_data(fmt::format("unsafe zip entry: {}", message_name(name)))); };
  // Has to be tested up front: the loop drops empty components, so "/etc/x" would otherwise come
  // out as the harmless-looking etc, x.
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return bad();
  std::vector<std::string> out;
  std::size_t start = 0;
  bool first = true;
  // The bound includes name.size() because a trailing slash leaves start there: for "a/" the
  // second pass sees an empty component, drops it and breaks.
  while (start <= name.size()) {
    std::size_t sep = name.find_first_of("/\\", start);
    std::string_view c = name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (first && is_drive_prefix(c)) return bad();
    first = false;
    if (c == "..") return bad();
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

// A run is complete when its name starts with "run_", does not end in ".partial", and each of
// steps 1 to 4 has at least one bag. "step2_x.bag" counts for step 2; extra files do no harm.
bool is_complete_run(std::string_view run, const std::vector<std::string>& files) {
  if (run.rfind("run_", 0) != 0) return false;
  if (run.size() >= 8 && run.substr(run.size() - 8) == ".partial") return false;
  for (int k = 1; k <= 4; ++k) {
    std::string prefix = fmt::format("step{}_", k);
    bool found = false;
    for (const auto& f : files) {
      if (f.rfind(prefix, 0) == 0 && f.size() >= 4 && f.compare(f.size() - 4, 4, ".bag") == 0) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

// ---- bags ----------------------------------------------------------------------------------

namespace {

using tovi_core::codec::PostcardError;

// Walks a bag's postcard record without copying its series: the texts are checked for UTF-8
// and the lengths against the input exactly as the record's decoder does (same errors), the
// three series are only counted and stepped over. The input is `size` bytes seen through a
// window that `fetch` moves (for a file, only the header and the three lengths are read).
struct BagWalker {
  // Length of the whole input, not of the window; the bounds checks are made against this.
  std::uint64_t size = 0;
  // Null means that the window already holds the entire input, as in decode_bag_summary().
  const BagFetch* fetch = nullptr;
  std::span<const std::uint8_t> window;
  // Both are offsets in the whole input: base is where window[0] lies, pos is the next byte to
  // read. The byte at pos is therefore window[pos - base].
  std::uint64_t base = 0, pos = 0;
  // Backs the window after a fetch, so the next fetch invalidates any view taken from it.
  std::vector<std::uint8_t> buf;
  // Set when the data is malformed, whereas read_failed means the bytes could not be obtained. A
  // step that returns false has set one of the two.
  std::optional<PostcardError> error;
  bool read_failed = false;

  // Always returns false, so that a step can record its error and stop in one statement.
  bool fail(PostcardError e) {
    error = e;
    return false;
  }
  std::uint64_t left() const { return size - pos; }
  // Bytes [pos, pos + n) in the window (n <= left()).
  bool have(std::uint64_t n) {
    // With base 100 and a window of 10 bytes, pos 108 and n 2 fit (8 + 2 <= 10), but n 3 causes a
    // fetch starting at 108. The first test comes first because pos - base is unsigned.
    if (pos >= base && pos - base + n <= window.size()) return true;
    if (fetch == nullptr || !(*fetch)(pos, static_cast<std::size_t>(n), buf) || buf.size() < n) {
      read_failed = true;
      return false;
    }
    window = buf;
    base = pos;
    return true;
  }
  // An unsigned varint of `bits` bits: at most ceil(bits/7) bytes, the last within range.
  bool varint(int bits, std::uint64_t& out) {
    const int max = (bits + 6) / 7;
    // Largest value the last byte may hold. For 16 bits there are 3 bytes and the limit is 3; for
    // 32 bits, 5 and 15; for 64 bits, 10 and 1.
    const unsigned last_limit = (1u << (bits - 7 * (max - 1))) - 1;
    std::uint64_t v = 0;
    for (int i = 0; i < max; ++i) {
      if (pos == size) return fail(PostcardError::DeserializeUnexpectedEnd);
      if (!have(1)) return false;
      const std::uint8_t b = window[pos - base];
      ++pos;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        // For 16 bits FF FF 03 is 65535 and passes, while FF FF 04 would need a 17th bit and is
        // refused.
        if (i == max - 1 && b > last_limit) return fail(PostcardError::DeserializeBadVarint);
        out = v;
        return true;
      }
    }
    // Reached when even the last permitted byte has its continuation bit set.
    return fail(PostcardError::DeserializeBadVarint);
  }
  bool text(std::string_view& out) {
    std::uint64_t n = 0;
    if (!varint(64, n)) return false;
    // Tested before have(), which relies on n <= left(). It also stops an absurd length in a
    // broken file from turning into an equally large read.
    if (n > left()) return fail(PostcardError::DeserializeUnexpectedEnd);
    if (!have(n)) return false;
    // The view points into the window and is valid only until a later read moves it.
    out = std::string_view(reinterpret_cast<const char*>(window.data() + (pos - base)), static_cast<std::size_t>(n));
    if (!tovi_core::text::is_utf8(out)) return fail(PostcardError::DeserializeBadUtf8);
    pos += n;
    return true;
  }
  // Reads the element count and steps over the elements without fetching them. For a file, the
  // next have() then starts a new window past the skipped bytes.
  bool series(std::size_t elem, std::uint64_t& count) {
    if (!varint(64, count)) return false;
    // Dividing avoids overflow: 2^61 elements of 8 bytes would multiply to 0 in 64 bits and seem
    // to fit. With 20 bytes left, at most 2 such elements are accepted.
    if (count > left() / elem) return fail(PostcardError::DeserializeUnexpectedEnd);
    pos += count * elem;
    return true;
  }
};

// Reads the fields in record order; the && chain stops at the first failure, and reordering it
// would misread every later field. Only the schema text is kept, the other three are just
// validated.
tovi_core::Result<BagSummary, std::string> walk_bag(BagWalker& w, bool& read_failed) {
  BagSummary s;
  std::string_view schema, other;
  std::uint64_t frames = 0, rows = 0, cols = 0;
  // The schema is kept before the window moves on.
  const bool ok = w.text(schema) && (s.schema = std::string(schema), true) && w.text(other) && w.text(other) &&
                  w.text(other) && w.varint(32, frames) && w.varint(16, rows) && w.varint(16, cols) &&
                  w.series(8, s.t_len) && w.series(8, s.qpos_len) && w.series(4, s.pressure_len);
  read_failed = w.read_failed;
  if (!ok) {
    if (w.read_failed) return make_err(std::string("read failed"));
    return make_err(std::string(tovi_core::codec::to_string(*w.error)));
  }
  // These casts lose nothing, since varint() has already limited the values to 32 and 16 bits.
  s.frames = static_cast<std::uint32_t>(frames);
  s.rows = static_cast<std::uint16_t>(rows);
  s.cols = static_cast<std::uint16_t>(cols);
  return s;
}

// Checks a decoded summary against the expected shape and returns its frame count. The first
// mismatch is the one reported, with the schema ahead of the sizes. Zero frames with three empty
// series meets the contract.
tovi_core::Result<std::uint32_t, std::string> bag_contract(const tovi_core::Result<BagSummary, std::string>& s) {
  if (!s) return make_err(fmt::format("bag decode failed: {}", s.error()));
  if (s->schema != kBagSchema) return make_err(fmt::format("bag schema {} != {}", s->schema, kBagSchema));
  if (s->rows != kTactileRows || s->cols != kTactileCols) {
    return make_err(fmt::format("bag tactile dims {}x{} != expected {}x{}", s->rows, s->cols, kTactileRows, kTactileCols));
  }
  // Widened to 64 bits so that the products below are not computed in 32 bits, where a large frame
  // count could wrap and match by accident.
  std::uint64_t f = s->frames;
  if (s->t_len != f) return make_err(fmt::format("bag t len {} != frames {}", s->t_len, f));
  if (s->qpos_len != f * kJointCount) {
    return make_err(fmt::format("bag qpos len {} != frames*{} = {}", s->qpos_len, kJointCount, f * kJointCount));
  }
  if (s->pressure_len != f * kTactilePixels) {
    return make_err(
        fmt::format("bag pressure len {} != frames*{} = {}", s->pressure_len, kTactilePixels, f * kTactilePixels));
  }
  return s->frames;
}

}  // namespace

tovi_core::Result<BagSummary, std::string> decode_bag_summary(std::span<const std::uint8_t> bytes) {
  BagWalker w;
  w.size = bytes.size();
  w.window = bytes;
  bool read_failed = false;
  return walk_bag(w, read_failed);
}

// For input too large to load whole: fetch(pos, n, buf) is asked only for the parts needed. The
// walker keeps just a pointer to fetch, which is used only during this call.
tovi_core::Result<std::uint32_t, std::string> check_bag_contract(std::uint64_t size, const BagFetch& fetch) {
  BagWalker w;
  w.size = size;
  w.fetch = &fetch;
  bool read_failed = false;
  auto s = walk_bag(w, read_failed);
  // Keeps an I/O failure apart from a malformed bag, which bag_contract() reports as "bag decode
  // failed".
  if (read_failed) return make_err(std::string("bag read failed"));
  return bag_contract(s);
}

tovi_core::Result<std::uint32_t, std::string> check_bag_contract(std::span<const std::uint8_t> bytes) {
  return bag_contract(decode_bag_summary(bytes));
}

std::vector<std::uint8_t> encode_calibration_bag(const CalibrationBag& b) { return tovi_tactile_calibrator::encode_bag(b); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return tovi_tactile_calibrator::sha256_hex(bytes); }

// ---- contact model seam ----------------------------------------------------------------------

namespace {

// Guards the object behind services_slot().
std::mutex g_services_mu;

namespace tc = tovi_tactile_calibrator;

// The tactile calibrator's own operations.
ContactModelServices default_services() {
  ContactModelServices s;
  s.read_contact_info = [](const fs::path& dir) -> tovi_core::Result<std::optional<tc::ContactInfo>, std::string> {
    auto r = tc::read_contact_info(dir);
    if (!r) return make_err(r.error().to_string());
    return std::move(*r);
  };
  s.verify_contact_manifest = [](const tc::ContactInfo& info,
                                 const fs::path& dir) -> tovi_core::Result<tc::ManifestCheck, std::string> {
    auto r = tc::verify_contact_manifest(info, dir);
    if (!r) return make_err(r.error().to_string());
    return *r;
  };
  s.publish_contact_model = [](const users::TactileModelPaths& paths, std::span<const std::uint8_t> weights,
                               std::span<const std::uint8_t> calib) -> tovi_core::Result<void, std::string> {
    // The import's model carries no provenance: its contact.json describes the bytes only.
    auto r = tc::publish_contact_model(paths.model_dir, weights, calib, tc::Provenance{});
    if (!r) return make_err(r.error().to_string());
    return {};
  };
  return s;
}

// Built with the defaults on first use. The returned reference may be used only while
// g_services_mu is held, as both functions below do.
ContactModelServices& services_slot() {
  static ContactModelServices s = default_services();
  return s;
}

}  // namespace

// Replaces the operations. Any left empty is filled with the default, so callers can invoke all
// three without testing them, and a test double needs to supply only what it changes.
void set_contact_model_services(ContactModelServices services) {
  std::lock_guard l(g_services_mu);
  ContactModelServices d = default_services();
  if (!services.read_contact_info) services.read_contact_info = d.read_contact_info;
  if (!services.verify_contact_manifest) services.verify_contact_manifest = d.verify_contact_manifest;
  if (!services.publish_contact_model) services.publish_contact_model = d.publish_contact_model;
  services_slot() = std::move(services);
}

// Returns a copy, so the operations run without the lock and a later replacement does not affect a
// caller already at work.
ContactModelServices contact_model_services() {
  std::lock_guard l(g_services_mu);
  return services_slot();
}

}  // namespace tovi_sdk::user_data
