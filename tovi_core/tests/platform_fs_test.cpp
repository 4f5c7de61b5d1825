// Opening, inspecting, moving, locking and listing files through the platform layer, with
// UTF-8 paths.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/regular_file.hpp"
#include "tovi_core/platform/system.hpp"
#include "tovi_testing/child_process.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/temp_home.hpp"

namespace platform = tovi_core::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// A FIFO at `p` where the system has them in its file system (POSIX); elsewhere the FIFO cases
// are left out.
bool fifo_at(const fs::path& p) {
  const bool made = tovi_testing::make_fifo(p);
  EXPECT_EQ(made, tovi_testing::fifos_available());
  return made;
}

// A symbolic link where the system lets this process make one; elsewhere the link cases are
// left out.
bool link_at(const fs::path& target, const fs::path& link, bool directory = false) {
  const bool made = tovi_testing::make_symlink(target, link, directory);
#ifndef _WIN32
  EXPECT_TRUE(made);
#endif
  return made;
}

#ifdef _WIN32
const fs::path kNullDevice = "NUL";
constexpr bool kModes = false;  // permission bits are POSIX's
#else
const fs::path kNullDevice = "/dev/null";
constexpr bool kModes = true;
#endif

// Each open flag combination against what is at the path: the error it gives or the content
// the file has afterwards.
TEST(OpenFile, FlagsAgainstWhatIsThere) {
  tovi_testing::TempDir dir;
  const fs::path file = dir.path() / "f", sub = dir.path() / "d", link = dir.path() / "l", fifo = dir.path() / "p";
  fs::create_directory(sub);
  const bool have_link = link_at(file, link);
  const bool have_fifo = fifo_at(fifo);
  enum Expect { Ok, Exists, Loop, NotDir, IsDir, NotFound };
  struct Case {
    const char* what;
    fs::path path;
    unsigned flags;
    Expect expect;
    std::string content_after;  // when Ok and something is written: "x" is written
  } cases[] = {
      {"create new", file, platform::kWrite | platform::kCreate | platform::kExclusive, Ok, "x"},
      {"exclusive create twice", file, platform::kWrite | platform::kCreate | platform::kExclusive, Exists, ""},
      {"exclusive create over a link", link, platform::kWrite | platform::kCreate | platform::kExclusive, Exists, ""},
      {"append", file, platform::kWrite | platform::kAppend, Ok, "xx"},
      {"truncate", file, platform::kWrite | platform::kTruncate, Ok, "x"},
      {"no-follow read of a link", link, platform::kRead | platform::kNoFollow, Loop, ""},
      {"read through a link", link, platform::kRead, Ok, ""},
      {"directory flag on a file", file, platform::kRead | platform::kDirectory, NotDir, ""},
      {"directory flag on a directory", sub, platform::kRead | platform::kDirectory, Ok, ""},
      {"writing a directory", sub, platform::kWrite, IsDir, ""},
      {"missing without create", dir.path() / "none", platform::kRead, NotFound, ""},
      {"FIFO without waiting", fifo, platform::kRead | platform::kNonBlocking, Ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.path == fifo && !have_fifo) || (c.path == link && !have_link)) continue;
    auto fd = platform::open_file(c.path, c.flags);
    switch (c.expect) {
      case Ok: {
        ASSERT_TRUE(fd.ok()) << fd.error().to_string();
        if (!c.content_after.empty()) {
          ASSERT_TRUE(platform::write_all(fd->get(), std::string_view("x")).ok());
          ASSERT_TRUE(platform::close_file(std::move(*fd)).ok());
          EXPECT_EQ(tovi_testing::read_all(c.path), c.content_after);
        }
        break;
      }
      case Exists: ASSERT_FALSE(fd.ok()); EXPECT_TRUE(fd.error().already_exists()); break;
      case Loop: ASSERT_FALSE(fd.ok()); EXPECT_EQ(fd.error().code, ELOOP); break;
      case NotDir: ASSERT_FALSE(fd.ok()); EXPECT_EQ(fd.error().code, ENOTDIR); break;
      case IsDir: ASSERT_FALSE(fd.ok()); EXPECT_EQ(fd.error().code, EISDIR); break;
      case NotFound: ASSERT_FALSE(fd.ok()); EXPECT_TRUE(fd.error().not_found()); break;
    }
  }
}

