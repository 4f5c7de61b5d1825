// Second-generation hand: error codes, identity, network settings, bus counters and fingertip
// presence.

#include <cstring>

#include <fmt/format.h>

#include "devices.hpp"
#include "export.hpp"
#include "helpers.hpp"
#include "records.hpp"
#include "resources.hpp"
#include "tovi_sdk/devices/tovi_hand_2/diagnostics.hpp"
#include "tovi_core/schemas/generated/hand_communication_diagnostics.hpp"

namespace h2 = tovi_sdk::devices::tovi_hand_2;

namespace tovi_sdk_c {
namespace {

using HandDiag = tovi_core::schemas::generated::hand_communication_diagnostics::HandCommunicationDiagnostics;

// Copies the decoded message into the C record field by field, for five fingers with five transfer
// entries and five nodes each, 25 of either in total. The two layouts are independent types, so a
// counter added to one has to be added here as well or it stays zero in the output.
void fill_comm_diag(ToviHandCommunicationDiagnostics& out, const HandDiag& m) {
  // Clears the whole record first, so padding and any field not assigned below hold zero instead
  // of stack contents; the caller passes in an uninitialised record.
  std::memset(&out, 0, sizeof out);
  for (std::size_t f = 0; f < 5; ++f) {
    const auto& s = m.fingers[f];
    auto& d = out.fingers[f];
    d.tx_frame_total = s.tx_frame_total;
    d.rx_frame_total = s.rx_frame_total;
    d.tx_byte_total = s.tx_byte_total;
    d.rx_byte_total = s.rx_byte_total;
    d.crc_error_total = s.crc_error_total;
    d.frame_format_error_total = s.frame_format_error_total;
    d.uart_hw_error_total = s.uart_hw_error_total;
    d.tx_frame_per_sec = s.tx_frame_per_sec;
    d.rx_frame_per_sec = s.rx_frame_per_sec;
    d.tx_kbps = s.tx_kbps;
    d.rx_kbps = s.rx_kbps;
    d.error_per_sec = s.error_per_sec;
    for (std::size_t k = 0; k < 5; ++k) {
      // These braces fill the C structs by position, here and for the nodes below. Reordering
      // members in the C declaration would silently put values in the wrong fields wherever the
      // types still fit.
      d.transfer_stats[k] = ToviTransferStats{s.transfer_stats[k].tx_total, s.transfer_stats[k].timeout_total,
                                              s.transfer_stats[k].tx_per_sec, s.transfer_stats[k].timeout_rate_pct};
      const auto& n = s.nodes[k];
      d.nodes[k] = ToviNodeDiagnostics{n.node_type,        n.online,        n.ms_since_last_response,
                                       n.request_total,    n.response_ok_total, n.timeout_total,
                                       n.response_rate_pct, n.request_per_sec};
    }
  }
}

// Prefix for the decode errors of tovi_hand_2_get_comm_diag. Its messages start with this name and
// not with the export's own, so text matched by callers depends on it.
constexpr std::string_view kCommDiagDecoder = "__tovi_decode_hand_communication_diagnostics";

}  // namespace
}  // namespace tovi_sdk_c

using tovi_sdk_c::c_export;
using tovi_sdk_c::Export;

