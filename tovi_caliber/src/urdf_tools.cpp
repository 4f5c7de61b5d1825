/*
 * Works on URDF as plain text, without an XML tree: it locates elements, mirrors a hand across the
 * XZ plane and supplies the argument sets for re-rooting. mirror_urdf_y sends the text through
 * mirror_pass twice, the second time on the output of the first, and then swaps the robot name.
 * Within a pass, match_origin picks out the attribute values and parse_triple turns them into
 * numbers. mirror_joint_limits applies the matching sign changes to joint ranges.
 */
#include "tovi_caliber/urdf_tools.hpp"

#include "tovi_caliber/error.hpp"
#include "tovi_caliber/math.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace tovi_caliber {

std::string RerootError::to_string() const {
  switch (kind_) {
    case Kind::UrdfParse: return "URDF parse failed";
    case Kind::JointNotFound:
      return fmt::format("missing expected joint '{}' \u2014 input URDF is not in {} form", a_, b_);
    case Kind::ElementNotFound: return fmt::format("XML block boundary not found for {} '{}'", a_, b_);
  }
  return {};
}

// Undone by wrist_base_to_tx_base_args: the link renamed from emf_tx to emf_tx_base here gets its
// old name back there, and the two joint names trade places. Edit both lists together.
RerootArgs tx_base_to_wrist_base_args() {
  return {"emf_tx_to_wrist", "emf_tx", "wrist", "emf_tx_base_fixed", "tx-base", "emf_tx_base", std::nullopt};
}

RerootArgs wrist_base_to_tx_base_args() {
  return {"emf_tx_base_fixed", "wrist", "emf_tx_base", "emf_tx_to_wrist", "wrist-base", std::nullopt, "emf_tx"};
}

std::optional<std::pair<std::size_t, std::size_t>> locate_element(std::string_view text, std::string_view kind,
                                                                  std::string_view name) {
  // Matches only when name is the first attribute, after one space and in double quotes. The
  // closing quote in the pattern keeps a search for "wrist" from stopping at "wrist_palm".
  const std::string pattern = fmt::format("<{} name=\"{}\"", kind, name);
  const std::size_t p = text.find(pattern);
  if (p == std::string_view::npos) return std::nullopt;
  // The span begins at the start of the line, so the indentation moves with the element. A match
  // at 0 is handled apart because p - 1 would wrap round.
  const std::size_t lf = p == 0 ? std::string_view::npos : text.rfind('\n', p - 1);
  const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
  const std::size_t after = p + pattern.size();
  const std::size_t gt = text.find('>', after);
  if (gt == std::string_view::npos) return std::nullopt;
  std::string_view between = text.substr(after, gt - after);
  while (!between.empty() && (between.back() == ' ' || between.back() == '\t' || between.back() == '\n' ||
                              between.back() == '\r' || between.back() == '\f' || between.back() == '\v')) {
    between.remove_suffix(1);
  }
  std::size_t end;
  // A slash just before '>' marks an element with no body. For <link name="wrist" /> the text
  // between is " /", so the span ends right after '>' and no closing tag is sought.
  if (!between.empty() && between.back() == '/') {
    end = gt + 1;
  } else {
    const std::string close = fmt::format("</{}>", kind);
    // Takes the first closing tag of this kind, which relies on elements of one kind not being
    // nested in each other.
    const std::size_t c = text.find(close, p);
    if (c == std::string_view::npos) return std::nullopt;
    end = c + close.size();
  }
  // Takes the line break along, so that cutting the span out leaves no blank line.
  if (end < text.size() && text[end] == '\n') ++end;
  return std::make_pair(start, end);
}

