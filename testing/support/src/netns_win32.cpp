// Windows has no network namespaces: the tests that need them say so and are not run there.
#include <stdexcept>

#include "tovi_testing/netns.hpp"

namespace tovi_testing {

int in_loopback_namespace_of(const std::string&, const std::function<int()>&) { return 99; }

TwoDeviceNetns::TwoDeviceNetns(const std::string&, int) : why_("network namespaces are Linux's") {}
TwoDeviceNetns::~TwoDeviceNetns() = default;

void TwoDeviceNetns::enter(const std::string& ns) { throw std::runtime_error("no network namespace " + ns + " on Windows"); }

}  // namespace tovi_testing
