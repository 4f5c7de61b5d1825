/*
 * Writes a hand's calibrated dimensions into a URDF while leaving the rest of its text as it
 * stands. joint_overrides and visual_overrides turn the HandModel into lookup tables, dividing
 * lengths by 1000. write_calibrated_urdf_from then walks the source tag by tag, tracking the
 * enclosing joint, link and visual, and replaces the origin and cylinder tags that have an entry.
 * The walk also checks that tags are closed in order, and an error yields a message instead of
 * partial output.
 */
#include "tovi_caliber/urdf_writer.hpp"

#include "tovi_caliber/builtin_urdf.hpp"

#include <tovi_core/text.hpp>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace tovi_caliber {

namespace {

// Index k in this array and the next matches HandModel::fingers[k]. Joints and links use the long
// form, the coil joints the short one; pinky is the same in both.
constexpr std::array<std::string_view, 4> kLongPrefix{"index_finger", "middle_finger", "ring_finger", "pinky"};
constexpr std::array<std::string_view, 4> kLongShort{"index", "middle", "ring", "pinky"};
// Entry b names the joint at the far end of bone b, so the proximal length places "thumb_mcp" and
// the distal length places "thumb_tip_fixed". kLongBoneJoints does the same for the other fingers.
constexpr std::array<std::string_view, 3> kBoneJoints{"mcp", "ip", "tip_fixed"};
constexpr std::array<std::string_view, 3> kLongBoneJoints{"pip", "dip", "tip_fixed"};
constexpr std::array<std::string_view, 3> kBoneLinks{"proximal", "middle", "distal"};

std::string cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

bool is_name_char(char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '>' && c != '/' && c != '='; }

std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '&') {
      out += v[i];
      continue;
    }
    const std::size_t semi = v.find(';', i);
    // With no semicolon left there can be no further entity, so the rest is copied as it is.
    if (semi == std::string_view::npos) {
      out += v.substr(i);
      break;
    }
    const std::string_view ent = v.substr(i + 1, semi - i - 1);
    if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "amp") out += '&';
    else if (ent == "apos") out += '\'';
    else if (ent == "quot") out += '"';
    else if (!ent.empty() && ent[0] == '#') {
      unsigned long cp = 0;
      const bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      const std::string digits(ent.substr(hex ? 2 : 1));
      char* end = nullptr;
      // Parses the digits in the base given by the prefix: "&#x41;" leaves "41", read in base 16
      // as 65, the letter A.
      cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      // A reference that is not a number or lies above the Unicode range is kept literally, as are
      // unknown entity names below.
      if (digits.empty() || *end != '\0' || cp > 0x10FFFF) {
        out += v.substr(i, semi - i + 1);
      } else {
        tovi_core::text::append_utf8(out, static_cast<char32_t>(cp));
      }
    } else {
      out += v.substr(i, semi - i + 1);
    }
    i = semi;
  }
  return out;
}

// Apostrophes can stay as they are because the attributes written here are enclosed in double
// quotes.
std::string escape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view tag_name(std::string_view tag) {
  // Index 0 is the '<'. Skipping an optional slash gives "joint" for both <joint ...> and
  // </joint>, which is what lets the writer compare closing names with open ones.
  std::size_t i = 1;
  if (i < tag.size() && tag[i] == '/') ++i;
  std::size_t j = i;
  while (j < tag.size() && is_name_char(tag[j])) ++j;
  return tag.substr(i, j - i);
}

// Rotation that carries +z onto u, which has to be a unit vector because the acos takes the dot
// product as a cosine. For u = (1, 0, 0) the cross product is (0, 1, 0) and the angle 90 degrees
// about y.
Mat3 z_to(const Vec3& u) {
  const Vec3 z(0, 0, 1);
  const Vec3 n = z.cross(u);
  const double nn = n.norm();
  if (nn > 2.220446049250313e-16) return Eigen::AngleAxisd(std::acos(z.dot(u)), n / nn).toRotationMatrix();
  // u is parallel to z, so the cross product gives no axis. Pointing the opposite way needs a half
  // turn, for which x serves as the axis; pointing the same way needs no rotation.
  if (z.dot(u) < 0) return rot_x(std::numbers::pi);
  return Mat3::Identity();
}

}  // namespace

