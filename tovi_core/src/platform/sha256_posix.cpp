#include "tovi_core/platform/sha256.hpp"

#include <openssl/evp.h>

#include <system_error>

namespace tovi_core::platform {

namespace {
EVP_MD_CTX* ctx_of(void* state) { return static_cast<EVP_MD_CTX*>(state); }

[[noreturn]] void fail(const char* what) { throw std::system_error(std::make_error_code(std::errc::not_enough_memory), what); }
}  // namespace

Sha256::Sha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) fail("SHA-256 unavailable");
  if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    fail("SHA-256 unavailable");
  }
  state_ = ctx;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_of(state_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_of(state_), bytes.data(), bytes.size()) != 1) fail("SHA-256 failed");
}

Sha256::Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_of(state_), d.data(), &len) != 1 || len != d.size()) fail("SHA-256 failed");
  if (EVP_DigestInit_ex(ctx_of(state_), EVP_sha256(), nullptr) != 1) fail("SHA-256 unavailable");
  return d;
}

}  // namespace tovi_core::platform
