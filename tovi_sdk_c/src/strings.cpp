/*
 * Carries text over the C boundary in both directions: host pointers are checked before use, and
 * library text goes out as a fresh C block or into storage the caller supplies. The functions
 * returning a CResult report a failure through report_error first, so their error is a status
 * whose text is already stored and the caller only has to return it. Both record families, user
 * and calibration, run through one helper and differ only in the word their message starts with.
 */
#include "strings.hpp"

#include <cstring>

#include <fmt/format.h>

#include "status.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk_c {
namespace {

CResult<char*> text_to_c(std::string_view family, std::string_view field, std::string_view text) {
  // NULL can only mean an embedded NUL byte here, because running out of memory throws
  // std::bad_alloc instead.
  char* p = string_into_c_string(text);
  if (p == nullptr) {
    return tovi_core::make_err(
        report_error(TOVI_ERR_INTERNAL, fmt::format("{} field '{}' contains NUL byte", family, field)));
  }
  return p;
}

}  // namespace

CResult<std::string_view> c_str_arg(const char* p) {
  auto text = tovi_core::text::c_str_view(p);
  if (!text) return tovi_core::make_err(report_error(TOVI_ERR_INVALID_ARG, std::move(text).error()));
  return text.value();
}

CResult<std::optional<std::string>> opt_c_str_arg(const char* p, std::string_view field) {
  // NULL and "" stay distinct: NULL gives an empty optional, "" an optional holding an empty
  // string.
  if (p == nullptr) return std::optional<std::string>();
  auto text = tovi_core::text::from_utf8(std::string_view(p));
  if (!text) {
    return tovi_core::make_err(
        report_error(TOVI_ERR_INVALID_ARG, fmt::format("invalid UTF-8 in {}: {}", field, text.error().to_string())));
  }
  return std::optional<std::string>(std::string(text.value()));
}

char* string_into_c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  // The extra byte keeps the count above zero, so alloc_c_array cannot return NULL here: "abc"
  // takes 4 bytes and "" takes 1.
  char* p = alloc_c_array<char>(text.size() + 1);
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

void free_c_string(char* p) noexcept { std::free(p); }

void free_c_text(char*& field) noexcept {
  if (field == nullptr) return;
  free_c_string(field);
  field = nullptr;
}

CResult<char*> user_text_to_c(std::string_view field, std::string_view text) {
  return text_to_c("tovi user", field, text);
}

CResult<char*> user_opt_text_to_c(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return static_cast<char*>(nullptr);
  return user_text_to_c(field, *text);
}

CResult<char*> calibration_text_to_c(std::string_view field, std::string_view text) {
  return text_to_c("calibration", field, text);
}

CResult<char*> calibration_opt_text_to_c(std::string_view field, const std::optional<std::string>& text) {
  if (!text) return static_cast<char*>(nullptr);
  return calibration_text_to_c(field, *text);
}

ToviStatus copy_str_to_buffer(char* buf, std::size_t size, std::string_view text, std::size_t* out_needed,
                              std::string_view export_name) {
  const auto copy = tovi_core::text::copy_to_buffer(buf, size, text.empty() ? std::string_view("") : text);
  // Written before the outcome is known, so a host can learn the size from a failed call and
  // retry.
  if (out_needed != nullptr) *out_needed = copy.needed;
  if (copy.copied) return TOVI_OK;
  return report_error(TOVI_ERR_BUFFER_TOO_SMALL,
                      fmt::format("{}: buffer too small (need {} bytes including NUL)", export_name, copy.needed));
}

void copy_str_to_char_array(char* dst, std::size_t size, std::string_view text) noexcept {
  // An empty view may carry no address at all, which memcpy must not see.
  tovi_core::text::copy_to_char_array(dst, size, text.empty() ? std::string_view("") : text);
}

}  // namespace tovi_sdk_c
