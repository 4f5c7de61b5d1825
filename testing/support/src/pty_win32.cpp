#include <stdexcept>

#include "tovi_testing/pty.hpp"

namespace tovi_testing {

bool Pty::available() { return false; }
Pty::Pty() { throw std::runtime_error(kNone); }
Pty::~Pty() = default;
bool Pty::write(std::span<const std::uint8_t>) const { return false; }
long Pty::read(std::span<std::uint8_t>) const { return -1; }

}  // namespace tovi_testing
