/*
 * Fills a buffer from the system-preferred generator of Windows, piece by piece, and reports a
 * failing status as a custom error in hex.
 */
#include "tovi_core/platform/random.hpp"

#include "win32.hpp"

#include <bcrypt.h>

#include <algorithm>

#include <fmt/format.h>

namespace tovi_core::platform {

Result<void, IoError> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The length parameter is a ULONG, so one call asks for at most 1 GiB: 2.5 GiB takes three
    // calls.
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
    const NTSTATUS st = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      return make_err(IoError::custom(fmt::format("system random source failed (status {:#010x})",
                                                  static_cast<std::uint32_t>(st))));
    }
    done += n;
  }
  return {};
}

}  // namespace tovi_core::platform