// Adding 0.0 turns negative zero into positive zero, so a zero negated by the caller prints
// without a minus sign.
std::string format_urdf_number(double v) { return tovi_core::text::f64_fixed(v + 0.0, 10); }

std::string format_urdf_triple(const Vec3& v) {
  return format_urdf_number(v.x()) + " " + format_urdf_number(v.y()) + " " + format_urdf_number(v.z());
}

// In each entry, an empty xyz or rpy means that rewrite_origin keeps the source's own value. The
// keys have to equal the joint names in the URDF; an entry that matches no joint has no effect.
JointOverrides joint_overrides(const HandModel& m) {
  JointOverrides j;
  j["emf_tx_to_wrist"] = {m.emf_tx_pos / 1000.0, m.emf_tx_rpy};
  j["thumb_metacarpal_fixed"] = {m.thumb.meta_pos / 1000.0, Vec3::Zero()};
  for (std::size_t k = 0; k < 4; ++k)
    j[cat(kLongPrefix[k], "_metacarpal_fixed")] = {m.fingers[k].meta_pos / 1000.0, std::nullopt};
  // Clears the rotation but keeps the source's position, the reverse of the bone joints below.
  j["thumb_cmc_rot"] = {std::nullopt, Vec3::Zero()};
  for (std::size_t b = 0; b < 3; ++b) {
    // Bones extend along -z of their parent frame, so a length of 40 gives the origin (0, 0,
    // -0.04).
    j[cat("thumb_", kBoneJoints[b])] = {Vec3(0, 0, -m.thumb.bones[static_cast<Eigen::Index>(b)] / 1000.0),
                                        std::nullopt};
    for (std::size_t k = 0; k < 4; ++k)
      j[cat(kLongPrefix[k], cat("_", kLongBoneJoints[b]))] = {
          Vec3(0, 0, -m.fingers[k].bones[static_cast<Eigen::Index>(b)] / 1000.0), std::nullopt};
  }
  j["thumb_rx_coil_fixed"] = {m.thumb.emf_rx_pos / 1000.0, m.thumb.emf_rx_rpy};
  for (std::size_t k = 0; k < 4; ++k)
    j[cat(kLongShort[k], "_rx_coil_fixed")] = {m.fingers[k].emf_rx_pos / 1000.0, m.fingers[k].emf_rx_rpy};
  return j;
}

VisualOverrides visual_overrides(const HandModel& m) {
  VisualOverrides v;
  for (std::size_t b = 0; b < 3; ++b) {
    const auto bone = static_cast<Eigen::Index>(b);
    const double lt = m.thumb.bones[bone] / 1000.0;
    const std::string tl = cat("thumb_", kBoneLinks[b]);
    // A cylinder is centred on its origin, so the visual sits halfway along the bone: a length of
    // 40 gives z = -0.02 and a cylinder 0.04 long. The key pairs the link name with the visual
    // name.
    v[{tl, tl + "_line"}] = {{Vec3(0, 0, -0.5 * lt), std::nullopt}, lt};
    for (std::size_t k = 0; k < 4; ++k) {
      const double l = m.fingers[k].bones[bone] / 1000.0;
      const std::string link = cat(kLongPrefix[k], cat("_", kBoneLinks[b]));
      v[{link, link + "_line"}] = {{Vec3(0, 0, -0.5 * l), std::nullopt}, l};
    }
  }
  for (std::size_t k = 0; k < 5; ++k) {
    // Here 0 is the thumb, so the other fingers are shifted by one: k = 1 reads fingers[0], the
    // index finger.
    const Vec3 p = (k == 0 ? m.thumb.meta_pos : m.fingers[k - 1].meta_pos) / 1000.0;
    const double len = p.norm();
    // A metacarpal at the wrist origin has no direction to normalise. Without an entry, the
    // source's own visual is copied unchanged.
    if (len < 1e-12) continue;
    // A URDF cylinder runs along its local z, so it is centred at p / 2 and turned to point from
    // the wrist to the metacarpal.
    v[{"wrist", fmt::format("wrist_palm_{}", k)}] = {{p / 2.0, matrix_to_rpy(z_to(p / len))}, len};
  }
  return v;
}