namespace {

void replace_first(std::string& s, std::string_view from, std::string_view to) {
  const std::size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
}

// Length of the Unicode white-space character at s[i] (UTF-8), or 0.
std::size_t ws_len(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
  // Reads past the end yield 0, which none of the comparisons below accept, so a cut-off sequence
  // counts as no white space.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(1) == 0x80) {
    const unsigned d = at(2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (std::size_t n = ws_len(s, i)) i += n;
  return i;
}

bool lit(std::string_view s, std::size_t& i, std::string_view w) {
  // The position moves only on a match; on failure i is left where it was.
  if (s.substr(i, w.size()) != w) return false;
  i += w.size();
  return true;
}

// `"([^"]+)"` after the opening quote was consumed: the value up to the closing quote.
bool quoted_value(std::string_view s, std::size_t& i, std::string_view& out) {
  const std::size_t q = s.find('"', i);
  // An empty value is refused, as the + in the pattern demands.
  if (q == std::string_view::npos || q == i) return false;
  out = s.substr(i, q - i);
  i = q + 1;
  return true;
}

// The views point into the searched string, which has to outlive the match. start and end are set
// only once the whole pattern has matched.
struct OriginMatch {
  std::size_t start = 0, end = 0;
  std::string_view xyz, rpy;
};

// Matches `<origin\s+xyz="([^"]+)"\s+rpy="([^"]+)"\s*/>` (with_rpy) or `<origin\s+xyz="([^"]+)"\s*/>` at p.
bool match_origin(std::string_view s, std::size_t p, bool with_rpy, OriginMatch& m) {
  std::size_t i = p;
  if (!lit(s, i, "<origin")) return false;
  const std::size_t w = skip_ws(s, i);
  // No movement means no white space where the pattern asks for at least one.
  if (w == i) return false;
  i = w;
  if (!lit(s, i, "xyz=\"") || !quoted_value(s, i, m.xyz)) return false;
  if (with_rpy) {
    const std::size_t w2 = skip_ws(s, i);
    if (w2 == i) return false;
    i = w2;
    if (!lit(s, i, "rpy=\"") || !quoted_value(s, i, m.rpy)) return false;
  }
  i = skip_ws(s, i);
  if (!lit(s, i, "/>")) return false;
  m.start = p;
  m.end = i;
  return true;
}

bool valid_float_literal(std::string_view t) {
  // Checks the whole spelling before any conversion. "5.", ".5" and "1e-3" pass; an empty string,
  // "." and "1e" fail, since a digit is needed in the mantissa and after an exponent mark.
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string lower;
  for (std::size_t k = i; k < t.size(); ++k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(t[k])));
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  std::size_t digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t ed = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++ed;
    if (ed == 0) return false;
  }
  return i == t.size();
}

std::optional<double> read_float(std::string_view t) {
  if (!valid_float_literal(t)) return std::nullopt;
  bool neg = false;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    // std::from_chars does not accept a leading '+', so the sign is taken off here and put back on
    // return.
    body.remove_prefix(1);
  }
  std::string lower;
  for (char ch : body) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  double v;
  if (lower == "inf" || lower == "infinity") {
    v = HUGE_VAL;
  } else if (lower == "nan") {
    v = std::nan("");
  } else {
    const auto res = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) {
      // Rust reads overflow as infinity and underflow as zero.
      v = 0.0;
      bool big = false;
      const std::size_t e = lower.find('e');
      if (e != std::string::npos) big = lower[e + 1] != '-';
      else big = true;
      v = big ? HUGE_VAL : 0.0;
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
      return std::nullopt;
    }
  }
  return neg ? -v : v;
}

}  // namespace

tovi_core::Result<std::array<double, 3>, std::string> parse_triple(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (true) {
    // Leading, trailing and repeated white space is skipped, so " 1  2 3 " still gives three
    // parts.
    i = skip_ws(value, i);
    if (i >= value.size()) break;
    std::size_t j = i;
    while (j < value.size() && ws_len(value, j) == 0) ++j;
    parts.push_back(value.substr(i, j - i));
    i = j;
  }
  // Checked before any number is read, so a wrong count is reported ahead of a bad literal.
  if (parts.size() != 3) return tovi_core::make_err(fmt::format("expected 3 components, got {}: {}", parts.size(), value));
  std::array<double, 3> out{};
  for (std::size_t k = 0; k < 3; ++k) {
    const auto v = read_float(parts[k]);
    if (!v) return tovi_core::make_err(fmt::format("parse {}: invalid float literal", parts[k]));
    out[k] = *v;
  }
  return out;
}

