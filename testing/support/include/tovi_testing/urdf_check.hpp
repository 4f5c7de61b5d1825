// Test helper: runs Debian's check_urdf on a text and reports what it saw.
#pragma once

#include <tovi_testing/child_process.hpp>
#include <tovi_testing/temp_home.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace tovi_caliber_test {

struct CheckUrdfResult {
  bool ran = false;
  int exit_code = -1;
  std::string output;
  int child_lines = 0;  // one per joint of the tree
};

inline CheckUrdfResult check_urdf(std::string_view text) {
  CheckUrdfResult r;
#ifdef _WIN32
  return r;  // Debian's tool is a Linux program (not run by a Windows build's tests)
#endif
  if (std::FILE* probe = std::fopen("/usr/bin/check_urdf", "r")) {
    std::fclose(probe);
  } else {
    return r;
  }
  tovi_testing::TempDir dir;
  const auto path = dir.path() / "hand.urdf";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  tovi_testing::ChildProcess p({"/usr/bin/check_urdf", path.string()}, {}, true);
  while (auto l = p.line()) r.output += *l + "\n";
  r.ran = true;
  r.exit_code = p.wait();
  for (std::size_t pos = 0; (pos = r.output.find("child(", pos)) != std::string::npos; ++pos) {
    const char next = pos + 6 < r.output.size() ? r.output[pos + 6] : '\0';
    if (next >= '0' && next <= '9') ++r.child_lines;
  }
  return r;
}

}  // namespace tovi_caliber_test
