#pragma once
// A small URDF reader: the links and joints of a robot description in document
// order, with the tree checks the kinematic models need. Materials, visuals,
// collisions, inertials and dynamics are not read.
//
//   auto robot = tovi_core::urdf::parse_urdf(text);      // or read_urdf_file(path)
//   if (!robot) -> robot.error() is the reader's error text
//   auto root = tovi_core::urdf::find_root(*robot);      // index into robot->links

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_core/result.hpp"

namespace tovi_core::urdf {

enum class JointType { Revolute, Continuous, Prismatic, Fixed, Floating, Planar };

struct Origin {
  std::array<double, 3> xyz{0, 0, 0};
  std::array<double, 3> rpy{0, 0, 0};
};

struct Limit {
  double lower = 0, upper = 0, effort = 0, velocity = 0;
};

struct Mimic {
  std::string joint;
  double multiplier = 1.0, offset = 0.0;
};

struct Link {
  std::string name;
};

struct Joint {
  std::string name;
  JointType type = JointType::Fixed;
  std::string type_text;  // as written in the description
  Origin origin;
  std::string parent, child;
  std::array<double, 3> axis{1, 0, 0};  // the URDF default when <axis> is absent
  std::optional<Limit> limit;
  std::optional<Mimic> mimic;
};

struct Robot {
  std::string name;
  std::vector<Link> links;    // document order
  std::vector<Joint> joints;  // document order
};

Result<Robot, std::string> parse_urdf(std::string_view xml_text);

// Reads and parses a description file. The path must carry an extension.
Result<Robot, std::string> read_urdf_file(const std::filesystem::path& path);

// Checks the description is one tree: every joint names existing links, no link
// has two parent joints, exactly one link has none, and no cycle. Returns the
// index of the root link in robot.links.
Result<std::size_t, std::string> find_root(const Robot& robot);

// URDF rpy (fixed-axis roll about x, then pitch about y, then yaw about z) as a
// unit quaternion (x, y, z, w).
std::array<double, 4> rpy_to_quaternion(const std::array<double, 3>& rpy);

}  // namespace tovi_core::urdf
