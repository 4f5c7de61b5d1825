// Atomic replace, exclusive create, advisory locks and private directories.
#include "tovi_core/platform/files.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tovi_testing/files.hpp"
#include "tovi_testing/temp_home.hpp"

namespace platform = tovi_core::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Directory iteration has no defined order, so the names are sorted to let tests compare the whole
// listing. Such a comparison also catches a stray temp file whose name the test cannot know.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Permission bits are POSIX's: on Windows the mode checks below are left out.
#ifdef _WIN32
constexpr bool kModes = false;
#else
// This is a constant and not a macro, so the mode checks guarded by it are still compiled on every
// platform.
constexpr bool kModes = true;
#endif

// The mask keeps the permission, set-id and sticky bits and drops the file type. If the lookup
// fails the result is 0, which matches none of the modes expected here, so the caller's check
// fails as well.
unsigned mode_of(const fs::path& p) {
  auto info = platform::path_info(p);
  EXPECT_TRUE(info.ok());
  return info ? info->mode & 07777 : 0;
}

// An error made from errno carries the system's text plus its number; a custom one is its text
// alone.
TEST(IoError, Texts) {
  EXPECT_EQ(platform::IoError::from_errno(ENOENT).to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(platform::IoError::from_errno(EACCES).to_string(), "Permission denied (os error 13)");
  EXPECT_EQ(platform::IoError::custom("bad thing").to_string(), "bad thing");
  EXPECT_TRUE(platform::IoError::from_errno(EEXIST).already_exists());
}

// Reads to the end across chunk boundaries, appends, and stops just past a limit so an
// oversized file is told apart without being read whole; a bad descriptor is an OS error.
TEST(ReadToEnd, WholeFileLimitAndErrors) {
  tovi_testing::TempDir dir;
  const std::string big(200'000, 'z');
  std::ofstream(dir.path() / "f", std::ios::binary) << big;
  struct Case {
    std::uint64_t limit;
    // A lower bound only, since a limited read may run past its limit by an amount the test leaves
    // open. With limit 1000 at least 1001 bytes must arrive, and with limit 0 at least one.
    std::size_t at_least;
  } cases[] = {{UINT64_MAX, big.size()}, {big.size(), big.size()}, {1000, 1001}, {0, 1}};
  for (const Case& c : cases) {
    platform::UniqueFd fd = std::move(platform::open_file(dir.path() / "f", platform::kRead)).value();
    // The five bytes already in the string must survive, which shows that reading appends; they
    // are subtracted from the sizes below.
    std::string out = "head:";
    ASSERT_TRUE(platform::read_to_end(fd.get(), out, c.limit)) << c.limit;
    EXPECT_GE(out.size() - 5, c.at_least) << c.limit;
    // A limit equal to the file size still yields the whole file with nothing extra. So a caller
    // can tell an oversized file by having received more than the limit, as the other branch
    // checks.
    if (c.limit >= big.size()) EXPECT_EQ(out, "head:" + big);
    else EXPECT_GT(out.size() - 5, c.limit);
  }
  std::vector<std::uint8_t> bytes;
  auto bad = platform::read_to_end(-1, bytes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, EBADF);
  EXPECT_TRUE(bytes.empty());
}

// The contents go from 5 bytes to 14 and then to none, so a replace that kept any of the old bytes
// would show up in the last step.
TEST(AtomicWrite, CreatesAndReplacesLeavingNoTempFiles) {
  tovi_testing::TempDir dir;
  const fs::path target = dir.path() / "registry.toml";
  ASSERT_TRUE(platform::write_file_atomic(target, std::string_view("first")).ok());
  EXPECT_EQ(tovi_testing::read_all(target), "first");
  ASSERT_TRUE(platform::write_file_atomic(target, std::string_view("second, longer")).ok());
  EXPECT_EQ(tovi_testing::read_all(target), "second, longer");
  ASSERT_TRUE(platform::write_file_atomic(target, std::string_view("")).ok());
  EXPECT_EQ(tovi_testing::read_all(target), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"registry.toml"});
}

TEST(AtomicWrite, ModeOfNewFile) {
  tovi_testing::TempDir dir;
  const fs::path target = dir.path() / "secret.json";
  platform::AtomicWriteOptions opts;
  opts.mode = 0600;
  ASSERT_TRUE(platform::write_file_atomic(target, std::string_view("{}"), opts).ok());
  if (kModes) {
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

// A file cannot be renamed over a directory, so the write gets as far as its last step and then
// fails. That is the point at which a finished temp file exists and has to be cleaned up.
TEST(AtomicWrite, FailedRenameRemovesTempAndKeepsTarget) {
  tovi_testing::TempDir dir;
  const fs::path target = dir.path() / "occupied";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "keep";
  auto r = platform::write_file_atomic(target, std::string_view("data"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_os_error());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(tovi_testing::read_all(target / "inside"), "keep");
}

// Missing parents are not created. A path ending in a separator has an empty file name and ".."
// names a directory, so neither can be a target; the final listing shows that no refusal left
// anything behind.
TEST(AtomicWrite, MissingDirectoryAndBadNames) {
  tovi_testing::TempDir dir;
  auto r = platform::write_file_atomic(dir.path() / "no" / "such" / "file", std::string_view("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().not_found());
  EXPECT_FALSE(platform::write_file_atomic(dir.path() / "", std::string_view("x")).ok());
  EXPECT_FALSE(platform::write_file_atomic(dir.path() / "..", std::string_view("x")).ok());
  EXPECT_TRUE(entries(dir.path()).empty());
}

// A caller's temp name: fresh unless reuse is asked for (then a leftover is truncated); the
// error names the failed step and the temp file, which stays only when asked to.
TEST(AtomicWrite, CallerTempNameStepAndKeptTemp) {
  tovi_testing::TempDir dir;
  const fs::path target = dir.path() / "registry.toml";
  std::ofstream(dir.path() / "registry.toml.tmp") << "a much longer leftover from a failed write";
  // With reuse_temp left at its default, an existing file of that name makes the create step fail,
  // and the target is never reached.
  platform::AtomicWriteOptions fresh{.temp_name = "registry.toml.tmp"};
  auto taken = platform::write_file_atomic(target, std::string_view("x"), fresh);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().already_exists());
  EXPECT_EQ(taken.error().step, platform::AtomicWriteStep::Create);
  EXPECT_EQ(taken.error().temp, dir.path() / "registry.toml.tmp");

  platform::AtomicWriteOptions reuse{.temp_name = "registry.toml.tmp", .reuse_temp = true};
  // The leftover is longer than the new text, so without truncation its tail would follow "short"
  // in the target.
  ASSERT_TRUE(platform::write_file_atomic(target, std::string_view("short"), reuse).ok());
  EXPECT_EQ(tovi_testing::read_all(target), "short");
  // The reused temp file became the target through the rename, so its own name is gone.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"registry.toml"});

  // A directory with something in it cannot be replaced by a file, which makes the rename step
  // fail on both passes of the loop.
  fs::create_directories(dir.path() / "occupied" / "inside");
  for (bool keep : {false, true}) {
    platform::AtomicWriteOptions o{.keep_temp_on_failure = keep};
    auto r = platform::write_file_atomic(dir.path() / "occupied", std::string_view("data"), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().step, platform::AtomicWriteStep::Rename);
    // The temp file must lie beside the target, because a rename is only atomic within one file
    // system.
    EXPECT_EQ(r.error().temp.parent_path(), dir.path());
    EXPECT_EQ(fs::exists(r.error().temp), keep);
    if (keep) {
      EXPECT_EQ(tovi_testing::read_all(r.error().temp), "data");
    }
  }
}

// Many file systems limit a name to 255 bytes. A temp name built from all 250 characters plus a
// suffix of more than 5 would be refused there, even though the target's own name is fine.
TEST(AtomicWrite, LongFileNameStillFits) {
  tovi_testing::TempDir dir;
  const fs::path target = dir.path() / std::string(250, 'n');
  ASSERT_TRUE(platform::write_file_atomic(target, std::string_view("x")).ok());
  EXPECT_EQ(tovi_testing::read_all(target), "x");
}

// One thread replaces the file over and over with two contents of different length while another
// reads it. Each read must give exactly one of the two; a mixture, a short read or a failed open
// counts as bad.
TEST(AtomicWrite, ReadersNeverSeeAMix) {
  tovi_testing::TempDir dir;
  const fs::path target = dir.path() / "state";
  const std::string a(4096, 'a');
  const std::string b(100000, 'b');
  // Written before the reader starts, so that its first open finds a file.
  ASSERT_TRUE(platform::write_file_atomic(target, std::string_view(a)).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  // The reader opens as the library's readers do (on Windows shareable for deletion, so that a
  // rename over the file is not refused while it is open). It lets go of the file for a moment
  // between reads: where the system cannot rename over an open file (wine), the writer waits for
  // such a moment, and a reader that reopened at once would leave it none on a busy machine.
  std::thread reader([&] {
    while (!stop.load()) {
      {
        auto fd = platform::open_file(target, platform::kRead);
        std::string got;
        // A failed open counts too: there must be no moment at which the old file is gone and the
        // new one not yet in place.
        if (!fd || !platform::read_to_end(fd->get(), got) || (got != a && got != b)) bad.fetch_add(1);
      }
      reads.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  platform::AtomicWriteOptions fast;
  fast.sync = false;
  // Failures are counted and checked after the join. A fatal assertion inside the loop would
  // return while the thread is still joinable, and destroying such a thread ends the program.
  int failed = 0;
  // At least 200 replaces, and on until the reader has read 400 times among them.
  for (int i = 0; i < 200 || (reads.load() < 400 && i < 100'000); ++i) {
    // The file starts as a and round 0 writes b, so each round changes the content. The cap of
    // 100,000 rounds ends the loop even if the reader hardly gets to run.
    if (!platform::write_file_atomic(target, std::string_view(i % 2 ? a : b), fast).ok()) ++failed;
  }
  // This must come before the join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(bad.load(), 0);
}

// Another program's reader (here the C runtime's, which on Windows does not share the file for
// deletion) holds the target for a moment: the replace waits for it instead of failing, and the
// reader keeps what it opened.
TEST(AtomicWrite, AReaderThatDoesNotShareDeletionOnlyDelaysTheReplace) {
  tovi_testing::TempDir dir;
  const fs::path target = dir.path() / "state";
  ASSERT_TRUE(platform::write_file_atomic(target, std::string_view("old")).ok());
  std::atomic<bool> opened{false};
  std::string seen;
  std::thread holder([&] {
    std::ifstream in(target, std::ios::binary);
    // Set only once the stream is open, so the main thread cannot replace the file before it is
    // held.
    opened = true;
    std::this_thread::sleep_for(300ms);
    // Read after the pause. On POSIX the replace has normally happened by then, and the open
    // stream still refers to the old file, so it must still read "old".
    seen.assign(std::istreambuf_iterator<char>(in), {});
  });
  while (!opened.load()) std::this_thread::yield();
  const auto r = platform::write_file_atomic(target, std::string_view("new"));
  // The join comes before the fatal assertion, which would otherwise return with a joinable
  // thread, and before seen is read, as the thread writes it.
  holder.join();
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(tovi_testing::read_all(target), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"state"});
}

TEST(ExclusiveCreate, SecondCreateFails) {
  tovi_testing::TempDir dir;
  const fs::path p = dir.path() / "run-0001";
  auto first = platform::create_exclusive(p, 0600);
  ASSERT_TRUE(first.ok());
  // The explicit length 2 leaves out the literal's terminating zero.
  ASSERT_TRUE(platform::write_all(first->get(), std::as_bytes(std::span<const char>("hi", 2))).ok());
  if (kModes) {
    EXPECT_EQ(mode_of(p), 0600u);
  }
  // The refused create must not truncate the file either; the content is checked below.
  auto second = platform::create_exclusive(p);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().already_exists());
  EXPECT_EQ(tovi_testing::read_all(p), "hi");
}

// The name is taken although fs::exists would call the link missing. Following it would create a
// file at a place chosen by whoever made the link.
TEST(ExclusiveCreate, DanglingSymlinkIsNotFollowed) {
  tovi_testing::TempDir dir;
  const fs::path link = dir.path() / "link";
  // On POSIX making a link is expected to work, so failing to is a test failure; on Windows it can
  // need a privilege, so the test is skipped there.
  if (!tovi_testing::make_symlink(dir.path() / "elsewhere", link)) {
#ifndef _WIN32
    FAIL() << "no symbolic link";
#endif
    GTEST_SKIP() << "this process cannot make symbolic links";
  }
  auto r = platform::create_exclusive(link);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().already_exists());
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(FileLockTest, ExclusiveTryAndTimeout) {
  tovi_testing::TempDir dir;
  const fs::path p = dir.path() / "registry.lock";
  auto held = platform::FileLock::lock(p);
  ASSERT_TRUE(held.ok());
  EXPECT_TRUE(fs::exists(p));

  // The second attempt comes from the same process and must still be refused, so the lock has to
  // belong to the open file and not to the process.
  auto busy = platform::FileLock::try_lock(p);
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().would_block());

  const auto t0 = std::chrono::steady_clock::now();
  auto timed = platform::FileLock::lock_for(p, 60ms);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(timed.ok());
  EXPECT_TRUE(timed.error().timed_out());
  // The lower bound shows that the whole timeout was used before giving up; the upper one is loose
  // to allow for a busy machine.
  EXPECT_GE(waited, 60ms);
  EXPECT_LT(waited, 2s);

  held->unlock();
  EXPECT_FALSE(held->held());
  auto again = platform::FileLock::try_lock(p);
  EXPECT_TRUE(again.ok());
}

// Two shared holders are let in together, and while they hold the file an exclusive request is
// refused at once.
TEST(FileLockTest, SharedLocksCoexistButExcludeWriters) {
  tovi_testing::TempDir dir;
  const fs::path p = dir.path() / "data.lock";
  using K = platform::FileLock::Kind;
  auto s1 = platform::FileLock::try_lock(p, K::Shared);
  auto s2 = platform::FileLock::try_lock(p, K::Shared);
  ASSERT_TRUE(s1.ok());
  ASSERT_TRUE(s2.ok());
  EXPECT_TRUE(platform::FileLock::try_lock(p, K::Exclusive).error().would_block());
}

TEST(FileLockTest, BlockingLockWaitsForRelease) {
  tovi_testing::TempDir dir;
  const fs::path p = dir.path() / "wait.lock";
  // An optional lets the other thread destroy the lock at a chosen moment, so the release tested
  // here is the destructor's.
  std::optional<platform::FileLock> held;
  held.emplace(std::move(platform::FileLock::lock(p)).value());
  std::thread releaser([&] {
    std::this_thread::sleep_for(80ms);
    held.reset();  // RAII release
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto got = platform::FileLock::lock(p);
  const auto waited = std::chrono::steady_clock::now() - t0;
  releaser.join();
  ASSERT_TRUE(got.ok());
  // The clock starts after the releasing thread does, so part of its 80 ms may already have
  // passed; the bound is therefore lower than the sleep.
  EXPECT_GE(waited, 50ms);

  // lock_for succeeds once the holder lets go within the timeout.
  held.emplace(std::move(got).value());
  std::thread releaser2([&] {
    std::this_thread::sleep_for(30ms);
    held.reset();
  });
  // The holder lets go after about 30 ms, far inside the 3 s, so running into the timeout would
  // mean the release was missed.
  auto within = platform::FileLock::lock_for(p, 3s);
  releaser2.join();
  EXPECT_TRUE(within.ok());
}

// A tree with files, nested directories, a link to a directory outside it and a dangling link:
// all of it goes, nothing the links name is touched.
TEST(RemoveTree, RemovesEverythingAndNeverFollowsLinks) {
  tovi_testing::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside / "kept");
  std::ofstream(outside / "kept" / "data") << "keep me";
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "a" / "b" / "c");
  std::ofstream(tree / "top") << "1";
  std::ofstream(tree / "a" / "b" / "c" / "deep") << "2";
  fs::create_directories(tree / "empty");
  // The last argument marks links to directories, which Windows distinguishes from links to files.
  // The chain stops at the first link that cannot be made, so links is true only if all three
  // exist.
  const bool links = tovi_testing::make_symlink(outside, tree / "a" / "to-outside", true) &&
                     tovi_testing::make_symlink(outside / "kept" / "data", tree / "to-file") &&
                     tovi_testing::make_symlink(dir.path() / "nowhere", tree / "a" / "b" / "dangling");
#ifndef _WIN32
  ASSERT_TRUE(links) << "no symbolic link";
#endif
  const auto r = platform::remove_tree(tree);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_FALSE(platform::path_info(tree).ok());
  EXPECT_EQ(tovi_testing::read_all(outside / "kept" / "data"), "keep me");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"outside"});
  // The skip comes last, so the removal of plain files and directories has been checked even where
  // links cannot be made.
  if (!links) GTEST_SKIP() << "this process cannot make symbolic links: the tree had none";
}

// What is not a directory is removed itself; what is not there is no error; a link given as the
// tree itself is removed, not its target.
TEST(RemoveTree, SingleEntriesAndMissingPaths) {
  tovi_testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  fs::create_directories(dir.path() / "target");
  std::ofstream(dir.path() / "target" / "inside") << "y";
  const bool link = tovi_testing::make_symlink(dir.path() / "target", dir.path() / "link", true);
  ASSERT_TRUE(platform::remove_tree(dir.path() / "file").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "file"));
  EXPECT_TRUE(platform::remove_tree(dir.path() / "missing").ok());
  // The parent is missing as well here, and that still counts as nothing to remove.
  EXPECT_TRUE(platform::remove_tree(dir.path() / "missing" / "below").ok());
  if (link) {
    ASSERT_TRUE(platform::remove_tree(dir.path() / "link").ok());
    EXPECT_FALSE(platform::path_info(dir.path() / "link").ok());
    EXPECT_EQ(tovi_testing::read_all(dir.path() / "target" / "inside"), "y");
  }
}

// Deeper than the bound: refused without touching what lies below it (the stack of a walk stays
// bounded whatever the tree).
TEST(RemoveTree, TreeDeeperThanTheBoundIsRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "a path of more than 256 directories is longer than a Windows path may be";
#else
  tovi_testing::TempDir dir;
  fs::path p = dir.path() / "tree";
  // Counting from 0 up to and including the bound puts one more level below the tree than the
  // bound allows.
  for (int i = 0; i <= platform::kRemoveTreeMaxDepth; ++i) p /= "d";
  fs::create_directories(p);
  std::ofstream(p / "bottom") << "z";
  const auto r = platform::remove_tree(dir.path() / "tree");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENAMETOOLONG);
  // The file at the very bottom shows that the refused walk did not delete what lies past the
  // bound.
  EXPECT_EQ(tovi_testing::read_all(p / "bottom"), "z");
#endif
}

// A file someone holds open without sharing its deletion (the C runtime's streams on Windows):
// the removal waits for it up to its bound. POSIX removes the name at once.
TEST(RemoveTree, AFileHeldOpenIsWaitedForABoundedTime) {
  struct Case {
    const char* name;
    std::chrono::milliseconds held;
    bool removed;  // on Windows; POSIX always removes at once
  };
  const Case cases[] = {
      {"released after 300 ms", 300ms, true},
      {"held beyond the bound", platform::kRemoveTreeBusyFor + 1500ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tovi_testing::TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "sub" / "held") << "x";
    std::ofstream(tree / "free") << "y";
    std::atomic<bool> opened{false};
    std::thread holder([&] {
      std::ifstream in(tree / "sub" / "held", std::ios::binary);
      opened = true;
      std::this_thread::sleep_for(c.held);
    });
    while (!opened.load()) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = platform::remove_tree(tree);
    const auto took = std::chrono::steady_clock::now() - t0;
    // After the join the stream is closed, which the second removal below relies on.
    holder.join();
#ifdef _WIN32
    const bool expect_removed = c.removed;
#else
    const bool expect_removed = true;
#endif
    EXPECT_EQ(r.ok(), expect_removed) << (r.ok() ? std::string("removed") : r.error().to_string());
    // In the second case the file stays open for the bound plus 1500 ms. Finishing within the
    // bound plus 1000 ms therefore shows that the removal gave up by itself and did not just wait
    // for the close.
    EXPECT_LT(took, platform::kRemoveTreeBusyFor + 1000ms);
    // One busy file must not keep the rest from going: this sibling is removed even when the call
    // as a whole fails.
    EXPECT_FALSE(fs::exists(tree / "free"));
    if (expect_removed) {
      EXPECT_FALSE(fs::exists(tree));
    } else {
      EXPECT_TRUE(r.error().is_os_error());
      EXPECT_TRUE(platform::remove_tree(tree).ok());  // once it is closed
    }
  }
}

TEST(PrivateDirs, TempDirIsPrivateAndRemoved) {
  // Declared outside the block so that the path can still be checked after the guard's destructor
  // has run.
  fs::path kept;
  {
    auto d = platform::PrivateTempDir::create("tovi-test-");
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    kept = d->path();
#ifndef _WIN32
    EXPECT_EQ(mode_of(kept), 0700u);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
#endif
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(kept.filename().string().rfind("tovi-test-", 0), 0u);
    std::ofstream(kept / "f") << "x";
    // A file and a subdirectory make the directory non-empty, so the destructor has to remove a
    // whole tree.
    fs::create_directory(kept / "sub");
  }
  EXPECT_FALSE(fs::exists(kept));

  auto d = platform::PrivateTempDir::create("tovi-test-");
  ASSERT_TRUE(d.ok());
  // After release the guard has an empty path and no longer removes the directory, so the test
  // does that itself.
  const fs::path p = d->release();
  EXPECT_TRUE(d->path().empty());
  EXPECT_TRUE(fs::exists(p));
  fs::remove_all(p);

  // A separator in the prefix could place the directory outside the temp directory, so it is
  // refused.
  EXPECT_FALSE(platform::PrivateTempDir::create("../escape").ok());
}

TEST(PrivateDirs, EnsurePrivateDir) {
  tovi_testing::TempDir dir;
  // Neither a nor b exists yet, so missing parents have to be created along the way.
  const fs::path fresh = dir.path() / "a" / "b" / "queue";
  ASSERT_TRUE(platform::ensure_private_dir(fresh).ok());
  if (kModes) {
    EXPECT_EQ(mode_of(fresh), 0700u);
  }
  ASSERT_TRUE(platform::ensure_private_dir(fresh).ok());  // again: fine

  const fs::path loose = dir.path() / "loose";
  fs::create_directory(loose);
  // An existing directory open to everyone is not refused but tightened: 0777 becomes 0700.
  fs::permissions(loose, fs::perms::all);
  ASSERT_TRUE(platform::ensure_private_dir(loose).ok());
  if (kModes) {
    EXPECT_EQ(mode_of(loose), 0700u);
  }

  const fs::path link = dir.path() / "link";
  // The link leads to a directory that has just passed, so the refusal is due to the link alone.
  if (tovi_testing::make_symlink(fresh, link, true)) {
    auto r = platform::ensure_private_dir(link);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), link.string() + " is a symbolic link");
  } else {
#ifndef _WIN32
    // Not fatal, so the case of a plain file below still runs.
    ADD_FAILURE() << "no symbolic link";
#endif
  }

  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  auto r = platform::ensure_private_dir(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), file.string() + " is not a directory");
}

TEST(PrivateDirs, ForeignOwnerIsRejected) {
#ifdef _WIN32
  GTEST_SKIP() << "file owners by user id are POSIX's";
#else
  // Root could use the directory whatever its owner, so the refusal must come from comparing
  // owners and not from a failed access.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  tovi_testing::TempDir dir;
  const fs::path foreign = dir.path() / "foreign";
  fs::create_directory(foreign);
  // Any id other than root's 0 would do, and no account with this number has to exist.
  ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  auto r = platform::ensure_private_dir(foreign);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), foreign.string() + " is not owned by the current user");
#endif
}

}  // namespace
