#pragma once
// Warning output of the retargeting module. The default sink writes one line
// to stderr; hosts and tests may install their own.

#include <functional>
#include <string_view>

namespace tovi_retargeting {

using WarningSink = std::function<void(std::string_view target, std::string_view message)>;

// Installs a sink (an empty function restores the default); returns the previous one.
WarningSink set_warning_sink(WarningSink sink);
void log_warning(std::string_view target, std::string_view message);

}  // namespace tovi_retargeting