std::optional<std::string> read_attribute(std::string_view tag, std::string_view name) {
  std::size_t i = 1;
  while (i < tag.size() && is_name_char(tag[i])) ++i;
  while (i < tag.size()) {
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\n' || tag[i] == '\r')) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') break;
    const std::size_t ns = i;
    while (i < tag.size() && is_name_char(tag[i])) ++i;
    const std::string_view an = tag.substr(ns, i - ns);
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t')) ++i;
    if (i >= tag.size() || tag[i] != '=') {  // malformed: skip it and go on
      if (an.empty()) ++i;
      // The name has already been passed over, so the scan goes on with whatever follows it.
      continue;
    }
    ++i;
    while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t')) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    // The value runs to the next quote of the same kind, so the other kind may appear inside it.
    const char q = tag[i++];
    const std::size_t end = tag.find(q, i);
    if (end == std::string_view::npos) break;
    // The first attribute with this name wins. Its entities are decoded, so a caller that writes
    // the value back has to escape it again.
    if (an == name) return unescape(tag.substr(i, end - i));
    i = end + 1;
  }
  return std::nullopt;
}

std::string rewrite_origin(std::string_view tag, const OriginOverride& ov) {
  // Each attribute is settled on its own: the override first, then the source's value, then zeros.
  // The new tag carries xyz and rpy only.
  auto value = [&](const std::optional<Vec3>& o, std::string_view attr) {
    if (o) return format_urdf_triple(*o);
    return read_attribute(tag, attr).value_or("0 0 0");
  };
  return fmt::format("<origin xyz=\"{}\" rpy=\"{}\"/>", escape(value(ov.xyz, "xyz")), escape(value(ov.rpy, "rpy")));
}

