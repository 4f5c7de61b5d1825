#include "tovi_core/platform/sha256.hpp"

#include "win32.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace tovi_core::platform {

namespace {

// CNG's SHA-256 provider, opened once for the process: its handle serves every thread.
struct Provider {
  BCRYPT_ALG_HANDLE alg = nullptr;
  NTSTATUS status = 0;
  Provider() { status = ::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0); }
};

[[noreturn]] void fail(const char* what, NTSTATUS st) {
  throw std::system_error(std::make_error_code(std::errc::io_error),
                          fmt::format("{} (status {:#010x})", what, static_cast<std::uint32_t>(st)));
}

BCRYPT_HASH_HANDLE new_hash() {
  static const Provider provider;
  if (provider.status < 0) fail("SHA-256 unavailable", provider.status);
  BCRYPT_HASH_HANDLE h = nullptr;
  // CNG allocates the hash object itself (no buffer given).
  const NTSTATUS st = ::BCryptCreateHash(provider.alg, &h, nullptr, 0, nullptr, 0, 0);
  if (st < 0) fail("SHA-256 unavailable", st);
  return h;
}

}  // namespace

Sha256::Sha256() : state_(new_hash()) {}

Sha256::~Sha256() { ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // CNG takes at most 4 GiB - 1 bytes a call.
  while (!bytes.empty()) {
    const auto n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const NTSTATUS st = ::BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(state_), const_cast<PUCHAR>(bytes.data()), n, 0);
    if (st < 0) fail("SHA-256 failed", st);
    bytes = bytes.subspan(n);
  }
}

Sha256::Digest Sha256::finish() {
  Digest d{};
  const NTSTATUS st = ::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(state_), d.data(), static_cast<ULONG>(d.size()), 0);
  if (st < 0) fail("SHA-256 failed", st);
  // A finished hash object cannot take more data: a new one for what comes next.
  BCRYPT_HASH_HANDLE next = new_hash();
  ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(state_));
  state_ = next;
  return d;
}

}  // namespace tovi_core::platform
