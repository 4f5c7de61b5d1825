// Error values of the calibration library.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace tovi_caliber {

/// A broken caller contract (wrong angle count, finger index out of range, ...). These are bugs in
/// the calling code, raised as exceptions; nothing in the library aborts the process.
class ContractError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void contract_violation(const std::string& what);

/// The library's error type.
class CaliberError {
 public:
  enum class Kind { MissingPose, NoFrames, FingerCount, Config, Io, UrdfReroot, UrdfMirror, UrdfGeneration };

  static CaliberError missing_pose(std::string pose);
  static CaliberError no_frames(std::string pose);
  static CaliberError finger_count(std::string pose, std::size_t frame, std::size_t expected, std::size_t got);
  static CaliberError config(std::string stage, std::string source);
  static CaliberError io(std::string stage, std::string source);
  static CaliberError urdf_reroot(std::string source);
  static CaliberError urdf_mirror(std::string source);
  static CaliberError urdf_generation(std::string message);

  Kind kind() const { return kind_; }
  /// The display text.
  std::string to_string() const;
  /// The pose name, stage name or message the error carries.
  const std::string& subject() const { return subject_; }
  /// The underlying failure (Config, Io, UrdfReroot, UrdfMirror); not part of the display text.
  const std::optional<std::string>& source() const { return source_; }
  std::size_t frame_index() const { return frame_; }
  std::size_t expected_count() const { return expected_; }
  std::size_t actual_count() const { return got_; }

 private:
  Kind kind_ = Kind::Config;
  std::string subject_;
  std::optional<std::string> source_;
  std::size_t frame_ = 0, expected_ = 0, got_ = 0;
};

}  // namespace tovi_caliber
