#include "tovi_sdk/log/log_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "tovi_core/platform/files.hpp"
#include "tovi_core/platform/home.hpp"
#include "tovi_core/platform/io_error.hpp"
#include "tovi_core/platform/regular_file.hpp"
#include "tovi_core/text.hpp"

namespace tovi_sdk::log {

namespace fs = std::filesystem;
using tovi_core::platform::IoError;

namespace {

// Writes everything, retrying short writes and interruptions; 0 or errno.
int write_fully(int fd, const char* p, std::size_t n) {
  auto r = tovi_core::platform::write_all(fd, std::string_view(p, n));
  if (r) return 0;
  return r.error().code != 0 ? r.error().code : EIO;
}

void write_notice(int fd, std::string_view text) {
  if (fd >= 0) (void)write_fully(fd, text.data(), text.size());
}

constexpr std::string_view kNotRegular = "SDK log destination must be a regular file";
constexpr std::string_view kResumed =
    "WARN  tovi_sdk] SDK file logging resumed after an interruption. Some messages may have been lost.\n";

// True when the file's last byte is not a line end: a write cut off part-way left a torn line.
bool ends_mid_line(const fs::path& path) {
  auto fd = tovi_core::platform::open_regular_read(path);
  if (!fd) return false;
  auto last = tovi_core::platform::last_byte(fd->get());
  return last && *last && **last != '\n';
}

struct DatedPrefix {
  std::string_view prefix;
  std::string_view suffix;
};
constexpr DatedPrefix kDatedPrefixes[] = {
    {"sdk_", ".log"}, {"studio_", ".log"}, {"cli_", ".jsonl"}, {"device_", ".bin"}, {"device_text_", ".bin"},
};

}  // namespace

fs::path sdk_log_dir() {
  if (auto home = tovi_core::platform::home_dir()) return *home / ".tovi" / "logs";
  return fs::path(".") / ".tovi" / "logs";
}

fs::path sdk_log_file_path(const fs::path& dir, const LocalDate& date) {
  return dir / fmt::format("sdk_{}.log", format_date(date));  // narrow-path-ok: digits
}

std::optional<LocalDate> log_file_date(std::string_view name, std::string_view prefix) {
  for (const auto& p : kDatedPrefixes) {
    if (p.prefix != prefix) continue;
    if (name.size() != prefix.size() + 10 + p.suffix.size()) return std::nullopt;
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    if (name.substr(prefix.size() + 10) != p.suffix) return std::nullopt;
    return parse_date(name.substr(prefix.size(), 10));
  }
  return std::nullopt;
}

std::size_t prune_old_log_files(const fs::path& dir, std::span<const std::string_view> prefixes, std::size_t keep,
                                const fs::path& current) {
  struct Dated {
    fs::path path;
    LocalDate date;
  };
  std::vector<std::vector<Dated>> groups(prefixes.size());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto st = it->symlink_status(ec);
    if (ec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    const std::string name = it->path().filename().string();
    if (!tovi_core::text::is_utf8(name)) continue;
    for (std::size_t g = 0; g < prefixes.size(); ++g) {
      if (auto d = log_file_date(name, prefixes[g])) groups[g].push_back({it->path(), *d});
    }
  }
  std::size_t deleted = 0;
  for (auto& group : groups) {
    std::stable_sort(group.begin(), group.end(), [](const Dated& a, const Dated& b) { return a.date > b.date; });
    std::size_t allowed = keep;
    auto cur = std::find_if(group.begin(), group.end(), [&](const Dated& d) { return d.path == current; });
    if (cur != group.end()) {
      group.erase(cur);
      allowed = keep > 0 ? keep - 1 : 0;
    }
    for (std::size_t i = allowed; i < group.size(); ++i) {
      std::error_code rm;
      if (fs::remove(group[i].path, rm) && !rm) ++deleted;
    }
  }
  return deleted;
}

// ---- BufferedFdWriter ----

BufferedFdWriter::~BufferedFdWriter() { close(); }

BufferedFdWriter::BufferedFdWriter(BufferedFdWriter&& o) noexcept
    : fd_(o.fd_), owned_(o.owned_), buf_(std::move(o.buf_)) {
  o.fd_ = -1;
  o.owned_ = false;
  o.buf_.clear();
}

BufferedFdWriter& BufferedFdWriter::operator=(BufferedFdWriter&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    owned_ = o.owned_;
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
    o.owned_ = false;
    o.buf_.clear();
  }
  return *this;
}

