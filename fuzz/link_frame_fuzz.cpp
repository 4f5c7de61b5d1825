// Outside bytes through the link frame reader, the serial framer and the stream reassembler.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovi_client/message/reassembler.hpp"
#include "tovi_client/transport/usb.hpp"
#include "tovi_core/link/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  (void)tovi_core::link::parse_link_frame(in);

  static tovi_client::transport::UsbFrameParser parser;
  static tovi_client::message::Reassembler reassembler;
  // The same bytes as a serial stream in two pieces, and every frame cut from it as stream data.
  parser.push(in.first(size / 2));
  parser.push(in.subspan(size / 2));
  while (auto f = parser.extract_usb_frame()) {
    if (f->size() > tovi_core::link::kMaxFrameLen) __builtin_trap();
    (void)reassembler.reassemble_stream_frame(*f);
  }
  if (parser.buffered() > tovi_client::transport::kUsbParserLimit) __builtin_trap();
  (void)reassembler.reassemble_stream_frame(in);
  if (reassembler.open_groups() > tovi_client::message::kMaxOpenFragmentGroups) __builtin_trap();
  return 0;
}
