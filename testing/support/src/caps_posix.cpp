#include "tovi_testing/caps.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tovi_testing {
namespace {

constexpr unsigned kFileCaps[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};

bool set_effective(bool on) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  for (unsigned c : kFileCaps) {
    const unsigned bit = 1u << (c % 32);
    if (on) {
      data[c / 32].effective |= bit & data[c / 32].permitted;
    } else {
      data[c / 32].effective &= ~bit;
    }
  }
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

}  // namespace

AsOrdinaryUser::AsOrdinaryUser() {
  if (::geteuid() != 0) {
    ok_ = true;
    return;
  }
  dropped_ = set_effective(false);
  ok_ = dropped_;
}

AsOrdinaryUser::~AsOrdinaryUser() {
  if (dropped_) set_effective(true);
}

}  // namespace tovi_testing
