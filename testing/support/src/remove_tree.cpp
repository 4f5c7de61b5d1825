// A directory tree removed through the platform's calls, bounded in time.
//
// std::filesystem::remove_all is not used: on Windows a file removed while a handle to it is open
// (the library's log files, opened to be shared for deletion) stays in its directory until that
// handle closes, and libstdc++'s remove_all then keeps removing it again for ever.
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_testing/files.hpp"

namespace tovi_testing {

namespace fs = std::filesystem;
namespace platform = tovi_core::platform;
using tovi_core::make_err;
using tovi_core::Result;
using tovi_core::platform::IoError;

namespace {

bool gone(const fs::path& p) {
  auto info = platform::path_info(p, false);
  return !info && info.error().not_found();
}

#ifdef _WIN32
// Windows: an entry is first moved into one directory of removed entries under the temp
// directory and removed there, so that a file still open elsewhere leaves the tree at once (it
// vanishes when its last handle closes). Where it cannot be moved it is removed in place; where
// it cannot be removed there it is moved back, so that what stays is seen where it was.
const fs::path& removed_dir() {
  static const fs::path dir = [] {
    std::error_code ec;
    fs::path d = fs::temp_directory_path(ec);
    if (ec) return fs::path();
    d /= "tovi-test-removed";
    auto made = platform::make_dir(d, 0700);
    if (!made && !made.error().already_exists()) return fs::path();
    return d;
  }();
  return dir;
}

fs::path set_aside(const fs::path& p) {
  static std::atomic<unsigned long long> n{0};
  const fs::path& dir = removed_dir();
  if (dir.empty()) return p;
  const fs::path to =
      dir / platform::utf8_path(std::to_string(platform::process_id()) + "-" + std::to_string(n++) + ".removed");
  return platform::rename_no_replace(p, to) ? to : p;
}

void put_back(const fs::path& at, const fs::path& p) {
  if (at != p) (void)platform::rename_no_replace(at, p);
}

Result<void, IoError> remove_entry(const fs::path& p, const platform::FileInfo& info) {
  const fs::path at = set_aside(p);
  Result<void, IoError> r;
  if (info.is_directory()) {
    std::error_code ec;
    fs::remove(at, ec);  // one directory, not a tree
    if (ec) r = make_err(IoError::from_error_code(ec));
  } else {
    r = platform::remove_file(at);
    // A read-only file (mode 0444 here) is removed once it may be written.
    if (!r && info.is_regular() && platform::set_mode(at, 0666)) r = platform::remove_file(at);
  }
  if (!r && !r.error().not_found()) put_back(at, p);
  return r;
}
#else
// POSIX removes a name at once, open or not, whatever the file's mode.
Result<void, IoError> remove_entry(const fs::path& p, const platform::FileInfo& info) {
  if (!info.is_directory()) return platform::remove_file(p);
  std::error_code ec;
  fs::remove(p, ec);  // one directory, not a tree
  if (ec) return make_err(IoError::from_error_code(ec));
  return {};
}
#endif

// One pass over the tree, deepest entries first; the failures go to `errors` when given.
void remove_once(const fs::path& p, std::vector<std::string>* errors) {
  auto info = platform::path_info(p, false);
  if (!info) {
    if (errors != nullptr && !info.error().not_found()) errors->push_back(platform::path_text(p) + ": " + info.error().to_string());
    return;
  }
  if (info->is_directory()) {
    auto entries = platform::list_directory(p);
    if (!entries) {
      if (errors != nullptr) errors->push_back(platform::path_text(p) + ": " + entries.error().to_string());
      return;
    }
    for (const auto& e : *entries) remove_once(p / platform::utf8_path(e.name), errors);
    // A directory is removed (or set aside) only once nothing is left in it.
    auto left = platform::list_directory(p);
    if (!left || !left->empty()) return;
  }
  auto removed = remove_entry(p, *info);  // a file, a directory, or a symbolic link itself
  if (!removed && errors != nullptr && !removed.error().not_found()) {
    errors->push_back(platform::path_text(p) + ": " + removed.error().to_string());
  }
}

}  // namespace

std::vector<std::string> remove_tree(const fs::path& p, std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    remove_once(p, nullptr);
    if (gone(p)) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> errors;
  remove_once(p, &errors);
  if (errors.empty() && !gone(p)) errors.push_back(platform::path_text(p) + ": still there");
  return errors;
}

}  // namespace tovi_testing