// What file_info and path_info report for each kind of entry, followed or not; a FIFO opened
// without waiting is told apart as not regular.
TEST(FileInfo, KindsSizesTimesAndIdentity) {
  tovi_testing::TempDir dir;
  const fs::path file = dir.path() / "f", hard = dir.path() / "h", link = dir.path() / "l", fifo = dir.path() / "p";
  put(file, "12345");
  const bool have_fifo = fifo_at(fifo);
  const bool have_link = link_at(file, link);
  ASSERT_TRUE(platform::hard_link(file, hard).ok());
  struct Case {
    fs::path path;
    bool follow;
    platform::FileKind kind;
  } cases[] = {
      {file, false, platform::FileKind::Regular},   {link, false, platform::FileKind::Symlink},
      {link, true, platform::FileKind::Regular},    {dir.path(), false, platform::FileKind::Directory},
      {fifo, false, platform::FileKind::Other},
  };
  for (const Case& c : cases) {
    if ((c.path == fifo && !have_fifo) || (c.path == link && !have_link)) continue;
    auto i = platform::path_info(c.path, c.follow);
    ASSERT_TRUE(i.ok()) << c.path;
    EXPECT_EQ(i->kind, c.kind) << c.path << " follow=" << c.follow;
  }
  auto f = platform::path_info(file).value();
  EXPECT_EQ(f.size, 5u);
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LT(std::llabs(now_ns - f.mtime_ns), 60'000'000'000LL);
  EXPECT_TRUE(f.same_file(platform::path_info(hard).value()));
  EXPECT_FALSE(f.same_file(platform::path_info(dir.path()).value()));
  EXPECT_TRUE(platform::path_info(dir.path() / "none").error().not_found());

  if (have_fifo) {
    auto fd = platform::open_file(fifo, platform::kRead | platform::kNonBlocking);
    ASSERT_TRUE(fd.ok());
    EXPECT_FALSE(platform::file_info(fd->get()).value().is_regular());
  }
}

// Renames: replacing, refusing to replace, swapping, and the hard link that never replaces.
TEST(Rename, ReplaceNoReplaceExchangeAndLink) {
  tovi_testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
  put(a, "A");
  put(b, "B");
#ifdef _WIN32
  // Windows has no atomic swap: the documented refusal, nothing moved; the rest starts from the
  // swapped contents.
  const int swap = platform::rename_exchange(a, b).error().code;
  EXPECT_TRUE(swap == EINVAL || swap == ENOSYS || swap == EOPNOTSUPP) << swap;
  EXPECT_EQ(tovi_testing::read_all(a), "A");
  put(a, "B");
  put(b, "A");
#else
  ASSERT_TRUE(platform::rename_exchange(a, b).ok());
  EXPECT_EQ(tovi_testing::read_all(a), "B");
  EXPECT_EQ(tovi_testing::read_all(b), "A");
  EXPECT_TRUE(platform::rename_exchange(a, c).error().not_found());
#endif

  auto refused = platform::rename_no_replace(a, b);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().already_exists());
  EXPECT_EQ(tovi_testing::read_all(a), "B");
  EXPECT_EQ(tovi_testing::read_all(b), "A");

  ASSERT_TRUE(platform::rename_replace(a, b).ok());  // b now holds a's bytes, a is gone
  EXPECT_EQ(tovi_testing::read_all(b), "B");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(platform::rename_replace(a, b).error().not_found());

  ASSERT_TRUE(platform::rename_no_replace(b, c).ok());
  EXPECT_TRUE(platform::hard_link(c, c).error().already_exists());
  ASSERT_TRUE(platform::hard_link(c, a).ok());
  EXPECT_EQ(tovi_testing::read_all(a), "B");
  ASSERT_TRUE(platform::remove_file(a).ok());
  EXPECT_TRUE(platform::remove_file(a).error().not_found());
  EXPECT_TRUE(fs::exists(c));

  EXPECT_TRUE(platform::make_dir(dir.path() / "m").ok());
  EXPECT_TRUE(platform::make_dir(dir.path() / "m").error().already_exists());
}

