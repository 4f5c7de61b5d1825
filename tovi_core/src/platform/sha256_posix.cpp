#include "tovi_core/platform/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <system_error>

namespace tovi_core::platform {

namespace {
EVP_MD_CTX* ctx_of(void* state) { return static_cast<EVP_MD_CTX*>(state); }

// libcrypto's state is kept until the process ends, as the library's own process-wide objects
// are (docs/threads.md, "At exit"): by default its first use registers a clean-up with atexit,
// which then runs before the runtimes stop (it was registered after them) while their threads may
// still hash, and in a child of a fork frees its whole state at the exit, where a lock that a
// thread of the parent held stays taken (the sanitizers' allocator's). Asked for once, as the
// library loads, before any use: libcrypto registers no clean-up from then on.
[[maybe_unused]] const bool g_crypto_kept = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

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
