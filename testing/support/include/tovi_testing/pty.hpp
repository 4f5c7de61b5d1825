#pragma once
// A pseudo-terminal in raw mode for tests of the serial paths: the test holds the controlling
// side, the code under test opens path(). POSIX only: on Windows (serial ports are COM devices)
// available() is false and a test skips.
//
//   if (!tovi_testing::Pty::available()) GTEST_SKIP() << tovi_testing::Pty::kNone;
//   tovi_testing::Pty pty;
//   open_usb_transport(pty.path()); pty.write(bytes); pty.read(buf);
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tovi_testing {

class Pty {
 public:
  static constexpr const char* kNone = "no pseudo-terminals on this system (POSIX only)";
  static bool available();

  Pty();  // throws std::runtime_error where there are none
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& path() const { return path_; }
  // Writes all bytes (false on an error).
  bool write(std::span<const std::uint8_t> b) const;
  // What is there to read now, up to out.size() bytes; 0 when nothing, -1 on an error.
  long read(std::span<std::uint8_t> out) const;

 private:
  int master_ = -1;
  std::string path_;
};

}  // namespace tovi_testing
