// Feeds arbitrary bytes to the Zenoh batch decoder and to the scouting decoder (Scout and Hello
// datagrams from anyone in the multicast group): each must either decode or throw DecodeError,
// never crash, hang or leak.
#include <cstddef>
#include <cstdint>

#include "tovi_client/zenoh/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovi_client::zenoh;
  try {
    auto msgs = decode_batch(ByteView(data, size));
    // Re-encode what decoded so the writers see hostile values too.
    Bytes out;
    Writer w(out);
    for (auto& t : msgs)
      for (auto& m : t.messages) encode(w, m);
  } catch (const DecodeError&) {
  }
  try {
    auto m = decode_scouting(ByteView(data, size), 32, 256);
    Bytes out;
    Writer w(out);
    std::visit([&](const auto& msg) { encode(w, msg); }, m);
  } catch (const DecodeError&) {
  }
  return 0;
}
