/*
 * Implements a ChaCha12 random generator and the draws built on it. The seed is expanded into a
 * key, refill produces sixteen words at a time, and the draws consume them in sequence through
 * next_u32. A result therefore depends on the seed and on every earlier draw, so adding or
 * reordering draws changes all later ones.
 */
#include "tovi_tactile_calibrator/contact_net.hpp"

#include <bit>
#include <numbers>

namespace tovi_tactile_calibrator {

namespace {

inline void quarter(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = std::rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = std::rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = std::rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = std::rotl(x[b], 7);
}

}  // namespace

void chacha_block(const std::array<std::uint32_t, 16>& in, int rounds, std::array<std::uint32_t, 16>& out) {
  out = in;
  for (int i = 0; i < rounds; i += 2) {
    quarter(out, 0, 4, 8, 12);
    quarter(out, 1, 5, 9, 13);
    quarter(out, 2, 6, 10, 14);
    quarter(out, 3, 7, 11, 15);
    quarter(out, 0, 5, 10, 15);
    quarter(out, 1, 6, 11, 12);
    quarter(out, 2, 7, 8, 13);
    quarter(out, 3, 4, 9, 14);
  }
  // Reads the input again after out was overwritten, so in and out must be different arrays.
  for (int i = 0; i < 16; ++i) out[i] += in[i];
}

ChaCha12Rng ChaCha12Rng::from_key(const std::array<std::uint32_t, 8>& key) {
  ChaCha12Rng r;
  r.state_ = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  for (int i = 0; i < 8; ++i) r.state_[4 + i] = key[i];
  // Marks the block as used up, so the first draw calls refill.
  r.index_ = 16;
  return r;
}

ChaCha12Rng::ChaCha12Rng(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& k : key) {
    state = state * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rot = static_cast<int>(state >> 59);
    k = std::rotr(xorshifted, rot);
  }
  *this = from_key(key);
}

void ChaCha12Rng::refill() {
  chacha_block(state_, 12, block_);
  // Words 12 and 13 form one 64-bit block counter; the carry happens when the low word wraps to 0.
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return (hi << 32) | lo;
}

std::uint32_t ChaCha12Rng::below(std::uint32_t n) {
  if (n == 0) return next_u32();
  // Rejection keeps results equally likely. For n = 10 the zone is 10 * 2^28 - 1; a draw of 2^31
  // gives the product 5 * 2^32, whose low half 0 is accepted, and returns 5.
  const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * n;
    if (static_cast<std::uint32_t>(m) <= zone) return static_cast<std::uint32_t>(m >> 32);
  }
}

float ChaCha12Rng::uniform01() { return static_cast<float>(next_u32() >> 8) * (1.0f / 16777216.0f); }

double ChaCha12Rng::normal() {
  // The added 1 keeps u1 above zero, where the logarithm would be infinite.
  const double u1 = (static_cast<double>(next_u64() >> 11) + 1.0) * 0x1p-53;  // (0, 1]
  const double u2 = static_cast<double>(next_u64() >> 11) * 0x1p-53;          // [0, 1)
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

}  // namespace tovi_tactile_calibrator
