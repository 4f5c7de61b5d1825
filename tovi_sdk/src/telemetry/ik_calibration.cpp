/*
 * Turns calibration recordings into a compact telemetry record. encode_ik_calibration checks the
 * set of actions, derives two reference digests from the profile and calibration texts, and packs
 * the frames of each action through postcard, gzip and base64 in that order. The finished record
 * is then measured as JSON, and one that is too big is refused as a whole.
 */
#include "tovi_sdk/telemetry/ik_calibration.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>

#include "tovi_core/codec/json.hpp"
#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/log.hpp"
#include "tovi_core/platform/sha256.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::telemetry {

using tovi_core::make_err;
using tovi_core::Result;

namespace {

constexpr const char* kTarget = "tovi_sdk::telemetry::algorithm_data::ik_calibration";

// Hashes a followed by b as one message; an empty b leaves the plain digest of a.
std::array<unsigned char, 32> sha256(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  tovi_core::platform::Sha256 h;
  h.update(a);
  h.update(b);
  const auto d = h.finish();
  std::array<unsigned char, 32> md{};
  std::copy(d.begin(), d.end(), md.begin());
  return md;
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Seven bits per byte, lowest first, with the top bit saying that more follow. 300 becomes 0xAC
// 0x02: its low seven bits are 0x2C, plus 0x80, and 300 >> 7 is 2.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::string IkCalibrationError::to_string() const {
  switch (kind) {
    case Kind::Postcard: return "postcard encode failed: " + detail;
    case Kind::Gzip: return "gzip encode failed: " + detail;
    case Kind::ActionSet: return "unexpected calibration action set: " + detail;
    case Kind::TooLarge: return "algorithm data event exceeds the 900 KiB soft limit";
    case Kind::BlockingTask: return "blocking task failed: " + detail;
  }
  return detail;
}

// Sorted because the list is compared element by element with the keys of a std::map, which come
// out in order.
const std::vector<std::string>& required_ik_actions() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v{"pinch_index", "pinch_middle",        "pinch_ring",
                               "pinch_pinky", "four_finger_bend_90", "flat_open"};
    std::sort(v.begin(), v.end());
    return v;
  }();
  return names;
}

bool ik_calibration_within_limit(const records::telemetry::IkCalibration& p) {
  return tovi_core::codec::to_json(p).size() <= IK_CALIBRATION_JSON_LIMIT;
}

Result<std::vector<std::uint8_t>, std::string> gzip_level1(std::span<const std::uint8_t> in) {
  // zlib counts its input and output space in uInt, usually 32 bits; holding the input to half
  // that range leaves room for the output bound.
  if (in.size() > UINT32_MAX / 2) return make_err(std::string("input too large"));
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return make_err(std::string("could not start the compressor"));
  }
  // The bound is about the input's size; it is written into without being cleared first.
  const std::size_t bound = deflateBound(&zs, static_cast<uLong>(in.size())) + 32;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = buf.get();
  zs.avail_out = static_cast<uInt>(bound);
  // One call has to finish the whole stream, as the buffer is sized by deflateBound; a result
  // other than Z_STREAM_END counts as failure.
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return make_err(std::string("the compressor did not finish"));
  return std::vector<std::uint8_t>(buf.get(), buf.get() + produced);
}

std::string base64_padded(std::span<const std::uint8_t> in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((in.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two bytes are left over. The single byte 0x4D gives v = 0x4D0000, the indices 19 and
  // 16, and so "TQ==".
  if (const std::size_t rest = in.size() - i; rest > 0) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<records::telemetry::IkCalibration, IkCalibrationError> encode_ik_calibration(
    std::string_view profile, std::string_view calibration, const std::map<std::string, std::vector<FingertipPoses>>& actions) {
  using Kind = IkCalibrationError::Kind;
  std::vector<std::string> given;
  for (const auto& [name, _] : actions) given.push_back(name);
  const auto& required = required_ik_actions();
  // Both lists are sorted, so this one test catches missing and additional actions alike.
  if (given != required) {
    return make_err(IkCalibrationError{Kind::ActionSet, "expected " + tovi_core::text::debug_list(required) + ", got " +
                                                            tovi_core::text::debug_list(given)});
  }
  records::telemetry::IkCalibration out;
  const auto profile_digest = sha256(bytes_of(profile));
  out.profile_ref = hex(profile_digest);
  // The calibration reference covers the raw profile digest too, so the same calibration under
  // another profile gets another reference.
  out.calibration_ref = hex(sha256(profile_digest, bytes_of(calibration)));
  for (const auto& [name, frames] : actions) {
    std::vector<std::uint8_t> pc;
    // A postcard sequence starts with its length; the frames follow one after another.
    put_varint(pc, frames.size());
    for (const FingertipPoses& f : frames) {
      tovi_core::codec::postcard::encode(tovi_type_desc(&f), &f, pc);
      // Frames are alike: after the first, room for all of them at once.
      if (&f == &frames.front()) pc.reserve(pc.size() * frames.size() + 64);
    }
    auto gz = gzip_level1(pc);
    if (!gz) return make_err(IkCalibrationError{Kind::Gzip, gz.error()});
    std::string b64 = base64_padded(*gz);
    TOVI_LOG_DEBUG(kTarget, "data.ik_calibration encoded action={} postcard_bytes={} gzip_bytes={} base64_bytes={}", name,
                   pc.size(), gz->size(), b64.size());
    out.action_data.emplace(name, std::move(b64));
  }
  // The limit applies to the JSON text with the base64 in it, so it can be tested only when all
  // actions are in.
  if (!ik_calibration_within_limit(out)) {
    return make_err(IkCalibrationError{Kind::TooLarge, {}});
  }
  return out;
}

}  // namespace tovi_sdk::telemetry
