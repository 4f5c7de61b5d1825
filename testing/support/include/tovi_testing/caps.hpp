#pragma once
// Lets a test running as root see the file-permission failures an ordinary user sees.
//
// Root passes mode-bit checks through CAP_DAC_OVERRIDE (and reads through
// CAP_DAC_READ_SEARCH). Capabilities are per thread on Linux, so dropping them from the
// calling thread's effective set makes open() of a 0444 file for writing fail with EACCES
// in this thread only; the destructor raises them again from the permitted set.
//
//   tovi_testing::AsOrdinaryUser user;   // no-op when not root
//   ::chmod(p, 0444);  ... open(p, O_WRONLY) fails with EACCES ...

namespace tovi_testing {

class AsOrdinaryUser {
 public:
  AsOrdinaryUser();
  ~AsOrdinaryUser();
  AsOrdinaryUser(const AsOrdinaryUser&) = delete;
  AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

  /// False when the capabilities could not be dropped (the caller may skip).
  bool active() const { return ok_; }

 private:
  bool dropped_ = false;
  bool ok_ = false;
};

}  // namespace tovi_testing
