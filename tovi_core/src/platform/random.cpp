// UUIDs and numbers from the system random source (random_bytes, per system).
#include "tovi_core/platform/random.hpp"

#include <system_error>

namespace tovi_core::platform {

namespace {
void fill_or_throw(std::span<std::uint8_t> out) {
  // Neither caller returns a Result, so a failure leaves as an exception and no half-filled number
  // or UUID gets out.
  auto r = random_bytes(out);
  if (!r) throw std::system_error(r.error().code, std::generic_category(), "system random source failed");
}
}  // namespace

std::uint64_t random_u64() {
  std::uint8_t b[8];
  fill_or_throw(b);
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

Uuid Uuid::new_v4() {
  Uuid u;
  fill_or_throw(u.bytes);
  // Byte 6 keeps its low four random bits (0xB7 becomes 0x47) and byte 8 its low six (0xFF becomes
  // 0xBF), which leaves 122 random bits.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

std::string Uuid::simple() const {
  static const char* tab = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (auto b : bytes) {
    s += tab[b >> 4];
    s += tab[b & 0xF];
  }
  return s;
}

std::string Uuid::hyphenated() const {
  std::string s = simple();
  // Inserted from the back, so the smaller offsets still count plain digits; the groups come out
  // as 8-4-4-4-12.
  s.insert(20, 1, '-');
  s.insert(16, 1, '-');
  s.insert(12, 1, '-');
  s.insert(8, 1, '-');
  return s;
}

}  // namespace tovi_core::platform
