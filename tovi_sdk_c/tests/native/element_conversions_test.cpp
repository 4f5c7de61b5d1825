// The C element records of the generic exports, converted from the library's own values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "devices.hpp"
#include "tovi/tovi.h"

namespace {

using tovi_client::DiscoveredDevice;
using tovi_client::TransportKind;

TEST(DiscoveredRecord, LongTextsAreCutAtACharacterBoundaryAndTransportsMapToTheirCodes) {
  DiscoveredDevice d;
  // 62 ASCII bytes, then a two-byte character that would end one byte past the field's 63.
  d.serial_number = std::string(62, 'S') + "\xc3\xa9" + "tail";
  // 64 letters are one more than the field can hold beside its terminator, so 63 are expected
  // back.
  d.address = std::string(64, 'a');
  d.device_type = 1;
  const struct {
    // CppNative has no code of its own in this table: it is reported as USB.
    TransportKind kind;
    std::uint8_t code;
  } transports[] = {
      {TransportKind::Usb, TOVI_TRANSPORT_USB},
      {TransportKind::Udp, TOVI_TRANSPORT_UDP},
      {TransportKind::Zenoh, TOVI_TRANSPORT_ZENOH},
      {TransportKind::CppNative, TOVI_TRANSPORT_USB},
  };
  for (const auto& t : transports) {
    d.kind = t.kind;
    ToviDiscovered rec;
    // The record starts out full of 0x5A, so the zero checks below pass only if the conversion
    // writes the tail itself.
    std::memset(&rec, 0x5A, sizeof rec);
    tovi_sdk_c::convert_discovered(rec, d);
    EXPECT_EQ(rec.transport, t.code) << static_cast<int>(t.kind);
    EXPECT_EQ(std::string(rec.serial_number), std::string(62, 'S')) << "the cut character is left out whole";
    // Byte 62 would have held the first half of the two-byte character; from there to the end of
    // the field all must be zero.
    for (std::size_t i = 62; i < sizeof rec.serial_number; ++i) EXPECT_EQ(rec.serial_number[i], '\0');
    EXPECT_EQ(std::string(rec.address), std::string(63, 'a'));
    EXPECT_STREQ(rec.device_type_name, "ToviGlove");
    EXPECT_EQ(rec.device_type, 1);
  }
  // Plain ASCII has no character to split, so here the cut falls at the full 63 bytes.
  d.serial_number = std::string(63, 'S') + "x";
  ToviDiscovered rec;
  tovi_sdk_c::convert_discovered(rec, d);
  EXPECT_EQ(std::string(rec.serial_number), std::string(63, 'S')) << "a 64-byte serial keeps 63 bytes";
}

}  // namespace
