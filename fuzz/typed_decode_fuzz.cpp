// Device and Zenoh payloads into both typed decoders: the client's (by encoding byte) and the
// SDK subscription's (with its texts). Input: one byte picks the type among the subscribable
// ones, one byte is the encoding, the rest is the payload. Each decode gives a value or a
// deserialization error, and both decoders agree on which.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovi_client/backend/typed.hpp"
#include "tovi_core/schemas/subscribable.hpp"
#include "tovi_sdk/subscription/subscription.hpp"

namespace {

using Check = void (*)(std::span<const std::uint8_t>, std::uint8_t);

template <class T>
void check(std::span<const std::uint8_t> payload, std::uint8_t encoding) {
  auto client = tovi_client::backend::stream_decode_typed<T>(payload, encoding);
  auto sdk = tovi_sdk::subscription::subscription_decode_typed<T>(payload, encoding);
  if (!client && client.error().kind() != tovi_client::ClientError::Kind::DeserializeError) std::abort();
  if (!sdk && sdk.error().kind != tovi_sdk::SdkErrorKind::DeserializeError) std::abort();
  if (client.ok() != sdk.ok()) std::abort();
}

constexpr Check kChecks[] = {
#define TOVI_FUZZ_CHECK(id, Name, Type) &check<Type>,
    TOVI_FOR_EACH_SUBSCRIBABLE(TOVI_FUZZ_CHECK)
#undef TOVI_FUZZ_CHECK
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto n = sizeof(kChecks) / sizeof(kChecks[0]);
  kChecks[data[0] % n](std::span<const std::uint8_t>(data + 2, size - 2), data[1]);
  return 0;
}
