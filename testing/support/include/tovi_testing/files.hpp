#pragma once
// Small file helpers for tests.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tovi_testing {

// The whole content of a file; empty when it cannot be read.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Removes `p` with everything below it, never following a symbolic link. What cannot be removed
// yet (Windows: a file held open without sharing its deletion, a directory still in use) is
// tried again until `budget` has passed. Returns what stayed, one "<path>: <reason>" each; empty
// when all is gone (or nothing was there).
std::vector<std::string> remove_tree(const std::filesystem::path& p,
                                     std::chrono::milliseconds budget = std::chrono::seconds(5));

// Makes a FIFO (named pipe) at `p`, mode 0600; false where the system has none in its file
// system (Windows) or the call failed.
bool make_fifo(const std::filesystem::path& p);
// Whether this system has FIFOs in its file system (POSIX).
bool fifos_available();

// A symbolic link at `link` naming `target` (need not exist); false where links cannot be made
// (Windows without the right to make them, wine). `directory`: Windows' link to a directory.
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link, bool directory = false);

}  // namespace tovi_testing
