#pragma once
// SHA-256 from the system's implementation: CNG (bcrypt.dll) on Windows, libcrypto elsewhere.
//
//   platform::Sha256 h;                  // throws std::system_error if the system has none
//   h.update(bytes); h.update(text);     // any number of pieces, of any size
//   platform::Sha256::Digest d = h.finish();   // the hasher then starts anew, empty
//   platform::sha256(bytes)              the digest of one buffer
//   platform::sha256_hex(bytes)          its 64 lower-case hex digits
//   platform::to_hex(d)                  the same digits for a digest
//
// update() and finish() throw std::system_error if the system's hasher fails (it does not, short
// of running out of memory). A hasher belongs to one thread at a time.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovi_core::platform {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  Digest finish();

 private:
  void* state_ = nullptr;  // the system's hash object
};

Sha256::Digest sha256(std::span<const std::uint8_t> bytes);
Sha256::Digest sha256(std::string_view text);
std::string to_hex(const Sha256::Digest& digest);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

}  // namespace tovi_core::platform
