#pragma once
// Text and memory across the C boundary.
//
//   auto name = c_str_arg(p);                  // borrowed; NULL / bad UTF-8 already reported
//   if (!name) return name.error();            // TOVI_ERR_INVALID_ARG
//   copy_str_to_char_array(rec.name, sizeof rec.name, text);   // cut at a character boundary
//   rec.path = string_into_c_string(text);     // NULL when the text holds a NUL byte
//   T* a = alloc_c_array<T>(n);                // released with free_c_array(a); NULL for 0
//   T* l = alloc_c_list<T>(n);                 // an export's own array: never NULL
//
// Every block the host gets from the library comes from the C allocator, so that one free
// function of the library releases it whoever made it.

#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tovi/tovi.h"
#include "tovi_core/result.hpp"

namespace tovi_sdk_c {

template <class T>
using CResult = tovi_core::Result<T, ToviStatus>;

// The text up to the NUL, borrowed for the call. NULL stores "null string pointer", bytes that
// are not UTF-8 store "invalid UTF-8 in C string: ..."; both give TOVI_ERR_INVALID_ARG.
CResult<std::string_view> c_str_arg(const char* p);
// NULL is absent; otherwise a copy of the text. Bad UTF-8 stores
// "invalid UTF-8 in <field>: ..." and gives TOVI_ERR_INVALID_ARG.
CResult<std::optional<std::string>> opt_c_str_arg(const char* p, std::string_view field);

// A NUL-terminated copy in a block of exactly length + 1 bytes, or NULL when the text holds a
// NUL byte (nothing is stored as the last error).
char* string_into_c_string(std::string_view text);
void free_c_string(char* p) noexcept;
// Releases the text of a field and sets the field to NULL; a NULL field is left alone.
void free_c_text(char*& field) noexcept;

// A user record's text: NUL bytes store "tovi user field '<field>' contains NUL byte" and give
// TOVI_ERR_INTERNAL. The optional form gives NULL for an absent text, allocating nothing.
CResult<char*> user_text_to_c(std::string_view field, std::string_view text);
CResult<char*> user_opt_text_to_c(std::string_view field, const std::optional<std::string>& text);
// The same for calibration records ("calibration field '<field>' contains NUL byte").
CResult<char*> calibration_text_to_c(std::string_view field, std::string_view text);
CResult<char*> calibration_opt_text_to_c(std::string_view field, const std::optional<std::string>& text);

// Writes text.size() + 1 to *out_needed (when given); copies the text and a NUL into buf when
// it fits, else stores "<export>: buffer too small (need N bytes including NUL)" and gives
// TOVI_ERR_BUFFER_TOO_SMALL without touching buf.
ToviStatus copy_str_to_buffer(char* buf, std::size_t size, std::string_view text, std::size_t* out_needed,
                              std::string_view export_name);
// At most size - 1 bytes, cut back to a character boundary, then a NUL and zeros to the end.
void copy_str_to_char_array(char* dst, std::size_t size, std::string_view text) noexcept;
template <std::size_t N>
void copy_str_to_char_array(char (&dst)[N], std::string_view text) noexcept {
  copy_str_to_char_array(dst, N, text);
}

// An uninitialised array of exactly n records from the C allocator; NULL for n == 0 (the form
// of an empty array inside a record). Throws std::bad_alloc when the memory is not there (and
// n * sizeof(T) that overflows).
template <class T>
T* alloc_c_array(std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T>, "C records only");
  if (n == 0) return nullptr;
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
  void* p = std::malloc(n * sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}
// An array or byte buffer an export hands out on its own (scan results, lists, global topics,
// users, value bytes): exactly n records; for n == 0 a pointer that is not NULL and points to
// nothing, which the host must not read and the free functions leave alone (they release
// nothing for a count of 0).
template <class T>
T* alloc_c_list(std::size_t n) {
  if (n == 0) {
    alignas(T) static unsigned char empty[sizeof(T)];
    return reinterpret_cast<T*>(empty);
  }
  return alloc_c_array<T>(n);
}
template <class T>
void free_c_array(T* p) noexcept {
  std::free(p);
}

// Releases a record's element array, then sets the pointer to NULL and the count to 0.
template <class T>
void release_c_array(T*& array, std::size_t& count) noexcept {
  if (array != nullptr && count != 0) free_c_array(array);
  array = nullptr;
  count = 0;
}

}  // namespace tovi_sdk_c
