#pragma once
// Reads and writes of one fixed device resource through the generic exports tovi_dev_get and
// tovi_dev_set, with the value in the postcard encoding. A NULL handle is reported in the
// generic export's words ("tovi_dev_get: NULL device").
//
//   return read_value<float>(x, device, "temperature", out);          // "<export>: decode: ..."
//   return read_text(x, device, "ip_address", buf, buf_len, out_needed);
//   return write_value(x, device, "data_port", std::uint16_t{port});   // "<export>: encode: ..."

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "export.hpp"
#include "strings.hpp"
#include "tovi_core/codec/postcard.hpp"

namespace tovi_sdk_c {

// The bytes tovi_dev_get handed out, released on every path.
struct DevBytes {
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  DevBytes() = default;
  DevBytes(const DevBytes&) = delete;
  DevBytes& operator=(const DevBytes&) = delete;
  ~DevBytes() { tovi_buffer_free(data, len); }
  std::span<const std::uint8_t> span() const {
    return data != nullptr ? std::span<const std::uint8_t>(data, len) : std::span<const std::uint8_t>();
  }
};

// The resource's value decoded as T; its status and text otherwise.
template <class T>
CResult<T> get_value(const Export& x, const ToviDevice* device, const char* resource) {
  DevBytes b;
  if (const ToviStatus s = tovi_dev_get(device, resource, &b.data, &b.len); s != TOVI_OK) return tovi_core::make_err(s);
  auto v = tovi_core::codec::from_postcard<T>(b.span());
  if (!v) {
    return tovi_core::make_err(report_error(
        TOVI_ERR_PROTOCOL, fmt::format("{}: decode: {}", x.name(), tovi_core::codec::to_string(v.error()))));
  }
  return std::move(v).value();
}

// A single value: NULL out first, then the read.
template <class T, class Out>
ToviStatus read_value(const Export& x, const ToviDevice* device, const char* resource, Out* out) {
  if (out == nullptr) return x.null_arg("out");
  auto v = get_value<T>(x, device, resource);
  if (!v) return v.error();
  *out = static_cast<Out>(*v);
  return TOVI_OK;
}

// A text into the caller's buffer: out_needed gets length + 1 whenever the text was read; the
// text, a NUL and zeros up to buf_len when it fits, else TOVI_ERR_BUFFER_TOO_SMALL.
inline ToviStatus read_text(const Export& x, const ToviDevice* device, const char* resource, char* buf,
                            std::size_t buf_len, std::size_t* out_needed) {
  auto text = get_value<std::string>(x, device, resource);
  if (!text) return text.error();
  if (out_needed != nullptr) *out_needed = text->size() + 1;
  if (buf == nullptr || buf_len <= text->size()) {
    return report_error(TOVI_ERR_BUFFER_TOO_SMALL,
                        fmt::format("{}: buffer too small (need {} bytes including NUL)", x.name(), text->size() + 1));
  }
  copy_str_to_char_array(buf, buf_len, *text);
  return TOVI_OK;
}

// The value encoded and written.
template <class T>
ToviStatus write_value(const ToviDevice* device, const char* resource, const T& value) {
  const auto bytes = tovi_core::codec::to_postcard(value);
  return tovi_dev_set(device, resource, bytes.data(), bytes.size());
}

}  // namespace tovi_sdk_c