tovi_core::Result<std::string, std::string> write_calibrated_urdf_from(std::string_view in, const HandModel& model) {
  const JointOverrides joints = joint_overrides(model);
  const VisualOverrides visuals = visual_overrides(model);
  auto fail = [](std::string msg) { return tovi_core::make_err(fmt::format("XML parse error: {}", msg)); };
  std::string out;
  out.reserve(in.size() + 4096);
  // These hold the name of the enclosing element, and are empty outside one or when it has no name
  // attribute. The table lookups below depend on them.
  std::optional<std::string> cur_joint, cur_link, cur_visual;
  bool in_geometry = false;
  // Names of the elements still open, innermost last.
  std::vector<std::string> open;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t lt = in.find('<', i);
    if (lt == std::string_view::npos) {
      out += in.substr(i);
      break;
    }
    out += in.substr(i, lt - i);
    const std::string_view rest = in.substr(lt);
    // Copies through the terminator and moves i past it. On failure nothing is copied and the
    // caller reports the error.
    auto copy_until = [&](std::string_view terminator) -> bool {
      const std::size_t e = rest.find(terminator);
      if (e == std::string_view::npos) return false;
      out += rest.substr(0, e + terminator.size());
      i = lt + e + terminator.size();
      return true;
    };
    if (rest.starts_with("<?")) {
      if (!copy_until("?>")) return fail("unclosed processing instruction");
      continue;
    }
    // Comments and CDATA have to be tested before the plain "<!" case, which would also match them
    // and stop at the first '>' in their content.
    if (rest.starts_with("<!--")) {
      if (!copy_until("-->")) return fail("unclosed comment");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (!copy_until("]]>")) return fail("unclosed CDATA section");
      continue;
    }
    if (rest.starts_with("<!")) {
      if (!copy_until(">")) return fail("unclosed DOCTYPE");
      continue;
    }
    // A tag: find its end outside quoted values.
    std::size_t e = 1;
    char quote = 0;
    // A '>' inside a quoted attribute value does not end the tag.
    for (; e < rest.size(); ++e) {
      const char c = rest[e];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (e >= rest.size()) return fail(fmt::format("unclosed tag at byte {}", lt));
    const std::string_view tag = rest.substr(0, e + 1);
    i = lt + e + 1;
    const std::string_view raw_name = tag_name(tag);
    if (raw_name.empty()) return fail(fmt::format("malformed tag at byte {}", lt));
    // A name that is not valid UTF-8 becomes empty and so matches none of the special cases; the
    // nesting check goes on using the raw bytes.
    const std::string name = tovi_core::text::is_utf8(raw_name) ? std::string(raw_name) : std::string();
    if (tag[1] == '/') {
      // Closing tags have to come in the reverse order of the opening ones, so the state reset
      // below belongs to the element really being closed.
      if (open.empty() || open.back() != raw_name)
        return fail(fmt::format("expected `</{}>`, but `</{}>` found", open.empty() ? "" : open.back(),
                                std::string(raw_name)));
      open.pop_back();
      if (name == "joint") {
        cur_joint.reset();
      } else if (name == "link") {
        cur_link.reset();
        cur_visual.reset();
      } else if (name == "visual") {
        cur_visual.reset();
      } else if (name == "geometry") {
        in_geometry = false;
      }
      out += tag;
      continue;
    }
    const bool empty = tag.size() >= 2 && tag[tag.size() - 2] == '/';
    // Only elements with a body change the state, since an empty one encloses nothing.
    if (!empty) {
      open.emplace_back(raw_name);
      if (name == "joint") cur_joint = read_attribute(tag, "name");
      else if (name == "link") cur_link = read_attribute(tag, "name");
      else if (name == "visual") cur_visual = read_attribute(tag, "name");
      else if (name == "geometry") in_geometry = true;
      out += tag;
      continue;
    }
    if (name == "origin") {
      // Covers the joint's own origin. Joints without a table entry fall through and are copied
      // unchanged.
      if (cur_joint && !cur_visual) {
        if (const auto it = joints.find(*cur_joint); it != joints.end()) {
          out += rewrite_origin(tag, it->second);
          continue;
        }
      }
      // Both names are needed, so origins in a collision block, where cur_visual is empty, are
      // left as they are.
      if (cur_link && cur_visual) {
        if (const auto it = visuals.find(std::make_pair(*cur_link, *cur_visual)); it != visuals.end()) {
          out += rewrite_origin(tag, it->second.origin);
          continue;
        }
      }
    } else if (name == "cylinder" && in_geometry && cur_link && cur_visual) {
      if (const auto it = visuals.find(std::make_pair(*cur_link, *cur_visual));
          it != visuals.end() && it->second.length) {
        // The length comes from the model while the source's radius is kept, or 0.003 if it has
        // none.
        out += fmt::format("<cylinder radius=\"{}\" length=\"{}\"/>", escape(read_attribute(tag, "radius").value_or("0.003")),
                           format_urdf_number(*it->second.length));
        continue;
      }
    }
    out += tag;
  }
  // Closing tags were checked as they came; this catches elements that were never closed.
  if (!open.empty()) return fail(fmt::format("unclosed element `{}`", open.back()));
  // Source bytes are copied through unchecked, so the finished text is validated as a whole.
  if (auto u = tovi_core::text::from_utf8(out); !u) return tovi_core::make_err(fmt::format("UTF-8 error: {}", u.error().to_string()));
  return out;
}

tovi_core::Result<std::string, std::string> write_calibrated_urdf(const HandModel& model) {
  // The built-in hand URDF serves as the source, so only the model varies between calls.
  return write_calibrated_urdf_from(builtin_hand_urdf(), model);
}

}  // namespace tovi_caliber
