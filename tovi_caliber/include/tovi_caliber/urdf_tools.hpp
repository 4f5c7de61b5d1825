// Text-level tools on hand descriptions: re-root across one joint, mirror across y = 0, hand side.
// They edit only the elements they target; everything else survives byte for byte.
#pragma once

#include "tovi_caliber/joint_limits.hpp"

#include <tovi_core/result.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovi_caliber {

class RerootError {
 public:
  enum class Kind { UrdfParse, JointNotFound, ElementNotFound };

  static RerootError urdf_parse(std::string reader_error) { return {Kind::UrdfParse, std::move(reader_error), {}}; }
  static RerootError joint_not_found(std::string joint, std::string form) {
    return {Kind::JointNotFound, std::move(joint), std::move(form)};
  }
  static RerootError element_not_found(std::string kind, std::string name) {
    return {Kind::ElementNotFound, std::move(kind), std::move(name)};
  }

  Kind kind() const { return kind_; }
  /// UrdfParse: the reader's error; JointNotFound: the joint name; ElementNotFound: "link" or "joint".
  const std::string& first() const { return a_; }
  /// JointNotFound: the form name; ElementNotFound: the element name.
  const std::string& second() const { return b_; }
  std::string to_string() const;

 private:
  RerootError(Kind k, std::string a, std::string b) : kind_(k), a_(std::move(a)), b_(std::move(b)) {}
  Kind kind_;
  std::string a_, b_;
};

struct RerootArgs {
  std::string_view joint;        // A: the joint to reverse
  std::string_view parent_link;  // B: its parent link (current root side)
  std::string_view child_link;   // C: its child link (future root side)
  std::string_view new_joint;    // D: the new fixed joint
  std::string_view form;         // name of the form the input must be in (error text only)
  std::optional<std::string_view> new_parent_name;  // B'
  std::optional<std::string_view> new_child_name;   // C'
};

/// tx-base -> wrist-base, as the calibration run uses it.
RerootArgs tx_base_to_wrist_base_args();
/// wrist-base -> tx-base, as reroot_to_tx_base uses it.
RerootArgs wrist_base_to_tx_base_args();

tovi_core::Result<std::string, RerootError> reroot_urdf(std::string_view text, const RerootArgs& args);
tovi_core::Result<std::string, RerootError> reroot_to_tx_base(std::string_view wrist_base_text);

/// Byte span [first, second) of the element `<kind name="name"` including its indentation and the
/// line feed after it; none when it cannot be found.
std::optional<std::pair<std::size_t, std::size_t>> locate_element(std::string_view text, std::string_view kind,
                                                                  std::string_view name);

tovi_core::Result<std::string, std::string> mirror_urdf_y(std::string_view text);
tovi_core::Result<std::array<double, 3>, std::string> parse_triple(std::string_view value);
bool is_left_hand_urdf(std::string_view text);
JointLimits mirror_joint_limits(const JointLimits& limits);

}  // namespace tovi_caliber
