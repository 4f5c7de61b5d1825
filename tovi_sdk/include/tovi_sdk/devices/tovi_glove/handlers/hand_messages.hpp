#pragma once
// The hand skeleton and fingertip messages of one IK solve, as the live topics and the offline
// pipeline build them: joint 0's confidence is the mean of the five finger confidences, joints
// 1..20 take their finger's, anything beyond 0; tip i takes finger i's.

#include <array>
#include <string>
#include <vector>

#include "tovi_sdk/devices/tovi_glove/handlers/hand_stores.hpp"

namespace tovi_sdk::devices::tovi_glove::handlers {

HandSkeleton skeleton_message(const std::vector<NamedFrame>& frames, const std::array<double, 5>& confidences,
                              std::uint32_t seq, std::uint64_t timestamp_us, const std::string& wrist);
FingertipPoses tip_poses_message(const std::array<Transform3f, 5>& tips, const std::array<double, 5>& confidences,
                                 std::uint32_t seq, std::uint64_t timestamp_us, const std::string& wrist);

}  // namespace tovi_sdk::devices::tovi_glove::handlers
