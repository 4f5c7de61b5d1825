/*
 * Builds the readable message for an error by putting a prefix chosen by its kind before the
 * stored text; an unlisted kind yields the bare text.
 */
#include "tovi_retargeting/error.hpp"

namespace tovi_retargeting {

std::string RetargetError::display() const {
  switch (kind_) {
    case Kind::Config: return "config error: " + text_;
    case Kind::Yaml: return "yaml parse error: " + text_;
    case Kind::Urdf: return "urdf error: " + text_;
    case Kind::LinkNotFound: return "link not found: '" + text_ + "'";
    case Kind::InvalidKeypoints: return "invalid keypoints: " + text_;
  }
  return text_;
}

}  // namespace tovi_retargeting
