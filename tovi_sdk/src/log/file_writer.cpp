/*
 * Appends device log frames to files from one background thread, so that callers do not wait for
 * the disk. Senders copy a frame into a bounded queue; the thread takes it out, opens the frame's
 * file if it is not the one already open, and writes a small header and the bytes. Flush requests
 * travel through the same queue and are answered by the thread. The thread starts on first use,
 * and its open file and failed path are local to it, so they need no lock.
 */
#include "tovi_sdk/log/file_writer.hpp"

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tovi_core/log.hpp"
#include "tovi_core/platform/thread.hpp"
#include "tovi_sdk/log/bounded_queue.hpp"

namespace tovi_sdk::log::file_writer {

namespace fs = std::filesystem;
using tovi_core::make_err;
using tovi_core::platform::IoError;
using tovi_core::platform::UniqueFd;

namespace {

constexpr std::string_view kTarget = "tovi_sdk::log::file_writer";
// How long the writer keeps a file open with nothing to write.
constexpr auto kDeviceLogIdleClose = std::chrono::milliseconds(200);

struct DeviceLogFrame {
  fs::path path;
  std::uint64_t timestamp = 0;
  std::vector<std::uint8_t> bytes;
};
using Item = std::variant<DeviceLogFrame, std::shared_ptr<FlushAck>>;

// `queue` is set inside the call_once and not changed afterwards. Callers go through
// start_device_log_writer() before they read it.
struct Writer {
  std::once_flag once;
  std::shared_ptr<BoundedQueue<Item>> queue;  // none when the thread failed to start
};
Writer& writer() {
  static Writer* w = new Writer;  // never destroyed: the thread runs to the end
  return *w;
}

void run_device_log_writer(std::shared_ptr<BoundedQueue<Item>> queue) {
  tovi_core::platform::set_current_thread_name("tovi-devlog-writer");
  std::optional<fs::path> open_path;
  UniqueFd open_fd;
  std::optional<fs::path> failed_path;
  // The file is let go once the writer is idle (nothing came for kDeviceLogIdleClose, or a
  // flush found nothing behind it): an open file cannot be removed on Windows (nor its
  // directory), and a host may move or delete its logs between bursts.
  auto release = [&] {
    open_fd.reset();
    open_path.reset();
  };
  for (;;) {
    std::optional<Item> item;
    // Only an open file needs the timed wait. With none open there is nothing to release, so the
    // thread sleeps until an item comes. `idle` separates a timeout from a closed queue, which
    // ends the loop.
    if (open_fd) {
      bool idle = false;
      item = queue->pop_for(kDeviceLogIdleClose, idle);
      if (!item && idle) {
        release();
        continue;
      }
    } else {
      item = queue->pop();
    }
    if (!item) break;  // closed and drained
    if (auto* ack = std::get_if<std::shared_ptr<FlushAck>>(&*item)) {
      // Released before the signal, so a caller whose flush returns true finds the file closed if
      // nothing more was queued.
      if (queue->size() == 0) release();
      (*ack)->signal();
      continue;
    }
    auto& frame = std::get<DeviceLogFrame>(*item);
    // Frames for a path that failed to open are dropped without another attempt or warning. Only
    // the latest such path is remembered: if A fails and then B fails, A is tried again.
    if (failed_path && *failed_path == frame.path) continue;
    if (!open_path || *open_path != frame.path) {
      std::error_code ec;
      if (frame.path.has_parent_path()) fs::create_directories(frame.path.parent_path(), ec);
      auto opened = ec ? tovi_core::Result<UniqueFd, IoError>(make_err(IoError::from_error_code(ec)))
                       : open_device_log_file(frame.path);
      if (!opened) {
        TOVI_LOG_WARN(kTarget, "Failed to open log file {}: {}", frame.path.string(), opened.error().to_string());
        open_fd.reset();
        open_path.reset();
        failed_path = frame.path;
        continue;
      }
      TOVI_LOG_DEBUG(kTarget, "Device log file opened: {}", frame.path.string());
      open_fd = std::move(opened.value());
      open_path = frame.path;
    }
    auto written = write_device_log_frame(open_fd.get(), frame.timestamp, frame.bytes);
    // A failed write loses this frame only; the file stays open for the next one.
    if (!written) {
      TOVI_LOG_WARN(kTarget, "Failed to write log frame to {}: {}", frame.path.string(), written.error().to_string());
    }
  }
}

}  // namespace

fs::path device_log_file_path(const fs::path& dir, const LocalDate& stream_start, bool text_records) {
  const std::string date = format_date(stream_start);
  return dir / (text_records ? fmt::format("device_text_{}.bin", date) : fmt::format("device_{}.bin", date));
}

// A thread that fails to start is not tried again, because the exception is caught inside the
// call_once. Later calls then keep returning false.
bool start_device_log_writer() {
  Writer& w = writer();
  std::call_once(w.once, [&] {
    auto queue = std::make_shared<BoundedQueue<Item>>(kDeviceLogQueueCapacity);
    try {
      std::thread t(run_device_log_writer, queue);
      t.detach();
      w.queue = std::move(queue);
    } catch (const std::system_error& e) {
      TOVI_LOG_WARN(kTarget, "Device log writer thread failed to start ({}); device logs will not be saved to file",
                    e.what());
    }
  });
  return w.queue != nullptr;
}

// True means queued, not written. The bytes are copied because the write happens later on another
// thread. A full queue drops the frame and gives false.
bool send_device_log_frame(const fs::path& path, std::uint64_t timestamp, std::span<const std::uint8_t> bytes) {
  try {
    if (!start_device_log_writer()) return false;
    DeviceLogFrame f{path, timestamp, std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    return writer().queue->try_push(std::move(f)) == OfferResult::Queued;
  } catch (...) {
    return false;
  }
}

// The timeout covers both finding room in the queue and waiting for the answer. The ack is shared,
// so the writer can still signal it after this call has given up.
bool flush_device_log_writer(std::chrono::milliseconds timeout) noexcept {
  try {
    if (!start_device_log_writer()) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto ack = std::make_shared<FlushAck>();
    for (;;) {
      const auto r = writer().queue->try_push(ack);
      if (r == OfferResult::Queued) break;
      if (r == OfferResult::Closed || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ack->wait_until(deadline);
  } catch (...) {
    return false;
  }
}

tovi_core::Result<UniqueFd, IoError> open_device_log_file(const fs::path& path) {
  namespace platform = tovi_core::platform;
  // Append mode matters after a torn frame is cut off: the next one then lands at the new end.
  return platform::open_file(path, platform::kWrite | platform::kAppend | platform::kCreate, 0644);
}

// A frame is the timestamp in 8 bytes, the length in 2 bytes, both low byte first, then the data.
// A length of 300 (0x012C) is stored as 2C 01. Longer data than 65535 bytes would not fit that
// field and is refused.
tovi_core::Result<void, IoError> write_device_log_frame(int fd, std::uint64_t timestamp,
                                                        std::span<const std::uint8_t> bytes) {
  if (bytes.size() > 0xFFFF) {
    return make_err(IoError::custom(fmt::format("data length {} exceeds u16::MAX (65535)", bytes.size())));
  }
  std::vector<std::uint8_t> frame(kDeviceLogFrameHeader + bytes.size());
  for (int i = 0; i < 8; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  frame[8] = static_cast<std::uint8_t>(bytes.size());
  frame[9] = static_cast<std::uint8_t>(bytes.size() >> 8);
  if (!bytes.empty()) std::memcpy(frame.data() + kDeviceLogFrameHeader, bytes.data(), bytes.size());

  // Where the frame starts: a write that fails part-way is cut back to here.
  const auto st = tovi_core::platform::file_info(fd);
  // The size is the frame's start only while nobody else appends to the file. Without a known
  // size, or on something other than a regular file, no cut is made.
  const bool have_end = st && st->is_regular();
  auto w = tovi_core::platform::write_all(fd, std::as_bytes(std::span(frame)));
  if (!w) {
    if (have_end) (void)tovi_core::platform::truncate_file(fd, st->size);
    return make_err(std::move(w).error());
  }
  return {};
}

}  // namespace tovi_sdk::log::file_writer
