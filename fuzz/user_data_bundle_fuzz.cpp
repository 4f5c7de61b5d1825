// Bundle reading from hostile bytes: the ZIP container, extraction rules, the manifest and
// the bag contract. Nothing may escape the staging directory, which is always removed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tovi_sdk/user_data/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ud = tovi_sdk::user_data;
  (void)ud::check_bag_contract({data, size});
  // Under TMPDIR like the staging directories, and gone after each input.
  static const std::string archive = [] {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return (dir / ("tovi-user-data-fuzz-" + std::to_string(::getpid()) + ".zip")).string();
  }();
  int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  struct Remove {
    ~Remove() { ::unlink(archive.c_str()); }
  } remove;
  auto staging = ud::create_staging_dir();
  if (!staging) return 0;
  auto staged = ud::import_user_data(archive, *staging);
  if (staged) (void)ud::preflight_staged_bundle(staged->manifest, staged->staging);
  ud::remove_staging_dir(*staging);
  return 0;
}
