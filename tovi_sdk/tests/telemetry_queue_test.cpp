// The on-disk queue and the collector, against real files in a private directory.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>

#include "telemetry_fixture.hpp"
#include "tovi_sdk/telemetry/collector.hpp"
#include "tovi_testing/files.hpp"
#include "tovi_testing/eventually.hpp"

namespace tovi_sdk::telemetry {
namespace {

using namespace telemetry_test;

TEST(TelemetryQueue, FileLayoutMatchesAnIndependentReader) {
  SKIP_WITHOUT_HOST_TOOLS();
  tovi_testing::TempDir d;
  const std::vector<QueuedTelemetryEvent> events{ev("behavior.sdk_init", "{\"seq\":0}"),
                                                 ev("data.x", "{\"k\":\"\xc3\xa9\"}", "2026-01-02T03:04:05.001500+00:00")};
  auto p = create_queue_file_at(d.path() / "q", events, 1767323045000);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->filename(), "1767323045000");
  put(d.path() / "read.py",
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read(); o=0\n"
      "def u64():\n  global o; v=struct.unpack_from('<Q',b,o)[0]; o+=8; return v\n"
      "n=u64(); out=[]\n"
      "for _ in range(n):\n"
      "  for _ in range(4):\n    l=u64(); out.append(b[o:o+l].decode('utf-8')); o+=l\n"
      "assert o==len(b)\n"
      "sys.stdout.write('|'.join(out))\n");
  ASSERT_EQ(sh("python3 " + q(d.path() / "read.py") + " " + q(*p) + " > " + q(d.path() / "out")), 0);
  EXPECT_EQ(tovi_testing::read_all(d.path() / "out"),
            "behavior.sdk_init|id-1|{\"seq\":0}|2026-01-02T03:04:05+00:00|data.x|id-1|{\"k\":\"\xc3\xa9\"}|"
            "2026-01-02T03:04:05.001500+00:00");
  auto back = read_queue_file(*p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, events);
}

TEST(TelemetryQueue, SameMillisecondTakesSuffixesAndFailsAfterNinetyNine) {
  tovi_testing::TempDir d;
  const auto e = std::vector{ev("a")};
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    auto p = create_queue_file_at(d.path(), e, 1767323045000);
    ASSERT_TRUE(p) << i;
    names.push_back(p->filename().string());
  }
  EXPECT_EQ(names[0], "1767323045000");
  EXPECT_EQ(names[1], "1767323045000_1");
  EXPECT_EQ(names[99], "1767323045000_99");
  auto full = create_queue_file_at(d.path(), e, 1767323045000);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "failed to create unique queue file");
  // Nothing but queue files is left behind (no temporary names).
  std::size_t n = 0;
  for (const auto& de : fs::directory_iterator(d.path())) n += is_queue_file_name(de.path().filename().string());
  EXPECT_EQ(n, 100u);
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 100);
}

TEST(TelemetryQueue, ListingKeepsOnlyRegularQueueFilesOldestFirst) {
  tovi_testing::TempDir d;
  const fs::path q = d.path() / "q";
  EXPECT_TRUE(list_queue_files(q)->empty());  // missing directory
  ASSERT_TRUE(create_queue_file_at(q, std::vector{ev("b")}, 1767323045001));
  ASSERT_TRUE(create_queue_file_at(q, std::vector{ev("a")}, 1767323045000));
  ASSERT_TRUE(create_queue_file_at(q, std::vector{ev("a1")}, 1767323045000));
  put(d.path() / "outside", "x");
  (void)tovi_testing::make_symlink(d.path() / "outside", q / "1767323045002");  // none made on wine
  fs::create_directory(q / "1767323045003");
  put(q / ".tmp-0123", "partial");
  put(q / "1767323045004.tmp", "x");
  put(q / "1767323045005_100", "x");
  put(q / "1767323045005_01", "x");
  auto files = list_queue_files(q);
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& p : *files) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"1767323045000", "1767323045000_1", "1767323045001"}));
}

TEST(TelemetryQueue, EmptyQueuePathStoresNothing) {
  EXPECT_FALSE(create_queue_file_at({}, std::vector{ev("a")}, 1));
  EXPECT_TRUE(list_queue_files({})->empty());
  EXPECT_TRUE(enforce_queue_size_limit({}));
}

