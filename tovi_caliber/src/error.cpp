/*
 * Builds the CaliberError values that calibration steps return and turns them into text, and
 * raises ContractError for broken preconditions. A named constructor exists for each kind and
 * fills only the fields that kind uses, and to_string picks the wording by kind. Recoverable
 * failures travel as returned values, whereas contract_violation throws.
 */
#include "tovi_caliber/error.hpp"

#include <fmt/format.h>

namespace tovi_caliber {

void contract_violation(const std::string& what) { throw ContractError(what); }

// Expands to a declaration plus an assignment whose semicolon comes from the call site, so it
// works only as a statement at the start of a function body and leaves e for the lines after it.
#define TOVI_CALIBER_MAKE(kind_name) \
  CaliberError e;                    \
  e.kind_ = Kind::kind_name

CaliberError CaliberError::missing_pose(std::string pose) {
  TOVI_CALIBER_MAKE(MissingPose);
  e.subject_ = std::move(pose);
  return e;
}
CaliberError CaliberError::no_frames(std::string pose) {
  TOVI_CALIBER_MAKE(NoFrames);
  e.subject_ = std::move(pose);
  return e;
}
CaliberError CaliberError::finger_count(std::string pose, std::size_t frame, std::size_t expected, std::size_t got) {
  TOVI_CALIBER_MAKE(FingerCount);
  e.subject_ = std::move(pose);
  e.frame_ = frame;
  e.expected_ = expected;
  e.got_ = got;
  return e;
}
CaliberError CaliberError::config(std::string stage, std::string source) {
  TOVI_CALIBER_MAKE(Config);
  e.subject_ = std::move(stage);
  e.source_ = std::move(source);
  return e;
}
CaliberError CaliberError::io(std::string stage, std::string source) {
  TOVI_CALIBER_MAKE(Io);
  e.subject_ = std::move(stage);
  e.source_ = std::move(source);
  return e;
}
CaliberError CaliberError::urdf_reroot(std::string source) {
  TOVI_CALIBER_MAKE(UrdfReroot);
  e.source_ = std::move(source);
  return e;
}
CaliberError CaliberError::urdf_mirror(std::string source) {
  TOVI_CALIBER_MAKE(UrdfMirror);
  e.source_ = std::move(source);
  return e;
}
// Keeps its message in subject_, so to_string prints it, unlike the texts that the reroot and
// mirror kinds put in source_.
CaliberError CaliberError::urdf_generation(std::string message) {
  TOVI_CALIBER_MAKE(UrdfGeneration);
  e.subject_ = std::move(message);
  return e;
}
#undef TOVI_CALIBER_MAKE

// source_ is not part of the text, so a caller who wants the underlying cause has to read it
// separately.
std::string CaliberError::to_string() const {
  switch (kind_) {
    case Kind::MissingPose: return fmt::format("missing required pose: {}", subject_);
    case Kind::NoFrames: return fmt::format("pose '{}' has no frames", subject_);
    case Kind::FingerCount:
      return fmt::format("pose '{}' frame {}: expected {} fingers, got {}", subject_, frame_, expected_, got_);
    case Kind::Config: return fmt::format("config error during {}", subject_);
    case Kind::Io: return fmt::format("io error during {}", subject_);
    case Kind::UrdfReroot: return "urdf reroot failed";
    case Kind::UrdfMirror: return "urdf y-mirror failed";
    case Kind::UrdfGeneration: return fmt::format("urdf generation failed: {}", subject_);
  }
  return {};
}

}  // namespace tovi_caliber
