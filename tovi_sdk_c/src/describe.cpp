// Device error codes described from the built-in catalogues.

#include <cstring>

#include <fmt/format.h>

#include "export.hpp"
#include "status.hpp"
#include "strings.hpp"
#include "tovi/tovi.h"
#include "tovi_sdk/error_codes/error_codes.hpp"

namespace tovi_sdk_c {
namespace {

// A text that does not fit its array is left out rather than cut.
template <std::size_t N>
void copy_whole(char (&dst)[N], std::string_view text) noexcept {
  if (!text.empty() && text.size() <= N - 1) std::memcpy(dst, text.data(), text.size());
}

}  // namespace

// Fills a zeroed record from a catalogue entry.
void fill_error_description(ToviErrorDescription& out, const tovi_core::catalogue::ErrorCatalogueEntry& entry) noexcept {
  out.code = entry.code;
  out.is_test = entry.test != 0 ? 1 : 0;
  copy_whole(out.name, entry.name);
  copy_whole(out.level, entry.level);
  copy_whole(out.clear_policy, entry.clear_policy);
  copy_whole(out.title, entry.title);
  copy_whole(out.description, entry.description);
  copy_whole(out.action, entry.action);
}

}  // namespace tovi_sdk_c

extern "C" TOVI_API ToviStatus tovi_describe_error(const char* code, ToviErrorDescription* out) {
  namespace ec = tovi_sdk::error_codes;
  return tovi_sdk_c::c_export("tovi_describe_error", [&](const tovi_sdk_c::Export& x) {
    if (out == nullptr) return x.null_arg("out");
    std::memset(out, 0, sizeof *out);
    auto text = tovi_sdk_c::c_str_arg(code);
    if (!text) return text.error();
    const auto parsed = ec::parse_error_code(text.value());
    if (!parsed) return x.invalid_arg(fmt::format("not a full code (expected AA-BB-CCCC): {}", text.value()));
    if (const auto* entry = ec::catalogue_entry_for(parsed->family, parsed->code)) {
      tovi_sdk_c::fill_error_description(*out, *entry);
      return TOVI_OK;
    }
    if (parsed->code == 0) return tovi_sdk_c::report_error(TOVI_ERR_NOT_FOUND, "tovi_describe_error: no active error (code 0)");
    return tovi_sdk_c::report_error(TOVI_ERR_NOT_FOUND,
                                    fmt::format("tovi_describe_error: unknown code {:02X}-{:02}-{:04X}", parsed->family,
                                                parsed->component, parsed->code));
  });
}
