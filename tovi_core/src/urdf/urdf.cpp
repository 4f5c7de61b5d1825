#include "tovi_core/urdf/urdf.hpp"

#include <tinyxml2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "tovi_core/platform/regular_file.hpp"

namespace tovi_core::urdf {
namespace {

using Err_ = Err<std::string>;
namespace platform = tovi_core::platform;

// Far above any robot description (they are tens of kilobytes); a larger file is not one.
constexpr std::uint64_t kMaxUrdfBytes = 64ull << 20;

std::optional<JointType> joint_type_from(std::string_view t) {
  if (t == "revolute") return JointType::Revolute;
  if (t == "continuous") return JointType::Continuous;
  if (t == "prismatic") return JointType::Prismatic;
  if (t == "fixed") return JointType::Fixed;
  if (t == "floating") return JointType::Floating;
  if (t == "planar") return JointType::Planar;
  return std::nullopt;
}

// Parses "a b c" into three doubles; anything else is an error.
bool parse_vec3(const char* text, std::array<double, 3>& out) {
  if (text == nullptr) return false;
  const char* p = text;
  for (int i = 0; i < 3; ++i) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p == '\0') return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(p, &end);
    if (end == p || errno == ERANGE) return false;
    out[static_cast<std::size_t>(i)] = v;
    p = end;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return *p == '\0';
}

bool parse_double(const char* text, double& out) {
  if (text == nullptr) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  if (end == text || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end != '\0') return false;
  out = v;
  return true;
}

Result<void, std::string> read_origin(const tinyxml2::XMLElement* el, const std::string& joint, Origin& o) {
  if (el == nullptr) return {};
  if (const char* xyz = el->Attribute("xyz"); xyz != nullptr && !parse_vec3(xyz, o.xyz))
    return Err_{fmt::format("joint '{}' has an invalid origin xyz \"{}\"", joint, xyz)};
  if (const char* rpy = el->Attribute("rpy"); rpy != nullptr && !parse_vec3(rpy, o.rpy))
    return Err_{fmt::format("joint '{}' has an invalid origin rpy \"{}\"", joint, rpy)};
  return {};
}

Result<void, std::string> read_optional_double(const tinyxml2::XMLElement* el, const char* attr, double& out,
                                               const std::string& joint) {
  const char* v = el->Attribute(attr);
  if (v == nullptr) return {};
  if (!parse_double(v, out)) return Err_{fmt::format("joint '{}' has an invalid {} \"{}\"", joint, attr, v)};
  return {};
}

Result<Joint, std::string> read_joint(const tinyxml2::XMLElement* el) {
  Joint j;
  const char* name = el->Attribute("name");
  if (name == nullptr || *name == '\0') return Err_{std::string("joint without a name")};
  j.name = name;
  const char* type = el->Attribute("type");
  if (type == nullptr) return Err_{fmt::format("joint '{}' has no type", j.name)};
  j.type_text = type;
  auto jt = joint_type_from(type);
  if (!jt) return Err_{fmt::format("joint '{}' has an unknown type \"{}\"", j.name, type)};
  j.type = *jt;

  auto o = read_origin(el->FirstChildElement("origin"), j.name, j.origin);
  if (!o) return Err_{std::move(o).error()};

  const auto* parent = el->FirstChildElement("parent");
  const char* parent_link = parent ? parent->Attribute("link") : nullptr;
  if (parent_link == nullptr) return Err_{fmt::format("joint '{}' has no parent link", j.name)};
  j.parent = parent_link;
  const auto* child = el->FirstChildElement("child");
  const char* child_link = child ? child->Attribute("link") : nullptr;
  if (child_link == nullptr) return Err_{fmt::format("joint '{}' has no child link", j.name)};
  j.child = child_link;

  if (const auto* axis = el->FirstChildElement("axis"); axis != nullptr) {
    const char* xyz = axis->Attribute("xyz");
    if (xyz != nullptr && !parse_vec3(xyz, j.axis))
      return Err_{fmt::format("joint '{}' has an invalid axis \"{}\"", j.name, xyz)};
  }
  if (const auto* limit = el->FirstChildElement("limit"); limit != nullptr) {
    Limit l;
    for (auto [attr, slot] : {std::pair{"lower", &l.lower}, std::pair{"upper", &l.upper},
                              std::pair{"effort", &l.effort}, std::pair{"velocity", &l.velocity}}) {
      auto r = read_optional_double(limit, attr, *slot, j.name);
      if (!r) return Err_{std::move(r).error()};
    }
    j.limit = l;
  } else if (j.type == JointType::Revolute || j.type == JointType::Prismatic) {
    return Err_{fmt::format("joint '{}' of type {} has no limit", j.name, j.type_text)};
  }
  if (const auto* mimic = el->FirstChildElement("mimic"); mimic != nullptr) {
    Mimic m;
    const char* mj = mimic->Attribute("joint");
    if (mj == nullptr) return Err_{fmt::format("joint '{}' has a mimic without a joint", j.name)};
    m.joint = mj;
    auto a = read_optional_double(mimic, "multiplier", m.multiplier, j.name);
    if (!a) return Err_{std::move(a).error()};
    auto b = read_optional_double(mimic, "offset", m.offset, j.name);
    if (!b) return Err_{std::move(b).error()};
    j.mimic = m;
  }
  return j;
}

}  // namespace

