// Path rules, run completeness, the bag contract, SHA-256 and the contact-model seam.
#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "../users/fs_util.hpp"
#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/platform/files.hpp"
#include "tovi_core/text.hpp"
#include "tovi_sdk/user_data/bundle.hpp"

namespace tovi_sdk::user_data {

using tovi_core::make_err;

namespace {

bool is_drive_prefix(std::string_view c) {
  return c.size() >= 2 && ((c[0] >= 'a' && c[0] <= 'z') || (c[0] >= 'A' && c[0] <= 'Z')) && c[1] == ':';
}

}  // namespace

SdkResult<void> check_safe_path_segment(std::string_view text) {
  auto bad = [&] { return make_err(SdkError::invalid_data(fmt::format("unsafe path segment: {}", text))); };
  if (text.empty() || text == "." || text == ".." || is_drive_prefix(text)) return bad();
  for (std::size_t i = 0; i < text.size(); ++i) {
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

SdkResult<std::vector<std::string>> safe_member_path(std::string_view name) {
  auto bad = [&] { return make_err(SdkError::invalid_data(fmt::format("unsafe zip entry: {}", name))); };
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return bad();
  std::vector<std::string> out;
  std::size_t start = 0;
  bool first = true;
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

struct Cursor {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;

  tovi_core::Result<std::uint64_t, PostcardError> varint(int max_bytes, std::uint64_t max_value) {
    std::uint64_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos >= in.size()) return make_err(PostcardError::DeserializeUnexpectedEnd);
      std::uint8_t b = in[pos++];
      v |= std::uint64_t(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) {
        if (v > max_value) return make_err(PostcardError::DeserializeBadVarint);
        return v;
      }
    }
    return make_err(PostcardError::DeserializeBadVarint);
  }
  tovi_core::Result<std::string, PostcardError> text() {
    auto n = varint(10, UINT64_MAX);
    if (!n) return make_err(n.error());
    if (*n > in.size() - pos) return make_err(PostcardError::DeserializeUnexpectedEnd);
    std::string s(reinterpret_cast<const char*>(in.data() + pos), static_cast<std::size_t>(*n));
    pos += static_cast<std::size_t>(*n);
    if (!tovi_core::text::from_utf8(s).ok()) return make_err(PostcardError::DeserializeBadUtf8);
    return s;
  }
  tovi_core::Result<std::uint64_t, PostcardError> skip_list(std::size_t elem) {
    auto n = varint(10, UINT64_MAX);
    if (!n) return make_err(n.error());
    if (*n > (in.size() - pos) / elem) return make_err(PostcardError::DeserializeUnexpectedEnd);
    pos += static_cast<std::size_t>(*n) * elem;
    return *n;
  }
};

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  put_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
template <class F>
void put_floats(std::vector<std::uint8_t>& out, const std::vector<F>& v) {
  put_varint(out, v.size());
  std::size_t at = out.size();
  out.resize(at + v.size() * sizeof(F));
  if (!v.empty()) std::memcpy(out.data() + at, v.data(), v.size() * sizeof(F));  // little-endian host
}

}  // namespace

tovi_core::Result<BagSummary, std::string> decode_bag_summary(std::span<const std::uint8_t> bytes) {
  Cursor c{bytes};
  BagSummary s;
  auto fail = [](PostcardError e) { return make_err(std::string(tovi_core::codec::to_string(e))); };
  auto schema = c.text();
  if (!schema) return fail(schema.error());
  s.schema = std::move(*schema);
  for (int i = 0; i < 3; ++i) {  // label, hand_side, created_at
    auto t = c.text();
    if (!t) return fail(t.error());
  }
  auto frames = c.varint(5, UINT32_MAX);
  if (!frames) return fail(frames.error());
  s.frames = static_cast<std::uint32_t>(*frames);
  auto rows = c.varint(3, UINT16_MAX);
  if (!rows) return fail(rows.error());
  auto cols = c.varint(3, UINT16_MAX);
  if (!cols) return fail(cols.error());
  s.rows = static_cast<std::uint16_t>(*rows);
  s.cols = static_cast<std::uint16_t>(*cols);
  auto t = c.skip_list(8);
  if (!t) return fail(t.error());
  auto q = c.skip_list(8);
  if (!q) return fail(q.error());
  auto p = c.skip_list(4);
  if (!p) return fail(p.error());
  s.t_len = *t;
  s.qpos_len = *q;
  s.pressure_len = *p;
  return s;
}

tovi_core::Result<std::uint32_t, std::string> check_bag_contract(std::span<const std::uint8_t> bytes) {
  auto s = decode_bag_summary(bytes);
  if (!s) return make_err(fmt::format("bag decode failed: {}", s.error()));
  if (s->schema != kBagSchema) return make_err(fmt::format("bag schema {} != {}", s->schema, kBagSchema));
  if (s->rows != kTactileRows || s->cols != kTactileCols) {
    return make_err(fmt::format("bag tactile dims {}x{} != expected {}x{}", s->rows, s->cols, kTactileRows, kTactileCols));
  }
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

std::vector<std::uint8_t> encode_calibration_bag(const CalibrationBag& b) {
  std::vector<std::uint8_t> out;
  out.reserve(64 + b.t.size() * 8 + b.qpos.size() * 8 + b.pressure.size() * 4);
  put_text(out, b.schema);
  put_text(out, b.label);
  put_text(out, b.hand_side);
  put_text(out, b.created_at);
  put_varint(out, b.frames);
  put_varint(out, b.tactile_rows);
  put_varint(out, b.tactile_cols);
  put_floats(out, b.t);
  put_floats(out, b.qpos);
  put_floats(out, b.pressure);
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// ---- contact model seam ----------------------------------------------------------------------

namespace {

std::mutex g_services_mu;

ContactModelServices default_services() {
  ContactModelServices s;
  s.read_contact_info = [](const fs::path& dir) -> tovi_core::Result<bool, std::string> {
    fs::path p = dir / "contact.json";
    if (!users::detail::is_regular(p)) return false;
    std::string text;
    int err = 0;
    if (!users::detail::read_file(p, text, err)) return make_err(users::detail::os_text(err));
    auto v = tovi_core::codec::json::parse(text);
    if (!v) return make_err(v.error().to_string());
    if (v->type != tovi_core::codec::json::Value::Type::Object) return make_err(std::string("contact.json is not a JSON object"));
    return true;
  };
  s.verify_contact_manifest = [](const fs::path&) -> tovi_core::Result<ContactModelServices::Verify, std::string> {
    // The digests of all three files were already checked against the bundle manifest.
    return ContactModelServices::Verify::Match;
  };
  s.publish_contact_model = [](const users::TactileModelPaths& paths, std::span<const std::uint8_t> weights,
                               std::span<const std::uint8_t> calib) -> tovi_core::Result<void, std::string> {
    std::error_code ec;
    fs::create_directories(paths.model_dir, ec);
    if (ec) return make_err(fmt::format("create {}: {}", paths.model_dir.string(), users::detail::os_text(ec)));
    namespace pf = tovi_core::platform;
    if (auto r = pf::write_file_atomic(paths.safetensors, std::as_bytes(weights)); !r) return make_err(r.error().to_string());
    if (auto r = pf::write_file_atomic(paths.npz, std::as_bytes(calib)); !r) return make_err(r.error().to_string());
    std::string json = fmt::format(
        "{{\n  \"files\": {{\n    \"contact.npz\": {{\n      \"sha256\": \"{}\",\n      \"size\": {}\n    }},\n"
        "    \"contact.safetensors\": {{\n      \"sha256\": \"{}\",\n      \"size\": {}\n    }}\n  }}\n}}\n",
        sha256_hex(calib), calib.size(), sha256_hex(weights), weights.size());
    if (auto r = pf::write_file_atomic(paths.model_dir / "contact.json", json); !r) return make_err(r.error().to_string());
    return {};
  };
  return s;
}

ContactModelServices& services_slot() {
  static ContactModelServices s = default_services();
  return s;
}

}  // namespace

void set_contact_model_services(ContactModelServices services) {
  std::lock_guard l(g_services_mu);
  ContactModelServices d = default_services();
  if (!services.read_contact_info) services.read_contact_info = d.read_contact_info;
  if (!services.verify_contact_manifest) services.verify_contact_manifest = d.verify_contact_manifest;
  if (!services.publish_contact_model) services.publish_contact_model = d.publish_contact_model;
  services_slot() = std::move(services);
}

ContactModelServices contact_model_services() {
  std::lock_guard l(g_services_mu);
  return services_slot();
}

}  // namespace tovi_sdk::user_data
