// A stalled device log writer: the capture never waits for it, drops what does not fit its
// queue and warns after 1, 2, 4, 8 ... drops. The writer is stalled for real: its file is a FIFO
// that nobody reads yet, so its open blocks. (Its own binary: the writer is process-wide.)
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <csignal>
#include <set>

#include "background_task_fixture.hpp"
#include "tovi_sim/log_capture.hpp"

using namespace bt_test;

#ifndef _WIN32  // POSIX only
TEST(WriterStall, DropsAreCountedAndWarnedAtPowersOfTwoOnly) {
  std::signal(SIGPIPE, SIG_IGN);
  tovi_sim::LogCapture logs(tovi_core::log::LogLevel::Warn);
  LogDevice d(Bytes{1});
  const auto fifo = d.file(true);
  std::filesystem::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  d.start();
  const auto stream = d.log_stream();
  const Bytes frame = tovi_sim::text_log_sample(1, 2, "a", "b");
  constexpr int kFrames = 1024 + 1 + 12;
  for (int i = 0; i < kFrames; ++i) {
    d.emit(stream, frame);
    if (i % 8 == 7) std::this_thread::sleep_for(200us);
  }
  ASSERT_TRUE(eventually([&] { return logs.count_containing("frame(s) dropped so far") >= 4; }));
  std::this_thread::sleep_for(300ms);  // room for any further warning to show
  std::set<int> warned;
  const std::string busy = "Device log file writer busy: ";
  for (const auto& l : logs.lines()) {
    const auto at = l.find(busy);
    if (at == std::string::npos) continue;
    EXPECT_TRUE(l.find("[" + d.name + "] " + busy) != std::string::npos) << l;
    EXPECT_TRUE(l.ends_with(" frame(s) dropped so far")) << l;
    warned.insert(std::stoi(l.substr(at + busy.size())));
  }
  EXPECT_EQ(warned, (std::set<int>{1, 2, 4, 8}));

  // Unstall: read the FIFO; every frame that was not dropped arrives, framed.
  std::atomic<bool> stop{false};
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    std::uint8_t buf[65536];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.insert(got.end(), buf, buf + n);
      }
    }
    ::close(fd);
  });
  EXPECT_TRUE(tovi_sdk::log::file_writer::flush_device_log_writer(10s));
  std::this_thread::sleep_for(100ms);
  stop = true;
  reader.join();
  const Bytes one = filed(1, std::span<const std::uint8_t>(frame).subspan(11));
  ASSERT_EQ(got.size() % one.size(), 0u);
  const auto kept = static_cast<int>(got.size() / one.size());
  EXPECT_GE(kFrames - kept, 8);
  EXPECT_LT(kFrames - kept, 16);
  for (int i = 0; i < kept; ++i) {
    ASSERT_TRUE(std::equal(one.begin(), one.end(), got.begin() + static_cast<std::ptrdiff_t>(i * one.size()))) << i;
  }
}
#endif