namespace {

// One mirror pass over all matches; returns the first error.
std::optional<std::string> mirror_pass(const std::string& in, bool with_rpy, std::string& out) {
  std::optional<std::string> error;
  out.clear();
  out.reserve(in.size() + in.size() / 8);
  // copied marks how much of the input has been written out; pos is where the search goes on. They
  // part company when a tag is passed over, and the skipped text is then written with the next
  // append.
  std::size_t copied = 0, pos = 0;
  const std::string_view s(in);
  while ((pos = s.find("<origin", pos)) != std::string_view::npos) {
    OriginMatch m;
    if (!match_origin(s, pos, with_rpy, m)) {
      ++pos;
      continue;
    }
    auto xyz = parse_triple(m.xyz);
    std::optional<tovi_core::Result<std::array<double, 3>, std::string>> rpy;
    if (xyz.ok() && with_rpy) rpy = parse_triple(m.rpy);
    if (!xyz.ok() || (rpy && !rpy->ok())) {
      // Only the first error is kept. The scan carries on, but the caller drops the output once an
      // error is returned.
      if (!error) error = !xyz.ok() ? xyz.error() : rpy->error();
      pos = m.end;
      continue;
    }
    out.append(s.substr(copied, m.start - copied));
    const auto& x = xyz.value();
    if (with_rpy) {
      const auto& r = rpy->value();
      // Reflecting y changes the sign of y, roll and yaw and leaves x, z and pitch alone. An
      // origin of 1 2 3 with rpy 0.1 0.2 0.3 becomes 1 -2 3 with rpy -0.1 0.2 -0.3.
      out += fmt::format("<origin xyz=\"{} {} {}\" rpy=\"{} {} {}\" />", numfmt::urdf10(x[0]), numfmt::urdf10(-x[1]),
                         numfmt::urdf10(x[2]), numfmt::urdf10(-r[0]), numfmt::urdf10(r[1]), numfmt::urdf10(-r[2]));
    } else {
      out += fmt::format("<origin xyz=\"{} {} {}\" />", numfmt::urdf10(x[0]), numfmt::urdf10(-x[1]),
                         numfmt::urdf10(x[2]));
    }
    copied = m.end;
    pos = m.end;
  }
  out.append(s.substr(copied));
  return error;
}

}  // namespace

tovi_core::Result<std::string, std::string> mirror_urdf_y(std::string_view text) {
  // The first pass takes origins with an rpy, the second those with xyz alone. Tags written by the
  // first still carry an rpy, which the second pattern does not match, so no origin is flipped
  // twice.
  std::string pass1, pass2;
  if (auto e = mirror_pass(std::string(text), true, pass1)) return tovi_core::make_err(std::move(*e));
  if (auto e = mirror_pass(pass1, false, pass2)) return tovi_core::make_err(std::move(*e));
  // The swap needs a temporary name. Renaming right to left directly would let the next
  // replacement find the new left_hand and turn it back.
  replace_first(pass2, "<robot name=\"right_hand\">", "<robot name=\"__TOVI_MIRROR_TMP__\">");
  replace_first(pass2, "<robot name=\"left_hand\">", "<robot name=\"right_hand\">");
  replace_first(pass2, "<robot name=\"__TOVI_MIRROR_TMP__\">", "<robot name=\"left_hand\">");
  return pass2;
}

bool is_left_hand_urdf(std::string_view text) {
  // Depends on this exact spelling of the tag, the same one mirror_urdf_y writes; any other robot
  // name or spacing gives false.
  return text.find("<robot name=\"left_hand\">") != std::string_view::npos;
}

JointLimits mirror_joint_limits(const JointLimits& limits) {
  // true marks a joint whose range changes sign under the mirror. Thumb joint 2 and joint 1 of the
  // other fingers keep theirs.
  static constexpr bool kThumb[5] = {true, true, false, true, true};
  static constexpr bool kLong[4] = {true, false, true, true};
  JointLimits out = limits;
  for (std::size_t f = 0; f < out.size(); ++f) {
    const std::size_t row = f == 0 ? 5 : 4;
    // The flag tables have 5 entries for finger 0 and 4 for the rest, so a longer row would index
    // past them. Shorter rows are accepted.
    if (out[f].size() > row) {
      contract_violation(fmt::format("index out of bounds: the len is {} but the index is {}", row, row));
    }
    for (std::size_t j = 0; j < out[f].size(); ++j) {
      const bool flag = f == 0 ? kThumb[j] : kLong[j];
      // Negating a range also swaps its ends: -0.2 to 1.0 becomes -1.0 to 0.2. Reading from limits
      // and not from out keeps the first assignment from affecting the second.
      if (flag) out[f][j] = {-limits[f][j].upper, -limits[f][j].lower};
    }
  }
  return out;
}

}  // namespace tovi_caliber