// Two opens of one lock file contend as two processes would: exclusive against anything,
// shared with shared; closing or unlocking lets the other in.
TEST(LockFd, ContentionBetweenTwoOpens) {
  tovi_testing::TempDir dir;
  const fs::path p = dir.path() / "lock";
  auto open = [&] { return platform::open_file(p, platform::kReadWrite | platform::kCreate).value(); };
  using K = platform::LockKind;
  struct Case {
    K first, second;
    bool second_gets_it;
  } cases[] = {{K::Exclusive, K::Exclusive, false},
               {K::Exclusive, K::Shared, false},
               {K::Shared, K::Exclusive, false},
               {K::Shared, K::Shared, true}};
  for (const Case& c : cases) {
    auto a = open(), b = open();
    ASSERT_TRUE(platform::lock_fd(a.get(), c.first, 0ms).ok());
    auto r = platform::lock_fd(b.get(), c.second, 0ms);
    EXPECT_EQ(r.ok(), c.second_gets_it);
    if (!c.second_gets_it) {
      EXPECT_TRUE(r.error().would_block());
      const auto t0 = std::chrono::steady_clock::now();
      auto timed = platform::lock_fd(b.get(), c.second, 60ms);
      EXPECT_TRUE(timed.error().timed_out());
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 55ms);
      platform::unlock_fd(a.get());
      EXPECT_TRUE(platform::lock_fd(b.get(), c.second, 0ms).ok());
    }
  }
  // Closing the holder releases the lock for a waiter.
  auto a = open(), b = open();
  ASSERT_TRUE(platform::lock_fd(a.get(), K::Exclusive, 0ms).ok());
  a.reset();
  EXPECT_TRUE(platform::lock_fd(b.get(), K::Exclusive, 0ms).ok());
}

// Names with non-ASCII characters survive every call: written, listed, inspected, renamed.
TEST(Utf8Paths, NonAsciiNamesEndToEnd) {
  tovi_testing::TempDir dir;
  const std::string names[] = {"Zoë", "日本語.toml", "emoji-😀", "ü ä ö"};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    const fs::path sub = dir.path() / platform::utf8_path(n);
    ASSERT_TRUE(platform::make_dir(sub).ok());
    const fs::path f = sub / platform::utf8_path(n + ".txt");
    ASSERT_TRUE(platform::write_file_atomic(f, std::string_view("data")).ok());
    auto fd = platform::open_file(f, platform::kRead);
    ASSERT_TRUE(fd.ok());
    std::string got;
    ASSERT_TRUE(platform::read_to_end(fd->get(), got).ok());
    EXPECT_EQ(got, "data");
    auto list = platform::list_directory(sub);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].name, n + ".txt");
    EXPECT_TRUE((*list)[0].info.is_regular());
    EXPECT_EQ((*list)[0].info.size, 4u);
    ASSERT_TRUE(platform::rename_replace(f, sub / platform::utf8_path("é")).ok());
    EXPECT_TRUE(platform::path_info(sub / platform::utf8_path("é")).ok());
  }
}

// A listing gives every entry once with its own kind (links not followed); a missing directory
// and a directory reached through a link are errors.
TEST(ListDirectory, EntriesKindsAndRefusals) {
  tovi_testing::TempDir dir;
  put(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "sub");
  const bool have_link = link_at(dir.path() / "sub", dir.path() / "link", true);
  auto list = platform::list_directory(dir.path());
  ASSERT_TRUE(list.ok());
  std::map<std::string, platform::FileKind> got;
  for (const auto& e : *list) got[e.name] = e.info.kind;
  std::map<std::string, platform::FileKind> want = {{"file", platform::FileKind::Regular},
                                                     {"sub", platform::FileKind::Directory}};
  if (have_link) want["link"] = platform::FileKind::Symlink;
  EXPECT_EQ(got, want);
  EXPECT_TRUE(platform::list_directory(dir.path() / "none").error().not_found());
  if (have_link) {
    // Refused, not followed (Linux reports the link as not a directory).
    const int via_link = platform::list_directory(dir.path() / "link").error().code;
    EXPECT_TRUE(via_link == ELOOP || via_link == ENOTDIR) << via_link;
  }
  EXPECT_EQ(platform::list_directory(dir.path() / "file").error().code, ENOTDIR);
}