Result<Robot, std::string> parse_urdf(std::string_view xml_text) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml_text.data(), xml_text.size()) != tinyxml2::XML_SUCCESS) {
    return Err_{fmt::format("invalid XML at line {}: {}", doc.ErrorLineNum(), doc.ErrorName())};
  }
  const auto* root = doc.RootElement();
  if (root == nullptr || std::string_view(root->Name()) != "robot")
    return Err_{std::string("no <robot> element")};
  Robot robot;
  if (const char* name = root->Attribute("name")) robot.name = name;
  for (const auto* el = root->FirstChildElement(); el != nullptr; el = el->NextSiblingElement()) {
    std::string_view tag = el->Name();
    if (tag == "link") {
      const char* name = el->Attribute("name");
      if (name == nullptr || *name == '\0') return Err_{std::string("link without a name")};
      robot.links.push_back(Link{name});
    } else if (tag == "joint") {
      auto j = read_joint(el);
      if (!j) return Err_{std::move(j).error()};
      robot.joints.push_back(std::move(j).value());
    }
  }
  return robot;
}

Result<Robot, std::string> read_urdf_file(const std::filesystem::path& path) {
  if (!path.has_extension()) return Err_{fmt::format("the path {} has no extension", path.string())};
  // Through the platform's reader: on Windows it shares the file for deletion, so that a rename
  // over the description while it is read is not refused.
  auto fd = platform::open_regular_read(path);
  if (!fd) return Err_{fmt::format("cannot open {}: {}", path.string(), fd.error().to_string())};
  std::string text;
  if (auto r = platform::read_to_end(fd->get(), text, kMaxUrdfBytes); !r) {
    return Err_{fmt::format("cannot read {}: {}", path.string(), r.error().to_string())};
  }
  if (text.size() > kMaxUrdfBytes) return Err_{fmt::format("{} is larger than {} bytes", path.string(), kMaxUrdfBytes)};
  return parse_urdf(text);
}

Result<std::size_t, std::string> find_root(const Robot& robot) {
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < robot.links.size(); ++i) {
    if (!index.emplace(robot.links[i].name, i).second)
      return Err_{fmt::format("link '{}' is declared twice", robot.links[i].name)};
  }
  std::vector<int> parent_joint(robot.links.size(), -1);
  std::unordered_map<std::string_view, bool> joint_names;
  for (std::size_t j = 0; j < robot.joints.size(); ++j) {
    const Joint& joint = robot.joints[j];
    if (!joint_names.emplace(joint.name, true).second)
      return Err_{fmt::format("joint '{}' is declared twice", joint.name)};
    auto p = index.find(joint.parent);
    if (p == index.end()) return Err_{fmt::format("joint '{}' names an unknown parent link '{}'", joint.name, joint.parent)};
    auto c = index.find(joint.child);
    if (c == index.end()) return Err_{fmt::format("joint '{}' names an unknown child link '{}'", joint.name, joint.child)};
    if (parent_joint[c->second] != -1)
      return Err_{fmt::format("link '{}' has more than one parent joint", joint.child)};
    parent_joint[c->second] = static_cast<int>(j);
  }
  std::optional<std::size_t> root;
  for (std::size_t i = 0; i < robot.links.size(); ++i) {
    if (parent_joint[i] != -1) continue;
    if (root) return Err_{fmt::format("more than one root link ('{}' and '{}')", robot.links[*root].name, robot.links[i].name)};
    root = i;
  }
  if (!root) return Err_{std::string("no root link")};
  // Every link must reach the root by following parents; a cycle never does.
  for (std::size_t i = 0; i < robot.links.size(); ++i) {
    std::size_t cur = i;
    for (std::size_t steps = 0; cur != *root; ++steps) {
      if (steps > robot.links.size()) return Err_{fmt::format("link '{}' is part of a cycle", robot.links[i].name)};
      cur = index.at(robot.joints[static_cast<std::size_t>(parent_joint[cur])].parent);
    }
  }
  return *root;
}

std::array<double, 4> rpy_to_quaternion(const std::array<double, 3>& rpy) {
  const double hr = rpy[0] * 0.5, hp = rpy[1] * 0.5, hy = rpy[2] * 0.5;
  const double cr = std::cos(hr), sr = std::sin(hr);
  const double cp = std::cos(hp), sp = std::sin(hp);
  const double cy = std::cos(hy), sy = std::sin(hy);
  // q = qz(yaw) * qy(pitch) * qx(roll)
  return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
          cr * cp * cy + sr * sp * sy};
}

}  // namespace tovi_core::urdf
