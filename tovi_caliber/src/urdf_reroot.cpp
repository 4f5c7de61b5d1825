/*
 * Reverses one joint of a URDF, so that its child link becomes the parent, by cutting and pasting
 * text instead of writing out a parsed tree. The parsed copy serves only to read the joint's
 * origin; spans are located in the caller's text, and everything outside them is kept as it was.
 * The inverse origin goes into a new fixed joint, which is inserted between the two moved links.
 */
#include "tovi_caliber/urdf_tools.hpp"

#include "tovi_caliber/math.hpp"

#include <tovi_core/urdf/urdf.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tovi_caliber {

namespace {

// Roll, pitch, yaw of a rotation matrix, with the pole branches the re-root writes.
Vec3 reroot_rpy(const Mat3& m) {
  const double m20 = m(2, 0);
  if (std::fabs(m20) < 1.0) {
    const double pitch = -std::asin(m20);
    // Pitch lies strictly between -90 and +90 degrees here, so c is positive and dividing both
    // atan2 arguments by it leaves the quadrant unchanged.
    const double c = std::cos(pitch);
    return {std::atan2(m(2, 1) / c, m(2, 2) / c), pitch, std::atan2(m(1, 0) / c, m(0, 0) / c)};
  }
  if (m20 <= -1.0) return {std::atan2(m(0, 1), m(0, 2)), M_PI / 2.0, 0.0};
  return {-std::atan2(-m(0, 1), -m(0, 2)), -M_PI / 2.0, 0.0};
}

// A copy for the reader in which an empty-element tag's "/ >" reads "/>": the re-root accepts that
// spelling, strict XML readers do not. Only markup outside quoted attribute values is touched.
std::string reader_copy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out += c;
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (!in_tag) {
      in_tag = c == '<';
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      in_tag = false;
    } else if (c == '/') {
      std::size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\t' || text[j] == '\n' || text[j] == '\r')) ++j;
      // Stepping to j - 1 lets the loop's ++i land on the '>', which drops the white space
      // between. In "<a / >" the slash is at 3 and j is 5, so i becomes 4 and '>' is copied next.
      if (j > i + 1 && j < text.size() && text[j] == '>') i = j - 1;
    }
  }
  return out;
}

void replace_first(std::string& s, std::string_view from, std::string_view to) {
  const std::size_t p = s.find(from);
  if (p != std::string::npos) s.replace(p, from.size(), to);
}

}  // namespace

tovi_core::Result<std::string, RerootError> reroot_urdf(std::string_view text, const RerootArgs& a) {
  auto robot = tovi_core::urdf::parse_urdf(reader_copy(text));
  if (!robot.ok()) return tovi_core::make_err(RerootError::urdf_parse(robot.error()));
  const tovi_core::urdf::Joint* joint = nullptr;
  for (const auto& j : robot.value().joints) {
    if (j.name == a.joint) {
      joint = &j;
      break;
    }
  }
  if (joint == nullptr) {
    return tovi_core::make_err(RerootError::joint_not_found(std::string(a.joint), std::string(a.form)));
  }
  const auto& o = joint->origin;
  const Mat3 r = rpy_to_matrix(o.rpy[0], o.rpy[1], o.rpy[2]);
  const Mat3 m = r.transpose();
  // Inverse of x -> R x + xyz, paired with the transposed rotation m.
  const Vec3 t = -(m * Vec3(o.xyz[0], o.xyz[1], o.xyz[2]));
  const Vec3 rpy = reroot_rpy(m);

  // Offsets come from the original text, because reader_copy may have dropped characters and
  // shifted them. All three spans are found before any editing, so a missing element returns an
  // error and no half-edited text.
  const auto b_span = locate_element(text, "link", a.parent_link);
  if (!b_span) return tovi_core::make_err(RerootError::element_not_found("link", std::string(a.parent_link)));
  const auto a_span = locate_element(text, "joint", a.joint);
  if (!a_span) return tovi_core::make_err(RerootError::element_not_found("joint", std::string(a.joint)));
  const auto c_span = locate_element(text, "link", a.child_link);
  if (!c_span) return tovi_core::make_err(RerootError::element_not_found("link", std::string(a.child_link)));

  std::string btext(text.substr(b_span->first, b_span->second - b_span->first));
  std::string ctext(text.substr(c_span->first, c_span->second - c_span->first));
  const std::string_view b_star = a.new_parent_name.value_or(a.parent_link);
  const std::string_view c_star = a.new_child_name.value_or(a.child_link);
  // Renames just the link's own opening tag; the new joint takes the same names through b_star and
  // c_star.
  if (b_star != a.parent_link) {
    replace_first(btext, fmt::format("<link name=\"{}\"", a.parent_link), fmt::format("<link name=\"{}\"", b_star));
  }
  if (c_star != a.child_link) {
    replace_first(ctext, fmt::format("<link name=\"{}\"", a.child_link), fmt::format("<link name=\"{}\"", c_star));
  }
  // Parent and child trade places here: the old child link is now the parent.
  const std::string new_joint = fmt::format(
      "  <joint name=\"{}\" type=\"fixed\">\n"
      "    <parent link=\"{}\" />\n"
      "    <child link=\"{}\" />\n"
      "    <origin xyz=\"{} {} {}\" rpy=\"{} {} {}\"/>\n"
      "  </joint>\n",
      a.new_joint, c_star, b_star, numfmt::urdf10(t.x()), numfmt::urdf10(t.y()), numfmt::urdf10(t.z()),
      numfmt::urdf10(rpy.x()), numfmt::urdf10(rpy.y()), numfmt::urdf10(rpy.z()));

  std::vector<std::pair<std::size_t, std::size_t>> spans{*b_span, *a_span, *c_span};
  // Erasing from the highest start down keeps the remaining offsets valid. Spans starting at 100,
  // 400 and 250 go in the order 400, 250, 100.
  std::sort(spans.begin(), spans.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::string out(text);
  for (const auto& [s, e] : spans) {
    // Overlapping spans (a malformed document) are clamped so that no erase runs past the text.
    if (s >= out.size()) continue;
    out.erase(s, std::min(e, out.size()) - s);
  }
  // The last span has the lowest start, and nothing before it was erased, so the moved block goes
  // in where the first of the three elements stood.
  const std::size_t at = std::min(spans.back().first, out.size());
  out.insert(at, ctext + new_joint + btext);
  return out;
}

tovi_core::Result<std::string, RerootError> reroot_to_tx_base(std::string_view wrist_base_text) {
  return reroot_urdf(wrist_base_text, wrist_base_to_tx_base_args());
}

}  // namespace tovi_caliber
