#pragma once
// The error of every fallible retargeting operation.

#include <string>
#include <utility>

#include "tovi_core/result.hpp"

namespace tovi_retargeting {

class RetargetError {
 public:
  enum class Kind { Config, Yaml, Urdf, LinkNotFound, InvalidKeypoints };

  static RetargetError config(std::string t) { return {Kind::Config, std::move(t)}; }
  static RetargetError yaml(std::string t) { return {Kind::Yaml, std::move(t)}; }
  static RetargetError urdf(std::string t) { return {Kind::Urdf, std::move(t)}; }
  static RetargetError link_not_found(std::string name) { return {Kind::LinkNotFound, std::move(name)}; }
  static RetargetError invalid_keypoints(std::string t) { return {Kind::InvalidKeypoints, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The variant's own text (for LinkNotFound: the link name as given).
  const std::string& text() const { return text_; }
  // "config error: ...", "yaml parse error: ...", "urdf error: ...",
  // "link not found: '...'", "invalid keypoints: ...".
  std::string display() const;

 private:
  RetargetError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using RResult = tovi_core::Result<T, RetargetError>;

inline tovi_core::Err<RetargetError> fail(RetargetError e) { return tovi_core::Err<RetargetError>{std::move(e)}; }

}  // namespace tovi_retargeting
