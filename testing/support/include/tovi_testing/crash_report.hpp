#pragma once
// What a test program tells its runner when it ends badly, for runners that cannot see it in the
// exit status. Under wine a program that crashes (even at exit, after the tests printed their
// result) can end with status 0; the Windows test registration (cmake/ToviBuild.cmake) fails a
// test whose output holds a line that starts with "tovi-test: ".
//
//   tovi_testing::report_crashes();   // first thing in main: every later crash is reported

namespace tovi_testing {

/// From now on an unhandled exception on any thread of the process (Windows) writes
/// "tovi-test: unhandled exception 0x<code>" to the standard error and ends the process with the
/// exception code as its status; an abort writes "tovi-test: abort" first. Nothing on POSIX, where
/// the runner sees the signal.
void report_crashes();

}  // namespace tovi_testing
