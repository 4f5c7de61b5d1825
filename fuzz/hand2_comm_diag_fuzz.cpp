// The second-generation hand's communication statistics ("comm_diag/hand") on arbitrary bytes:
// a decode never claims more bytes than it was given, and a decoded value encodes to bytes that
// decode to the same encoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/schemas/generated/hand_communication_diagnostics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Diag = tovi_core::schemas::generated::hand_communication_diagnostics::HandCommunicationDiagnostics;
  namespace codec = tovi_core::codec;
  const std::span<const std::uint8_t> bytes(data, size);
  auto d = codec::from_postcard<Diag>(bytes);
  if (!d) return 0;
  const std::vector<std::uint8_t> once = codec::to_postcard(*d);
  if (once.size() > size) std::abort();
  auto again = codec::from_postcard<Diag>(once);
  if (!again || codec::to_postcard(*again) != once) std::abort();
  return 0;
}