// A pure table lookup that needs no device. A code without an entry gives TOVI_ERR_NOT_FOUND, with
// separate wording for code 0.
extern "C" TOVI_API ToviStatus tovi_hand_2_describe_error(uint16_t code, ToviErrorDescription* out) {
  return c_export("tovi_hand_2_describe_error", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    // The record is cleared before the lookup, so after TOVI_ERR_NOT_FOUND the caller holds an
    // all-zero record and not leftovers from an earlier call.
    std::memset(out, 0, sizeof *out);
    if (const auto* entry = h2::hand_2_describe_error(code)) {
      tovi_sdk_c::fill_error_description(*out, *entry);
      return TOVI_OK;
    }
    // The table is asked first, so this message appears only while the table has no entry for 0.
    if (code == 0) return tovi_sdk_c::report_error(TOVI_ERR_NOT_FOUND, "tovi_hand_2_describe_error: no active error (code 0)");
    // The code is padded to four hex digits: 26 is shown as 0x001A.
    return tovi_sdk_c::report_error(TOVI_ERR_NOT_FOUND, fmt::format("tovi_hand_2_describe_error: unknown code 0x{:04X}", code));
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_firmware_version(const ToviDevice* device, char* buf, size_t buf_len,
                                                                size_t* out_needed) {
  return c_export("tovi_hand_2_get_firmware_version", [&](const Export& x) {
    // No argument is tested here; the device, the buffer and out_needed all go to read_text, which
    // the IP export uses in the same way with another resource name.
    return tovi_sdk_c::read_text(x, device, "firmware_version", buf, buf_len, out_needed);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_ip(const ToviDevice* device, char* buf, size_t buf_len,
                                                  size_t* out_needed) {
  return c_export("tovi_hand_2_get_ip", [&](const Export& x) {
    return tovi_sdk_c::read_text(x, device, "ip_address", buf, buf_len, out_needed);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_hw_version(const ToviDevice* device, ToviHwVersion* out) {
  return c_export("tovi_hand_2_get_hw_version", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    tovi_sdk_c::DevBytes b;
    // tovi_dev_get's status is returned unchanged, so a bad device or a failed read keeps its own
    // code. The decoder's status then becomes the result of the whole call.
    if (const ToviStatus s = tovi_dev_get(device, "hw_version", &b.data, &b.len); s != TOVI_OK) return s;
    return __tovi_decode_hw_version(b.data, b.len, out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_port(const ToviDevice* device, uint16_t* out) {
  return c_export("tovi_hand_2_get_port", [&](const Export& x) {
    // The template argument fixes the type the resource is decoded as. It must agree with what
    // tovi_hand_2_set_port writes to the same "data_port" resource.
    return tovi_sdk_c::read_value<std::uint16_t>(x, device, "data_port", out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_set_ip(const ToviDevice* device, const char* ip) {
  return c_export("tovi_hand_2_set_ip", [&](const Export&) {
    // The text is converted before the device is used, so an unusable ip argument is reported
    // ahead of any device error.
    auto text = tovi_sdk_c::c_str_arg(ip);
    if (!text) return text.error();
    return tovi_sdk_c::write_value(device, "ip_address", std::string(*text));
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_set_port(const ToviDevice* device, uint16_t port) {
  // The explicit std::uint16_t pins the type that write_value deduces, keeping the written form in
  // line with the read in tovi_hand_2_get_port.
  return c_export("tovi_hand_2_set_port",
                  [&](const Export&) { return tovi_sdk_c::write_value(device, "data_port", std::uint16_t{port}); });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_comm_diag(const ToviDevice* device, ToviHandCommunicationDiagnostics* out) {
  return c_export("tovi_hand_2_get_comm_diag", [&](const Export& x) {
    if (out == nullptr) return x.null_arg("out");
    tovi_sdk_c::DevBytes b;
    if (const ToviStatus s = tovi_dev_get(device, "comm_diag/hand", &b.data, &b.len); s != TOVI_OK) return s;
    // Only NULL bytes with a length are refused here. NULL with length 0 goes on to the decoder as
    // an empty input, and a failure there becomes a protocol error instead.
    if (b.data == nullptr && b.len != 0) {
      return tovi_sdk_c::report_error(TOVI_ERR_INVALID_ARG,
                                      fmt::format("{}: NULL bytes with non-zero len", tovi_sdk_c::kCommDiagDecoder));
    }
    // Bytes that arrived but do not decode count as a protocol error, in contrast to the
    // transport's own status returned above.
    auto m = tovi_core::codec::from_postcard<tovi_sdk_c::HandDiag>(b.span());
    if (!m) {
      return tovi_sdk_c::report_error(TOVI_ERR_PROTOCOL, fmt::format("{}: postcard error: {}", tovi_sdk_c::kCommDiagDecoder,
                                                                     tovi_core::codec::to_string(m.error())));
    }
    // The record is built locally and copied out in one assignment after the last failure exit, so
    // *out is unchanged whenever an error is returned.
    ToviHandCommunicationDiagnostics rec;
    tovi_sdk_c::fill_comm_diag(rec, *m);
    *out = rec;
    return TOVI_OK;
  });
}

extern "C" TOVI_API void tovi_hand_communication_diagnostics_free(ToviHandCommunicationDiagnostics* diagnostics) {
  tovi_sdk_c::release_plain_record(diagnostics);
}

extern "C" TOVI_API ToviStatus tovi_hand_2_fingertip_online(const ToviDevice* device, uint8_t out_online[5]) {
  return c_export("tovi_hand_2_fingertip_online", [&](const Export& x) {
    auto view = tovi_sdk_c::hand_2_accessor(device, x.name());
    if (!view) return view.error();
    // An array parameter is really a pointer in C and C++, so the [5] is not enforced: NULL is
    // possible, and the caller must provide room for five bytes.
    if (out_online == nullptr) return x.null_arg("out_online");
    auto flags = h2::hand_2_fingertip_online(*view);
    if (!flags) return tovi_sdk_c::report_hand_2_error(flags.error());
    // Each flag is written as exactly 0 or 1, and none are written if the read failed.
    for (std::size_t f = 0; f < 5; ++f) out_online[f] = (*flags)[f] ? 1 : 0;
    return TOVI_OK;
  });
}

// ---- fingertips ----

namespace tovi_sdk_c {
namespace {

// Shared body of the five per-finger info exports, which differ only in the Finger they pass.
// Errors are reported in a fixed order: the device, then out, then the read itself. x carries the
// calling export's name, so messages name the finger's own export.
ToviStatus fingertip_info(const Export& x, const ToviDevice* device, h2::Finger finger, ToviFingertipInfo* out) {
  auto view = hand_2_accessor(device, x.name());
  if (!view) return view.error();
  if (out == nullptr) return x.null_arg("out");
  // The read takes the device inside the view, not the view as in tovi_hand_2_fingertip_online,
  // yet its error still goes through the hand's status table.
  auto info = h2::hand_2_read_fingertip_info(view->device, finger);
  if (!info) return report_hand_2_error(info.error());
  ToviFingertipInfo rec;
  // Zeroing comes before the copies so that padding and any member not set below are defined when
  // the record is handed to the caller.
  std::memset(&rec, 0, sizeof rec);
  rec.header = convert_frame_header(info->header);
  rec.digest = info->digest;
  copy_str_to_char_array(rec.model, info->model);
  rec.device_type = info->device_type;
  rec.rate_hz = info->rate_hz;
  copy_str_to_char_array(rec.format, info->format);
  *out = rec;
  return TOVI_OK;
}

// The status counterpart of fingertip_info, with the same order of checks. Its record is filled by
// position, type first and state second, so it depends on the member order of ToviFingertipStatus.
ToviStatus fingertip_status(const Export& x, const ToviDevice* device, h2::Finger finger, ToviFingertipStatus* out) {
  auto view = hand_2_accessor(device, x.name());
  if (!view) return view.error();
  if (out == nullptr) return x.null_arg("out");
  auto st = h2::hand_2_query_fingertip_status(view->device, finger);
  if (!st) return report_hand_2_error(st.error());
  *out = ToviFingertipStatus{st->type, st->state};
  return TOVI_OK;
}

}  // namespace
}  // namespace tovi_sdk_c

// The finger is fixed by the export's name, so callers have no finger index to pass and no range
// error can arise. The four exports after this one follow the same pattern.
extern "C" TOVI_API ToviStatus tovi_hand_2_get_fingertip_thumb_info(const ToviDevice* device, ToviFingertipInfo* out) {
  return c_export("tovi_hand_2_get_fingertip_thumb_info", [&](const Export& x) {
    return tovi_sdk_c::fingertip_info(x, device, h2::Finger::Thumb, out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_fingertip_index_info(const ToviDevice* device, ToviFingertipInfo* out) {
  return c_export("tovi_hand_2_get_fingertip_index_info", [&](const Export& x) {
    return tovi_sdk_c::fingertip_info(x, device, h2::Finger::Index, out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_fingertip_middle_info(const ToviDevice* device, ToviFingertipInfo* out) {
  return c_export("tovi_hand_2_get_fingertip_middle_info", [&](const Export& x) {
    return tovi_sdk_c::fingertip_info(x, device, h2::Finger::Middle, out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_fingertip_ring_info(const ToviDevice* device, ToviFingertipInfo* out) {
  return c_export("tovi_hand_2_get_fingertip_ring_info", [&](const Export& x) {
    return tovi_sdk_c::fingertip_info(x, device, h2::Finger::Ring, out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_fingertip_pinky_info(const ToviDevice* device, ToviFingertipInfo* out) {
  return c_export("tovi_hand_2_get_fingertip_pinky_info", [&](const Export& x) {
    return tovi_sdk_c::fingertip_info(x, device, h2::Finger::Pinky, out);
  });
}

// This and the next four exports query the device on each call; nothing is kept here between
// calls.
extern "C" TOVI_API ToviStatus tovi_hand_2_get_fingertip_thumb_status(const ToviDevice* device, ToviFingertipStatus* out) {
  return c_export("tovi_hand_2_get_fingertip_thumb_status", [&](const Export& x) {
    return tovi_sdk_c::fingertip_status(x, device, h2::Finger::Thumb, out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_fingertip_index_status(const ToviDevice* device, ToviFingertipStatus* out) {
  return c_export("tovi_hand_2_get_fingertip_index_status", [&](const Export& x) {
    return tovi_sdk_c::fingertip_status(x, device, h2::Finger::Index, out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_fingertip_middle_status(const ToviDevice* device, ToviFingertipStatus* out) {
  return c_export("tovi_hand_2_get_fingertip_middle_status", [&](const Export& x) {
    return tovi_sdk_c::fingertip_status(x, device, h2::Finger::Middle, out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_fingertip_ring_status(const ToviDevice* device, ToviFingertipStatus* out) {
  return c_export("tovi_hand_2_get_fingertip_ring_status", [&](const Export& x) {
    return tovi_sdk_c::fingertip_status(x, device, h2::Finger::Ring, out);
  });
}

extern "C" TOVI_API ToviStatus tovi_hand_2_get_fingertip_pinky_status(const ToviDevice* device, ToviFingertipStatus* out) {
  return c_export("tovi_hand_2_get_fingertip_pinky_status", [&](const Export& x) {
    return tovi_sdk_c::fingertip_status(x, device, h2::Finger::Pinky, out);
  });
}
