#pragma once
// The generic quaternion of the message types: x·i + y·j + z·k + w.
// Written by hand; its field tables (one per instantiation) are generated.

#include "tovi_core/codec/type_desc.hpp"

namespace tovi_core::schemas::quaternion {

template <class T = double>
struct Quaternion {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "Quaternion<T> is f32 or f64");
  T x{0};
  T y{0};
  T z{0};
  T w{1};  // the default is the identity rotation

  static constexpr Quaternion identity() { return Quaternion{}; }
  bool operator==(const Quaternion&) const = default;
};

const ::tovi_core::codec::TypeDesc& tovi_type_desc(const Quaternion<float>*) noexcept;
const ::tovi_core::codec::TypeDesc& tovi_type_desc(const Quaternion<double>*) noexcept;

}  // namespace tovi_core::schemas::quaternion