TEST(TelemetryQueue, NameFormTable) {
  const std::pair<const char*, bool> cases[] = {
      {"1767323045000", true}, {"1767323045000_1", true}, {"1767323045000_99", true}, {"0", true},
      {"1767323045000_0", false}, {"1767323045000_100", false}, {"1767323045000_", false}, {"_1", false},
      {"", false}, {".tmp-1", false}, {"12a", false}, {"123456789012345678901", false}, {"1_2_3", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_queue_file_name(name), ok) << name;
}

#ifndef _WIN32  // POSIX only
TEST(TelemetryQueue, BadFilesGiveErrorsNotCrashes) {
  tovi_testing::TempDir d;
  std::string huge_len("\x01\0\0\0\0\0\0\0", 8);
  huge_len += std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);  // one event, absurd text length
  const std::string cases[] = {"", "\x01", std::string("\x01\0\0\0\0\0\0\0", 8), huge_len,
                               std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8)};
  int i = 0;
  for (const auto& bytes : cases) {
    const fs::path p = d.path() / std::to_string(i++);
    put(p, bytes);
    EXPECT_FALSE(read_queue_file(p)) << i;
  }
  ASSERT_TRUE(create_queue_file_at(d.path() / "ok", std::vector{ev("a")}, 1));
  ASSERT_TRUE(read_queue_file(d.path() / "ok" / "1"));
  fs::copy_file(d.path() / "ok" / "1", d.path() / "target");
  fs::create_symlink(d.path() / "target", d.path() / "link");
  EXPECT_FALSE(read_queue_file(d.path() / "link"));
  fs::create_directory(d.path() / "dir");
  EXPECT_FALSE(read_queue_file(d.path() / "dir"));
  ASSERT_EQ(::mkfifo((d.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_queue_file(d.path() / "fifo"));  // refused without blocking
}
#endif

// Queue files of the given sizes (sparse, so the test costs no disk).
void sized(const fs::path& dir, std::uint64_t ms, std::uint64_t size) {
  fs::create_directories(dir);
  const fs::path p = dir / std::to_string(ms);
  put(p, "");
  fs::resize_file(p, size);
}

TEST(TelemetryQueue, SizeLimitDropsOldestOnlyWhenExceeded) {
  tovi_testing::TempDir d;
  const std::uint64_t half = QUEUE_SIZE_LIMIT / 2;
  sized(d.path(), 1000, half);
  sized(d.path(), 2000, half);
  ASSERT_TRUE(enforce_queue_size_limit(d.path()));
  EXPECT_EQ(list_queue_files(d.path())->size(), 2u);  // exactly 64 MiB: nothing lost
  sized(d.path(), 3000, 1);
  ASSERT_TRUE(enforce_queue_size_limit(d.path()));
  auto left = list_queue_files(d.path());
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].filename(), "2000");
  EXPECT_EQ((*left)[1].filename(), "3000");
}

TEST(TelemetryQueue, SizeCheckIgnoresForeignFilesAndClearsStaleTemporaries) {
  tovi_testing::TempDir d;
  const fs::path q = d.path() / "q";
  sized(q, 1000, 10);
  // A symlink to a big file elsewhere neither counts nor gets its target deleted.
  sized(d.path(), 5, QUEUE_SIZE_LIMIT + 10);
  const bool link = tovi_testing::make_symlink(d.path() / "5", q / "900");  // none made on wine
#ifndef _WIN32
  EXPECT_TRUE(link);
#endif
  put(q / "notes.txt", "keep me");
  put(q / ".tmp-stale", "half");
  put(q / ".tmp-fresh", "half");
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  fs::last_write_time(q / ".tmp-stale", old);
  ASSERT_TRUE(enforce_queue_size_limit(q));
  EXPECT_TRUE(fs::exists(q / "1000"));
  EXPECT_TRUE(fs::exists(d.path() / "5"));
  EXPECT_EQ(fs::is_symlink(q / "900"), link);
  EXPECT_TRUE(fs::exists(q / "notes.txt"));
  EXPECT_FALSE(fs::exists(q / ".tmp-stale"));
  EXPECT_TRUE(fs::exists(q / ".tmp-fresh"));
}

TEST(TelemetryQueue, FailedFlushKeepsBufferUpTo250ThenNewest50) {
  tovi_testing::TempDir d;
  put(d.path() / "file", "x");
  const TelemetryQueue blocked(d.path() / "file" / "queue");  // cannot be created
  for (const auto& [n, left] : {std::pair<std::size_t, std::size_t>{250, 250}, {251, 50}, {1, 1}}) {
    std::vector<QueuedTelemetryEvent> buf;
    for (std::size_t i = 0; i < n; ++i) buf.push_back(ev("e" + std::to_string(i)));
    flush_telemetry_events(blocked, buf);
    ASSERT_EQ(buf.size(), left) << n;
    EXPECT_EQ(buf.back().event, "e" + std::to_string(n - 1));
    EXPECT_EQ(buf.front().event, "e" + std::to_string(n - left));
  }
  const TelemetryQueue ok(d.path() / "q");
  std::vector<QueuedTelemetryEvent> buf{ev("a"), ev("b")};
  flush_telemetry_events(ok, buf);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(all_events(ok.dir()).size(), 2u);
}

TEST(TelemetryCollector, FiftiethEventWritesAtOnceFortyNineWaitForTick) {
  tovi_testing::TempDir d;
  const TelemetryQueue queue(d.path() / "q");
  EventChannel ch(4096);
  const auto tick = std::chrono::milliseconds(1500);
  std::thread t([&] { collect_telemetry_events(ch, queue, tick); });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ch.try_send(ev("e" + std::to_string(i))));
  EXPECT_TRUE(tovi_testing::eventually([&] { return all_events(queue.dir()).size() == 50; }, std::chrono::seconds(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, tick);
  EXPECT_EQ(list_queue_files(queue.dir())->size(), 1u);
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(ch.try_send(ev("f" + std::to_string(i))));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(all_events(queue.dir()).size(), 50u);  // still buffered
  EXPECT_TRUE(tovi_testing::eventually([&] { return all_events(queue.dir()).size() == 99; }, std::chrono::seconds(4)));
  EXPECT_EQ(list_queue_files(queue.dir())->size(), 2u);
  ASSERT_TRUE(ch.try_send(ev("last")));
  ch.close();
  t.join();  // closing flushes what is left
  EXPECT_EQ(all_events(queue.dir()).size(), 100u);
}

TEST(TelemetryCollector, FullChannelDropsAndCountsWithoutBlocking) {
  EventChannel ch(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(ch.try_send(ev("e")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.try_send(ev("e")));
  EXPECT_FALSE(ch.try_send(ev("e")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(ch.dropped(), 2u);
  ch.close();
  EXPECT_FALSE(ch.try_send(ev("e")));
  EXPECT_EQ(ch.dropped(), 2u);  // a closed channel is not a full one
}

}  // namespace
}  // namespace tovi_sdk::telemetry