// Temp files are fresh, private and named as asked; names with separators are refused.
TEST(CreateTempFile, NamesModeAndRefusals) {
  tovi_testing::TempDir dir;
  auto a = platform::create_temp_file(dir.path(), "tovi-x-", ".urdf");
  auto b = platform::create_temp_file(dir.path(), "tovi-x-", ".urdf");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->path, b->path);
  for (const auto* t : {&*a, &*b}) {
    const std::string name = t->path.filename().string();
    EXPECT_TRUE(name.starts_with("tovi-x-") && name.ends_with(".urdf")) << name;
    if (kModes) {
      EXPECT_EQ(platform::path_info(t->path)->mode, 0600u);
    }
  }
  EXPECT_FALSE(platform::create_temp_file(dir.path(), "a/b", "").ok());
  EXPECT_FALSE(platform::create_temp_file(dir.path(), "a", "/c").ok());
}

// Positioned reads leave the position alone; truncation and rewinding work on the same open.
TEST(ReadAt, PositionUnchangedTruncateRewind) {
  tovi_testing::TempDir dir;
  const fs::path p = dir.path() / "f";
  put(p, "0123456789");
  auto fd = platform::open_file(p, platform::kReadWrite).value();
  std::byte two[2];
  ASSERT_EQ(platform::read_some(fd.get(), two).value(), 2u);
  std::byte at[3];
  ASSERT_EQ(platform::read_at(fd.get(), at, 7).value(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(at), 3), "789");
  EXPECT_EQ(platform::read_at(fd.get(), at, 100).value(), 0u);
  ASSERT_EQ(platform::read_some(fd.get(), two).value(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(two), 2), "23");
  ASSERT_TRUE(platform::truncate_file(fd.get(), 4).ok());
  ASSERT_TRUE(platform::rewind_file(fd.get()).ok());
  std::string rest;
  ASSERT_TRUE(platform::read_to_end(fd.get(), rest).ok());
  EXPECT_EQ(rest, "0123");
  EXPECT_EQ(platform::file_info(fd.get())->size, 4u);
  ASSERT_TRUE(platform::sync_file(fd.get()).ok());
  EXPECT_EQ(platform::close_file(platform::UniqueFd()).error().code, EBADF);
}

// What the regular-file opens give for each kind of entry: only regular files (links to them
// followed) open, nothing waits, and what they return blocks again.
TEST(RegularFile, OpensOnlyRegularFilesWithoutWaiting) {
  tovi_testing::TempDir dir;
  const fs::path file = dir.path() / "f", sub = dir.path() / "d", link = dir.path() / "l", fifo = dir.path() / "p";
  put(file, "old");
  fs::create_directory(sub);
  const bool have_link = link_at(file, link);
  const bool have_fifo = fifo_at(fifo);
  enum Expect { Ok, IsDir, NotRegular, NotFound };
  struct Case {
    const char* what;
    bool write;
    fs::path path;
    Expect expect;
  } cases[] = {
      {"read a file", false, file, Ok},
      {"read through a link", false, link, Ok},
      {"read a directory", false, sub, IsDir},
      {"read a FIFO without a writer", false, fifo, NotRegular},
      {"read a device", false, kNullDevice, NotRegular},
      {"read a missing file", false, dir.path() / "none", NotFound},
      {"write a FIFO without a reader", true, fifo, NotRegular},
      {"write a device", true, kNullDevice, NotRegular},
      {"write a directory", true, sub, IsDir},
      {"write a new file", true, dir.path() / "new", Ok},
      {"write over a file", true, file, Ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.path == fifo && !have_fifo) || (c.path == link && !have_link)) continue;
    auto fd = c.write ? platform::create_regular_write(c.path) : platform::open_regular_read(c.path);
    switch (c.expect) {
      case Ok:
        ASSERT_TRUE(fd.ok()) << fd.error().to_string();
#ifndef _WIN32
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
#endif
        if (c.write) {
          EXPECT_EQ(platform::file_info(fd->get())->size, 0u);
        }
        break;
      case IsDir: ASSERT_FALSE(fd.ok()); EXPECT_EQ(fd.error().code, EISDIR); break;
      case NotRegular:
        ASSERT_FALSE(fd.ok());
        EXPECT_EQ(fd.error().to_string(), platform::kNotRegularFile);
        break;
      case NotFound: ASSERT_FALSE(fd.ok()); EXPECT_TRUE(fd.error().not_found()); break;
    }
  }
  // A FIFO with a reader opens for writing at once; it is refused all the same.
  if (!have_fifo) return;
  auto reader = platform::open_file(fifo, platform::kRead | platform::kNonBlocking);
  ASSERT_TRUE(reader.ok());
  auto w = platform::create_regular_write(fifo);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), platform::kNotRegularFile);
}

