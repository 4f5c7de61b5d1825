#pragma once
// A text of at most N bytes held without heap storage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tovi_core/codec/type_desc.hpp"

namespace tovi_core {

template <std::size_t N>
class FixedString {
 public:
  static constexpr std::size_t capacity = N;

  FixedString() = default;

  std::string_view view() const noexcept { return {buf_.data(), len_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(implicit)
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  void clear() noexcept { len_ = 0; }

  /// Appends `text` when the result fits; otherwise returns false and leaves
  /// the buffer unchanged.
  bool try_append(std::string_view text) noexcept {
    if (text.size() > N - len_) return false;
    if (!text.empty()) std::memcpy(buf_.data() + len_, text.data(), text.size());
    len_ += text.size();
    return true;
  }

  /// Replaces the content when `text` fits; otherwise returns false, unchanged.
  bool try_assign(std::string_view text) noexcept {
    if (text.size() > N) return false;
    len_ = 0;
    return try_append(text);
  }

  friend bool operator==(const FixedString& a, const FixedString& b) noexcept { return a.view() == b.view(); }

 private:
  std::array<char, N> buf_{};
  std::size_t len_ = 0;
};

namespace codec {

template <std::size_t N>
inline constexpr FixedStrOps fixed_str_ops_for{
    [](const void* s) { return static_cast<const FixedString<N>*>(s)->view(); },
    [](void* s, std::string_view text) { return static_cast<FixedString<N>*>(s)->try_assign(text); },
};

template <std::size_t N>
inline constexpr TypeDesc fixed_str_desc_for{
    .kind = Kind::FixedStr,
    .size = sizeof(FixedString<N>),
    .count = N,
    .min_wire = 1,
    .name = "String",
    .value = &value_ops_for<FixedString<N>>,
    .fixed_str = &fixed_str_ops_for<N>,
};

}  // namespace codec
}  // namespace tovi_core
