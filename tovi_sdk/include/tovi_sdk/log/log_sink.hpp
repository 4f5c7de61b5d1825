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
//
// A day's file holds at most kSdkLogDayBytes (32 MiB) of what this library
// writes (for 7 files, 224 MiB): once the file holds all but the last
// kSdkLogNoteBytes of it, each further line of the day is left out and
// counted. The first line left out is marked where it would have stood:
//   [2026-01-05T10:11:12 WARN  tovi_sdk] SDK log file reached its daily bound of 33554432 bytes: lines of this day are left out from here on
// and how many were left out is told in a note that each later note repeats
// with the count so far, at most every 5 minutes while lines are left out,
// and at once on a flush request, at the end of the writer and before the
// day's file is closed for the next:
//   [2026-01-05T10:16:12 WARN  tovi_sdk] SDK log file daily bound of 33554432 bytes: 81234 line(s) left out from 2026-01-05T10:11:12 to 2026-01-05T10:16:11
// Notes go into the room kept at the end and are never written past the bound.
//
// Several processes may append to one day's file: the lines taken are buffered
// (64 KiB) and go out, with the notes due, under a lock of the file (flock;
// LockFileEx on Windows), each checked against the file's size at that moment.
// Lines that no longer fit (others appended meanwhile) are left out then, so
// the bound and the room for the notes hold for all the writers together. A
// file system without locks, or a lock held past kSdkLogLockWait (a writer
// stopped in a debugger), leaves that write unlocked, checked all the same.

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
// The most bytes of one day's SDK log file, and the room at its end kept for
// the notes on lines left out (a bound smaller than 8 times it keeps an
// eighth of itself).
inline constexpr std::uint64_t kSdkLogDayBytes = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kSdkLogNoteBytes = 64 * 1024;
// How often, at most, the count of left-out lines is told while lines go on
// being left out.
inline constexpr std::chrono::seconds kSdkLogNoteInterval{300};
// How long a write waits for another process's hold of the day's file.
inline constexpr std::chrono::milliseconds kSdkLogLockWait{500};

// Whether a log sink of this process has this file open now, by its identity
// (device and file id, as tovi_core::platform::FileInfo tells them), whatever
// name it goes by.
bool is_open_log_file(std::uint64_t device, std::uint64_t file_id);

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

  // notice_fd receives the failure notices (standard error in the library);
  // day_bytes is the bound of a day's file.
  explicit LogSink(std::filesystem::path dir, int notice_fd = 2, std::uint64_t day_bytes = kSdkLogDayBytes);
  // Writes out what is buffered, as a flush does.
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // True when the file of `date` is open and ready. Closes the file of an
  // earlier date first.
  bool open_destination(const LocalDate& date);
  // True when the bytes went into the file's buffer, or were left out at the
  // day's bound and counted as `lines` lines (and, after a new open, the file
  // was flushed and old files pruned).
  bool write_bytes(const LocalDate& date, std::string_view bytes, std::uint64_t lines = 1);
  bool flush_file();
  // Writes the note on the lines left out of the open file when more were left
  // out since the last one, and the interval has passed or `now` is set.
  void note_left_out(bool now);
  bool retry_due() const;
  void report_failure(std::string_view verb, const std::string& error);

  const std::filesystem::path& directory() const { return dir_; }
  std::optional<LocalDate> date() const { return date_; }
  bool has_file() const { return fd_ >= 0; }
  bool failure_run() const { return retry_at_.has_value(); }
  // The current dated file, or the directory when no date is known yet.
  std::filesystem::path current_path() const;
  std::uint64_t day_bytes() const { return day_bytes_; }
  // The lines of the open file's day left out so far.
  std::uint64_t left_out() const { return left_.lines; }

  // Tests replace the clock that times the 1 s retry.
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  std::filesystem::path dir_;
  int notice_fd_;
  int fd_ = -1;  // the open day's file (appending), owned
  std::uint64_t file_device_ = 0, file_id_ = 0;
  // The lines taken and not yet written, each one's length and how many lines it counts as.
  struct Piece {
    std::size_t bytes;
    std::uint64_t lines;
  };
  std::string buf_;
  std::vector<Piece> pieces_;
  std::optional<Clock::time_point> retry_at_;
  std::optional<LocalDate> date_;
  std::function<Clock::time_point()> now_;

  // The day's bound: the lines left out of the open file, and the notes on them due.
  struct LeftOut {
    std::uint64_t lines = 0;
    std::uint64_t noted = 0;  // the count the last note told
    std::string first, last;  // the times of the first and the last line left out
    std::optional<Clock::time_point> noted_at;
    bool mark_due = false;  // the mark where the first line left out would have stood
    bool note_due = false;  // the note with the count so far
  };
  std::uint64_t day_bytes_;
  // The file's size as last seen, with what the buffer holds.
  std::uint64_t size_ = 0;
  LeftOut left_;
  std::uint64_t line_limit() const;
  void leave_out(std::string_view bytes, std::uint64_t lines);
  void count_left_out(std::uint64_t lines);
  bool take(std::string_view bytes, std::uint64_t lines);
  bool write_out(std::string_view verb = "write");
  void close_file();
};

}  // namespace tovi_sdk::log