int BufferedFdWriter::write(std::string_view bytes) {
  if (fd_ < 0) return EBADF;
  if (buf_.size() + bytes.size() > kLogBufferBytes) {
    if (int e = flush()) return e;
  }
  if (bytes.size() >= kLogBufferBytes) return write_fully(fd_, bytes.data(), bytes.size());
  buf_.append(bytes);
  return 0;
}

int BufferedFdWriter::flush() {
  if (fd_ < 0) return EBADF;
  if (buf_.empty()) return 0;
  const int e = write_fully(fd_, buf_.data(), buf_.size());
  // What could not be written is lost either way; a retry would duplicate
  // what did get out.
  buf_.clear();
  return e;
}

void BufferedFdWriter::close() {
  if (fd_ < 0) return;
  (void)flush();
  if (owned_) tovi_core::platform::UniqueFd(fd_).reset();
  fd_ = -1;
  owned_ = false;
  buf_.clear();
}

// ---- LogSink ----

LogSink::LogSink(fs::path dir, int notice_fd, std::uint64_t day_bytes)
    : dir_(std::move(dir)), notice_fd_(notice_fd), now_([] { return Clock::now(); }), day_bytes_(day_bytes) {}

std::uint64_t LogSink::line_limit() const {
  const std::uint64_t room = std::min(kSdkLogNoteBytes, day_bytes_ / 8);
  return day_bytes_ - room;
}

// A note goes into the room kept for it, never past the bound.
bool LogSink::write_note(std::string_view note) {
  if (!file_.is_open() || size_ + note.size() > day_bytes_) return false;
  if (int e = file_.write(note)) {
    report_failure("write", IoError::from_errno(e).to_string());
    return false;
  }
  size_ += note.size();
  return true;
}

void LogSink::leave_out(std::string_view bytes, std::uint64_t lines) {
  // A line's own time where it has the line format, else now.
  std::string time;
  if (bytes.size() > 21 && bytes[0] == '[' && bytes[20] == ' ') {
    time.assign(bytes.substr(1, 19));
  } else {
    time.assign(now_local().view());
  }
  if (left_.lines == 0) {
    left_.first = time;
    left_.noted_at = now_();
    (void)write_note(fmt::format(
        "[{} WARN  tovi_sdk] SDK log file reached its daily bound of {} bytes: lines of this day are left out from here on\n",
        time, day_bytes_));
  }
  left_.lines = lines > std::numeric_limits<std::uint64_t>::max() - left_.lines ? std::numeric_limits<std::uint64_t>::max()
                                                                               : left_.lines + lines;
  left_.last = std::move(time);
}

void LogSink::note_left_out(bool now) {
  if (left_.lines == left_.noted || !file_.is_open()) return;
  const auto t = now_();
  if (!now && left_.noted_at && t - *left_.noted_at < kSdkLogNoteInterval) return;
  const std::string note = fmt::format(
      "[{} WARN  tovi_sdk] SDK log file daily bound of {} bytes: {} line(s) left out from {} to {}\n",
      now_local().view(), day_bytes_, left_.lines, left_.first, left_.last);
  if (write_note(note)) {
    left_.noted = left_.lines;
    left_.noted_at = t;
  }
}

fs::path LogSink::current_path() const { return date_ ? sdk_log_file_path(dir_, *date_) : dir_; }

