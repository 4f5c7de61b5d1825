#pragma once
// The frame of every C export: the export's name is given once, and from it come the panic
// guard, the argument texts and the error exit.
//
//   extern "C" TOVI_API ToviStatus tovi_thing_reset(ToviThing* thing) {
//     return c_export("tovi_thing_reset", [&](const Export& x) {
//       if (thing == nullptr) return x.null_arg("thing");    // "tovi_thing_reset: NULL thing"
//       auto done = ToviThing::object(thing).reset();
//       if (!done) return x.fail(done.error());              // the SdkError's text and status
//       return TOVI_OK;
//     });
//   }
//
// No exception leaves an export: one caught stores "<export>: operation failed due to an
// internal error" and gives TOVI_ERR_INTERNAL (nothing for a void export; the given value for
// an export of another result type).

#include <string_view>
#include <type_traits>
#include <utility>

#include "status.hpp"

namespace tovi_sdk_c {

class Export {
 public:
  explicit constexpr Export(std::string_view name) noexcept : name_(name) {}
  constexpr std::string_view name() const noexcept { return name_; }

  // A NULL pointer argument: stores "<export>: NULL <parameter>", gives TOVI_ERR_INVALID_ARG.
  ToviStatus null_arg(std::string_view parameter) const;
  // Any other unusable argument: stores "<export>: <reason>", gives TOVI_ERR_INVALID_ARG.
  ToviStatus invalid_arg(std::string_view reason) const;
  // An internal error: stores its display text, gives its status.
  ToviStatus fail(const tovi_sdk::SdkError& e) const { return report_sdk_error(e); }

 private:
  std::string_view name_;
};

// Stores "<export>: operation failed due to an internal error" as the last error.
void report_internal_failure(std::string_view export_name) noexcept;

// Runs body(Export) under the panic guard; on a panic the result is on_panic.
template <class R, class F>
R c_export(std::string_view name, R on_panic, F&& body) noexcept {
  const Export x(name);
  try {
    return std::forward<F>(body)(x);
  } catch (...) {
    report_internal_failure(name);
    return on_panic;
  }
}

// The same for exports that give a ToviStatus (TOVI_ERR_INTERNAL on a panic) or nothing.
template <class F>
auto c_export(std::string_view name, F&& body) noexcept {
  using R = std::invoke_result_t<F, const Export&>;
  if constexpr (std::is_void_v<R>) {
    const Export x(name);
    try {
      std::forward<F>(body)(x);
    } catch (...) {
      report_internal_failure(name);
    }
  } else {
    static_assert(std::is_same_v<R, ToviStatus>, "give the failure value of a non-status export");
    return c_export<ToviStatus>(name, TOVI_ERR_INTERNAL, std::forward<F>(body));
  }
}

}  // namespace tovi_sdk_c
