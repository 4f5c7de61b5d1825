// Decodes arbitrary bytes as every message record (and the descriptors, the
// scalar payload types and the telemetry records), in both binary encodings.
// A successful decode is re-encoded and decoded again: the two values must
// encode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "tovi_core/codec/postcard.hpp"
#include "tovi_core/encoding/payload_encoding.hpp"
#include "tovi_core/schemas/descriptor.hpp"
#include "tovi_core/schemas/handwrite/telemetry_event.hpp"
#include "tovi_core/schemas/registry.hpp"

namespace codec = tovi_core::codec;

namespace {

void check(const codec::TypeDesc& t, std::span<const std::uint8_t> in, bool fixed) {
  tovi_core::encoding::DynValue v(t);
  auto r = fixed ? codec::fixed_width::decode(t, in, v.data()) : codec::postcard::decode(t, in, v.data());
  if (!r) return;
  if (*r > in.size()) std::abort();
  std::vector<std::uint8_t> once;
  if (fixed) codec::fixed_width::encode(t, v.data(), once);
  else codec::postcard::encode(t, v.data(), once);
  tovi_core::encoding::DynValue again(t);
  auto r2 = fixed ? codec::fixed_width::decode(t, once, again.data()) : codec::postcard::decode(t, once, again.data());
  if (!r2 || *r2 != once.size()) {
    std::fprintf(stderr, "re-decode failed: %.*s\n", static_cast<int>(t.name.size()), t.name.data());
    std::abort();
  }
  std::vector<std::uint8_t> twice;
  if (fixed) codec::fixed_width::encode(t, again.data(), twice);
  else codec::postcard::encode(t, again.data(), twice);
  if (once != twice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  // The first byte picks a type for a deep check; every type gets a plain decode.
  for (const codec::TypeDesc* t : tovi_core::schemas::all_record_types()) {
    tovi_core::encoding::DynValue v(*t);
    (void)codec::postcard::decode(*t, in, v.data());
  }
  for (const auto& s : tovi_core::schemas::all_schemas()) {
    if (s.type->kind != codec::Kind::Record) check(*s.type, in, false);
  }
  if (size > 0) {
    auto types = tovi_core::schemas::all_record_types();
    const codec::TypeDesc* t = types[data[0] % types.size()];
    check(*t, in.subspan(1), false);
    check(*t, in.subspan(1), true);
  }
  check(codec::type_desc<tovi_core::descriptor::NodeTypeInfo>(), in, false);
  check(codec::type_desc<tovi_core::descriptor::NodeInfo>(), in, false);
  namespace te = tovi_core::schemas::handwrite::telemetry_event;
  if (auto recs = te::decode_sub_records(in)) {
    for (const auto& r : *recs) (void)te::decode_telemetry_event(r.event_id, r.payload);
  }
  if (size >= 2) (void)te::decode_telemetry_event(static_cast<std::uint16_t>(data[0] & 3), in.subspan(1));
  return 0;
}