bool LogSink::retry_due() const { return !retry_at_ || now_() >= *retry_at_; }

void LogSink::report_failure(std::string_view verb, const std::string& error) {
  const bool first = !retry_at_.has_value();
  retry_at_ = now_() + std::chrono::seconds(1);
  if (first) {
    write_notice(notice_fd_, fmt::format("Failed to {} SDK log file {}: {}. Retrying after 1 second.\n", verb,
                                         current_path().string(), error));
  }
  file_.close();
}

bool LogSink::flush_file() {
  if (!file_.is_open()) return false;
  if (int e = file_.flush()) {
    report_failure("flush", IoError::from_errno(e).to_string());
    return false;
  }
  retry_at_.reset();
  // What other processes appended counts as well.
  if (auto st = tovi_core::platform::file_info(file_.fd())) size_ = std::max(size_, st->size);
  return true;
}

bool LogSink::open_destination(const LocalDate& date) {
  if (!retry_due()) return false;
  if (!date_ || *date_ != date) {
    if (file_.is_open()) {
      note_left_out(true);  // the old day's count goes into the old day's file
      (void)flush_file();
      file_.close();
    }
    date_ = date;
    left_ = LeftOut{};
  }
  if (!retry_due()) return false;
  if (file_.is_open()) return true;

  const fs::path path = sdk_log_file_path(dir_, date);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) {
    report_failure("open", IoError::from_error_code(ec).to_string());
    return false;
  }
  // O_NOFOLLOW: a link is refused rather than followed; O_NONBLOCK: a FIFO
  // planted at the path cannot stall the writer.
  namespace platform = tovi_core::platform;
  auto opened = platform::open_file(
      path, platform::kWrite | platform::kAppend | platform::kCreate | platform::kNoFollow | platform::kNonBlocking, 0644);
  if (!opened) {
    const int e = opened.error().code;
    if (e == ELOOP || e == EISDIR) {
      report_failure("open", std::string(kNotRegular));
    } else {
      report_failure("open", opened.error().to_string());
    }
    return false;
  }
  auto st = platform::file_info(opened->get());
  if (!st || !st->is_regular()) {
    opened->reset();
    report_failure("open", std::string(kNotRegular));
    return false;
  }
  platform::set_blocking(opened->get());
  size_ = st->size;

  BufferedFdWriter w(opened->release(), true);
  if (retry_at_ && size_ + kResumed.size() + 25 <= day_bytes_) {
    const LocalStamp now = now_local();
    std::string line;
    line.reserve(kResumed.size() + 25);
    if (ends_mid_line(path)) line += '\n';  // the notice starts a line of its own
    line += '[';
    line += now.view();
    line += ' ';
    line += kResumed;
    if (int e = w.write(line)) {
      file_ = std::move(w);
      report_failure("write", IoError::from_errno(e).to_string());
      return false;
    }
    size_ += line.size();
  }
  file_ = std::move(w);
  return true;
}

bool LogSink::write_bytes(const LocalDate& date, std::string_view bytes, std::uint64_t lines) {
  if (bytes.empty()) return file_.is_open();
  const bool date_changed = !date_ || *date_ != date;
  const bool was_open = file_.is_open();
  if (!open_destination(date)) return false;
  if (left_.lines != 0 || size_ + bytes.size() > line_limit()) {
    leave_out(bytes, lines);
  } else if (int e = file_.write(bytes)) {
    report_failure("write", IoError::from_errno(e).to_string());
    return false;
  } else {
    size_ += bytes.size();
  }
  if (date_changed || !was_open) {
    if (!flush_file()) return false;
    const std::string_view prefixes[] = {"sdk_"};
    (void)prune_old_log_files(dir_, prefixes, kSdkLogFilesKept, sdk_log_file_path(dir_, date));
  }
  return true;
}

}  // namespace tovi_sdk::log
