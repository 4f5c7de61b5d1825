// Device log frames on arbitrary bytes: the text-frame parser, and the defmt record decoder in
// both framings against a small table that holds every parameter kind (nesting included).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovi_sdk/background_task/background_task.hpp"
#include "tovi_sdk/firmware/defmt.hpp"

namespace {

tovi_sdk::firmware::DefmtTable make_table(tovi_sdk::firmware::DefmtEncoding enc) {
  using tovi_sdk::firmware::DefmtTag;
  tovi_sdk::firmware::DefmtTable t;
  t.encoding = enc;
  t.timestamp = "{=u64:us}";
  const std::pair<DefmtTag, const char*> entries[] = {
      {DefmtTag::Timestamp, "{=u64:us}"},
      {DefmtTag::Info, "a {=u8} {=i16:x} {=u32:#010x} {=u64} {=u128} {=i128} {=f32} {=f64} {=bool} {=char}"},
      {DefmtTag::Warn, "s={=str} b={=[u8]} a={=[u8; 4]:a} i={=istr} f={} l={=[?]} k={=[?; 3]} {0=0..4} {1=4..100}"},
      {DefmtTag::Str, "interned"},
      {DefmtTag::Derived, "A|B({=u8})|C({})"},
      {DefmtTag::Fmt, "nest({})"},
      {DefmtTag::Println, "{{literal}} {=usize} {=isize} {=?}"},
      {DefmtTag::Error, "{2=u8} {0=u16} {1=u32}"},
  };
  // Ids follow the order of the list, counted from 0: Timestamp is 0, Info 1, Str 3, Error 7. A
  // new entry belongs at the end, since one put in between shifts the later ids and changes what
  // saved inputs decode to.
  std::uint16_t i = 0;
  for (const auto& [tag, f] : entries) t.entries[i++] = {tag, f};
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bt = tovi_sdk::background_task;
  namespace fw = tovi_sdk::firmware;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto f = bt::parse_text_log_frame(bytes)) {
    // A parsed text frame implies 11 to 257 bytes of input, so accepting 10 or 258 aborts.
    if (size < 11 || size > 257) std::abort();
  }
  // Static, so each table is built once and reused for later inputs. The two differ only in
  // encoding.
  static const auto raw = make_table(fw::DefmtEncoding::Raw);
  static const auto rz = make_table(fw::DefmtEncoding::Rzcobs);
  if (auto r = fw::decode_device_log_frame(raw, bytes)) {
    // second may equal size but not exceed it, and a message may reach exactly 16384 bytes,
    // however much the nested formats expand.
    if (r->second > size || r->first.message.size() > 16 * 1024) std::abort();
  }
  (void)fw::decode_device_log_payload(raw, bytes);
  (void)fw::decode_device_log_payload(rz, bytes);
  (void)fw::rzcobs_decode(bytes);
  (void)bt::escape_control(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
