#pragma once
// RawSample: the payload bytes of one stream message, shared immutably by every receiver.
#include <cstdint>
#include <memory>
#include <vector>

namespace tovi_client {
using RawSample = std::shared_ptr<const std::vector<std::uint8_t>>;
}  // namespace tovi_client
