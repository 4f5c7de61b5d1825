#pragma once
// The file side of the SDK logger: where SDK log files live, how the writer
// thread opens, switches, flushes and recovers its daily file, and which old
// files are pruned.
//
// Files: <home>/.tovi/logs/sdk_<YYYY-MM-DD>.log (./.tovi/logs without a home
// directory), one per local date of the lines written; the 7 newest are kept.
// A failing file is retried after 1 s; the first failure of a run is reported
// once on standard error and the first file opened afterwards starts with a
// resumption warning. Only the log writer thread touches a LogSink.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovi_sdk/log/local_time.hpp"

namespace tovi_sdk::log {

// <home>/.tovi/logs, or ./.tovi/logs when no home directory is known.
std::filesystem::path sdk_log_dir();
// <dir>/sdk_<YYYY-MM-DD>.log
std::filesystem::path sdk_log_file_path(const std::filesystem::path& dir, const LocalDate& date);

// The date in a dated log file name: the prefix, exactly "YYYY-MM-DD" and the
// suffix the prefix fixes ("sdk_" and "studio_": ".log", "cli_": ".jsonl",
// "device_" and "device_text_": ".bin"). None for anything else.
std::optional<LocalDate> log_file_date(std::string_view name, std::string_view prefix);

// Deletes all but the `keep` newest dated files of each prefix group in dir
// (`current`, when in a group, always stays and counts as one of them).
// Directories, links and names that are not UTF-8 are never touched; errors
// are ignored. Returns the number of files deleted.
std::size_t prune_old_log_files(const std::filesystem::path& dir, std::span<const std::string_view> prefixes,
                                std::size_t keep, const std::filesystem::path& current);

inline constexpr std::size_t kSdkLogFilesKept = 7;
inline constexpr std::size_t kLogBufferBytes = 64 * 1024;

// An append-only writer on a file descriptor with a 64 KiB buffer. It does not
// own the descriptor unless told so.
class BufferedFdWriter {
 public:
  BufferedFdWriter() = default;
  BufferedFdWriter(int fd, bool owned) : fd_(fd), owned_(owned) { buf_.reserve(kLogBufferBytes); }
  ~BufferedFdWriter();
  BufferedFdWriter(BufferedFdWriter&& o) noexcept;
  BufferedFdWriter& operator=(BufferedFdWriter&& o) noexcept;
  BufferedFdWriter(const BufferedFdWriter&) = delete;
  BufferedFdWriter& operator=(const BufferedFdWriter&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // 0 on success, else the errno of the failed write.
  int write(std::string_view bytes);
  int flush();
  // Writes the buffer out on a best-effort basis and closes (when owned).
  void close();

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::string buf_;
};

class LogSink {
 public:
  using Clock = std::chrono::steady_clock;

  // notice_fd receives the failure notices (standard error in the library).
  explicit LogSink(std::filesystem::path dir, int notice_fd = 2);

  // True when the file of `date` is open and ready. Closes the file of an
  // earlier date first.
  bool open_destination(const LocalDate& date);
  // True when the bytes went into the file's buffer (and, after a new open,
  // were flushed and old files pruned).
  bool write_bytes(const LocalDate& date, std::string_view bytes);
  bool flush_file();
  bool retry_due() const;
  void report_failure(std::string_view verb, const std::string& error);

  const std::filesystem::path& directory() const { return dir_; }
  std::optional<LocalDate> date() const { return date_; }
  bool has_file() const { return file_.is_open(); }
  bool failure_run() const { return retry_at_.has_value(); }
  // The current dated file, or the directory when no date is known yet.
  std::filesystem::path current_path() const;

  // Tests replace the clock that times the 1 s retry.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  std::filesystem::path dir_;
  int notice_fd_;
  BufferedFdWriter file_;
  std::optional<Clock::time_point> retry_at_;
  std::optional<LocalDate> date_;
  std::function<Clock::time_point()> now_;
};

}  // namespace tovi_sdk::log
