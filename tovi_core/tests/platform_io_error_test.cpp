// IoError from a std::error_code: the errno value whatever the system reports it in (on Windows
// the system category holds Windows and Winsock codes), the category's own text otherwise.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tovi_core/platform/io_error.hpp"
#include "tovi_testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using tovi_core::platform::IoError;

TEST(IoErrorFromErrorCode, EachCategoryGivesItsErrnoValueOrItsText) {
  struct Case {
    std::error_code ec;
    int code;  // 0: a custom text
  };
  const Case cases[] = {
      {std::make_error_code(std::errc::no_such_file_or_directory), ENOENT},
      {std::make_error_code(std::errc::file_exists), EEXIST},
#ifdef _WIN32
      {std::error_code(2, std::system_category()), ENOENT},       // ERROR_FILE_NOT_FOUND
      {std::error_code(5, std::system_category()), EACCES},       // ERROR_ACCESS_DENIED
      {std::error_code(112, std::system_category()), ENOSPC},     // ERROR_DISK_FULL
      {std::error_code(10061, std::system_category()), ECONNREFUSED},  // WSAECONNREFUSED
      {std::error_code(10024, std::system_category()), EMFILE},   // WSAEMFILE
#else
      {std::error_code(ENOENT, std::system_category()), ENOENT},
      {std::error_code(EACCES, std::system_category()), EACCES},
      {std::error_code(ECONNREFUSED, std::system_category()), ECONNREFUSED},
#endif
      {std::make_error_code(std::io_errc::stream), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.category().name() + std::string(" ") + std::to_string(c.ec.value()));
    const IoError e = IoError::from_error_code(c.ec);
    EXPECT_EQ(e.code, c.code) << e.to_string();
    if (c.code == 0) {
      EXPECT_EQ(e.to_string(), c.ec.message());
    } else {
      EXPECT_NE(e.to_string().find("(os error " + std::to_string(c.code) + ")"), std::string::npos);
    }
  }
}

// What std::filesystem reports, as the SDK's stores see it.
TEST(IoErrorFromErrorCode, FileSystemFailuresAreNamedAlike) {
  tovi_testing::TempDir dir;
  std::error_code ec;
  (void)fs::file_size(dir.path() / "absent", ec);
  ASSERT_TRUE(ec);
  EXPECT_TRUE(IoError::from_error_code(ec).not_found()) << IoError::from_error_code(ec).to_string();

  std::ofstream(dir.path() / "file") << "x";
  fs::create_directories(dir.path() / "file" / "sub", ec);
  ASSERT_TRUE(ec);
  const IoError e = IoError::from_error_code(ec);
  EXPECT_TRUE(e.is_os_error()) << e.to_string();
  EXPECT_TRUE(e.code == ENOTDIR || e.code == EEXIST || e.code == ENOENT) << e.to_string();
}

}  // namespace