// The bounded whole-file read, a cut that later writes continue from, and the last byte.
TEST(RegularFile, BoundedReadTruncateAtAndLastByte) {
  tovi_testing::TempDir dir;
  const fs::path p = dir.path() / "f", fifo = dir.path() / "p";
  put(p, "0123456789");
  const bool have_fifo = fifo_at(fifo);
  std::string text = "stale";
  ASSERT_TRUE(platform::read_regular_file(p, text, 10).ok());
  EXPECT_EQ(text, "0123456789");
  std::vector<std::uint8_t> bytes{1};
  auto big = platform::read_regular_file(p, bytes, 9);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "file larger than 9 bytes");
  EXPECT_TRUE(bytes.empty());
  if (have_fifo) {
    auto pipe = platform::read_regular_file(fifo, text, 10);
    ASSERT_FALSE(pipe.ok());
    EXPECT_EQ(pipe.error().to_string(), platform::kNotRegularFile);
  }

  auto fd = platform::open_file(p, platform::kReadWrite).value();
  std::string all;
  ASSERT_TRUE(platform::read_to_end(fd.get(), all).ok());  // the position is at the end now
  EXPECT_EQ(platform::last_byte(fd.get()).value(), std::optional<std::uint8_t>('9'));
  ASSERT_TRUE(platform::truncate_at(fd.get(), 4).ok());
  ASSERT_TRUE(platform::write_all(fd.get(), std::string_view("ab")).ok());
  EXPECT_EQ(tovi_testing::read_all(p), "0123ab");
  EXPECT_EQ(platform::last_byte(fd.get()).value(), std::optional<std::uint8_t>('b'));
  ASSERT_TRUE(platform::truncate_at(fd.get(), 0).ok());
  EXPECT_EQ(platform::last_byte(fd.get()).value(), std::nullopt);
}

// The process, its calendar time and the system's name.
TEST(System, ProcessTimeAndName) {
#ifndef _WIN32
  EXPECT_EQ(platform::process_id(), static_cast<std::int64_t>(::getpid()));
#endif
  EXPECT_EQ(platform::process_state(platform::process_id()), platform::ProcessState::Alive);
  EXPECT_EQ(platform::process_state(0), platform::ProcessState::Unknown);
  EXPECT_EQ(platform::process_state(-5), platform::ProcessState::Unknown);
  // A child that has ended and been reaped is gone.
  tovi_testing::ChildProcess child({tovi_testing::self_exe(), "--gtest_filter=-*"});
  const std::int64_t pid = child.pid();
  ASSERT_GT(pid, 0);
  while (child.line()) {
  }
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(platform::process_state(pid), platform::ProcessState::Gone);

  std::tm tm{};
  ASSERT_TRUE(platform::utc_time(86400 * 365 + 3661, tm));
  EXPECT_EQ(tm.tm_year, 71);
  EXPECT_EQ(tm.tm_yday, 0);
  EXPECT_EQ(tm.tm_hour, 1);
  EXPECT_EQ(tm.tm_min, 1);
  EXPECT_EQ(tm.tm_sec, 1);
  EXPECT_TRUE(platform::local_time(0, tm));
#ifdef _WIN32
  EXPECT_EQ(platform::system_name(), "Win");
  EXPECT_FALSE(platform::user_tag().empty());
#else
  EXPECT_EQ(platform::system_name(), "Linux");
  EXPECT_EQ(platform::user_tag(), std::to_string(::getuid()));
#endif
  if (auto m = platform::host_model_text()) {
    EXPECT_LE(m->size(), 256u);
  }
}

}  // namespace
