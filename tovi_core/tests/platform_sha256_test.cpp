// SHA-256 of the platform layer (CNG on Windows, libcrypto elsewhere) against the FIPS 180-2
// examples, whole and fed in pieces.
#include "tovi_core/platform/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform = tovi_core::platform;

namespace {

struct Vector {
  const char* name;
  std::string message;
  const char* digest;
};

const std::vector<Vector>& fips_vectors() {
  static const std::vector<Vector> v = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return v;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PlatformSha256, OneBufferMatchesTheStandardsExamples) {
  for (const auto& v : fips_vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(platform::sha256_hex(v.message), v.digest);
    EXPECT_EQ(platform::sha256_hex(bytes_of(v.message)), v.digest);
    EXPECT_EQ(platform::to_hex(platform::sha256(bytes_of(v.message))), v.digest);
  }
}

// Pieces of every size around the 64-byte block (and empty ones) give the digest of the whole.
TEST(PlatformSha256, PiecesGiveTheDigestOfTheWhole) {
  const std::size_t sizes[] = {1, 0, 63, 64, 65, 3, 127, 128, 129, 1000, 4096, 55, 56, 57};
  for (const auto& v : fips_vectors()) {
    SCOPED_TRACE(v.name);
    platform::Sha256 h;
    const auto all = bytes_of(v.message);
    std::size_t at = 0;
    for (std::size_t k = 0; at < all.size(); ++k) {
      const std::size_t n = std::min(sizes[k % std::size(sizes)], all.size() - at);
      h.update(all.subspan(at, n));
      at += n;
    }
    EXPECT_EQ(platform::to_hex(h.finish()), v.digest);
  }
}

// Once finished, a hasher starts anew: what follows is hashed on its own, again and again.
TEST(PlatformSha256, FinishStartsAnew) {
  platform::Sha256 h;
  h.update(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"));
  EXPECT_EQ(platform::to_hex(h.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(platform::to_hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  for (int i = 0; i < 3; ++i) {
    h.update(std::string_view("ab"));
    h.update(std::string_view("c"));
    EXPECT_EQ(platform::to_hex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

// Bytes are hashed as bytes: NUL and high bytes included, text and byte views alike.
TEST(PlatformSha256, EveryByteValueCounts) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string digest = platform::sha256_hex(all);
  EXPECT_EQ(digest, "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880");
  EXPECT_EQ(platform::sha256_hex(bytes_of(all)), digest);
  EXPECT_NE(platform::sha256_hex(all.substr(0, 255)), digest);
}

}  // namespace
