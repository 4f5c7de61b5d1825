#pragma once
// This process's open handles (Windows) or file descriptors (elsewhere), for tests that show that
// work done again and again gives back what it took:
//
//   const auto before = tovi_testing::open_handles();
//   ... the rounds ...
//   EXPECT_LE(tovi_testing::total(tovi_testing::open_handles()), tovi_testing::total(before) + 4)
//       << tovi_testing::handle_changes(before, tovi_testing::open_handles());
//
// Counted by kind: on Windows each handle's object type ("Semaphore", "Event", "Thread", "File",
// ...), elsewhere what each descriptor is ("socket", "pipe", "file", or the anonymous inode's
// name such as "anon_inode:[eventfd]"). Windows counts a process's handles itself, but wine
// answers 0 there, so each handle value is asked about instead (the system hands out the lowest
// free one first): the values up to 262,144 are looked at, which takes about a second under wine.

#include <map>
#include <string>

namespace tovi_testing {

using HandleCounts = std::map<std::string, int>;

HandleCounts open_handles();

int total(const HandleCounts& counts);

// The kinds whose number changed, e.g. "Semaphore +314, Event +2, Thread -1"; "" when none did.
std::string handle_changes(const HandleCounts& before, const HandleCounts& after);

}  // namespace tovi_testing
