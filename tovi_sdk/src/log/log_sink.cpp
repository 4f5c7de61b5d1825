#include "tovi_sdk/log/log_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>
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

namespace {

// The day's files that this process's sinks have open, by identity. Never destroyed: read while
// the process exits.
struct OpenLogFiles {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;
};
OpenLogFiles& open_log_files() {
  static OpenLogFiles& t = *new OpenLogFiles;
  return t;
}

// The day's file held against the other processes that append to it while one write is checked
// against its size and goes out. Unlocked when the file system has no locks or another holder
// keeps it past kSdkLogLockWait.
class DayLock {
 public:
  explicit DayLock(int fd)
      : fd_(fd), locked_(tovi_core::platform::lock_fd(fd, tovi_core::platform::LockKind::Exclusive, kSdkLogLockWait)) {}
  ~DayLock() {
    if (locked_) tovi_core::platform::unlock_fd(fd_);
  }
  DayLock(const DayLock&) = delete;
  DayLock& operator=(const DayLock&) = delete;

 private:
  int fd_;
  bool locked_;
};

// The file's size now; `known` when the system cannot tell.
std::uint64_t size_now(int fd, std::uint64_t known) {
  auto st = tovi_core::platform::file_info(fd);
  return st ? st->size : known;
}

// The time of a line in the line format ("[YYYY-MM-DDTHH:MM:SS ..."), else now.
std::string time_of(std::string_view bytes) {
  if (bytes.size() > 21 && bytes[0] == '[' && bytes[20] == ' ') return std::string(bytes.substr(1, 19));
  return std::string(now_local().view());
}

}  // namespace

bool is_open_log_file(std::uint64_t device, std::uint64_t file_id) {
  auto& t = open_log_files();
  std::lock_guard lk(t.mu);
  return std::find(t.ids.begin(), t.ids.end(), std::make_pair(device, file_id)) != t.ids.end();
}

LogSink::LogSink(fs::path dir, int notice_fd, std::uint64_t day_bytes)
    : dir_(std::move(dir)), notice_fd_(notice_fd), now_([] { return Clock::now(); }), day_bytes_(day_bytes) {}

LogSink::~LogSink() {
  notice_fd_ = -1;  // the owner may have closed it by now
  if (fd_ >= 0) (void)write_out();
  close_file();
}

std::uint64_t LogSink::line_limit() const {
  const std::uint64_t room = std::min(kSdkLogNoteBytes, day_bytes_ / 8);
  return day_bytes_ - room;
}

void LogSink::close_file() {
  buf_.clear();
  pieces_.clear();
  if (fd_ < 0) return;
  {
    auto& t = open_log_files();
    std::lock_guard lk(t.mu);
    auto it = std::find(t.ids.begin(), t.ids.end(), std::make_pair(file_device_, file_id_));
    if (it != t.ids.end()) t.ids.erase(it);
  }
  tovi_core::platform::UniqueFd(fd_).reset();
  fd_ = -1;
}

void LogSink::leave_out(std::string_view bytes, std::uint64_t lines) {
  std::string time = time_of(bytes);
  if (left_.lines == 0) {
    left_.first = time;
    left_.noted_at = now_();
    left_.mark_due = true;
  }
  count_left_out(lines);
  left_.last = std::move(time);
}

void LogSink::count_left_out(std::uint64_t lines) {
  left_.lines = lines > std::numeric_limits<std::uint64_t>::max() - left_.lines ? std::numeric_limits<std::uint64_t>::max()
                                                                               : left_.lines + lines;
}

// Asked for at once, the note also tells the lines that the write it goes out with leaves out.
void LogSink::note_left_out(bool now) {
  if (fd_ < 0) return;
  if (now) {
    left_.note_due = true;
    return;
  }
  if (left_.lines == left_.noted || left_.note_due) return;
  if (left_.noted_at && now_() - *left_.noted_at < kSdkLogNoteInterval) return;
  left_.note_due = true;
}

// Under the day's lock, against the file's size then: the lines taken as far as they fit below
// the line limit, the rest left out; then the notes due, into the room up to the bound.
bool LogSink::write_out(std::string_view verb) {
  if (fd_ < 0) return false;
  if (buf_.empty() && !left_.mark_due && !(left_.note_due && left_.lines != left_.noted)) {
    left_.note_due = false;
    return true;
  }
  int e = 0;
  {
    DayLock lock(fd_);
    std::uint64_t at = size_now(fd_, size_ - buf_.size());
    std::size_t keep = buf_.size();
    if (at + keep > line_limit()) {
      // Others appended since these lines were taken: those that no longer fit are left out.
      // Lines left out at their taking came after them: these only move the first time back.
      const bool later_left_out = left_.lines != 0;
      keep = 0;
      std::size_t i = 0;
      for (; i < pieces_.size() && at + keep + pieces_[i].bytes <= line_limit(); ++i) keep += pieces_[i].bytes;
      for (std::size_t off = keep; i < pieces_.size(); off += pieces_[i].bytes, ++i) {
        const std::string_view piece = std::string_view(buf_).substr(off, pieces_[i].bytes);
        if (!later_left_out) {
          leave_out(piece, pieces_[i].lines);
          continue;
        }
        if (off == keep) left_.first = time_of(piece);
        count_left_out(pieces_[i].lines);
      }
    }
    if (keep > 0) e = write_fully(fd_, buf_.data(), keep);
    // What could not be written is lost either way; a retry would duplicate what did get out.
    buf_.clear();
    pieces_.clear();
    if (e == 0) at += keep;
    // A note goes into the room kept for it, never past the bound.
    const auto note = [&](const std::string& text) {
      if (e != 0 || at + text.size() > day_bytes_) return false;
      e = write_fully(fd_, text.data(), text.size());
      if (e == 0) at += text.size();
      return e == 0;
    };
    if (left_.mark_due) {
      left_.mark_due = false;
      (void)note(fmt::format("[{} WARN  tovi_sdk] SDK log file reached its daily bound of {} bytes: lines of this "
                             "day are left out from here on\n",
                             left_.first, day_bytes_));
    }
    if (left_.note_due) {
      left_.note_due = false;
      if (left_.lines != left_.noted &&
          note(fmt::format("[{} WARN  tovi_sdk] SDK log file daily bound of {} bytes: {} line(s) left out from {} to {}\n",
                           now_local().view(), day_bytes_, left_.lines, left_.first, left_.last))) {
        left_.noted = left_.lines;
        left_.noted_at = now_();
      }
    }
    size_ = at;
  }
  // Closed once the lock is given back.
  if (e != 0) {
    report_failure(verb, IoError::from_errno(e).to_string());
    return false;
  }
  return true;
}

// Taken into the buffer; written out when the buffer is full (a line of 64 KiB or more at once).
bool LogSink::take(std::string_view bytes, std::uint64_t lines) {
  if (!buf_.empty() && buf_.size() + bytes.size() > kLogBufferBytes && !write_out()) return false;
  buf_.append(bytes);
  pieces_.push_back(Piece{bytes.size(), lines});
  size_ += bytes.size();
  if (buf_.size() >= kLogBufferBytes) return write_out();
  return true;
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
  close_file();
}

bool LogSink::flush_file() {
  if (fd_ < 0) return false;
  if (!write_out("flush")) return false;
  retry_at_.reset();
  return true;
}

bool LogSink::open_destination(const LocalDate& date) {
  if (!retry_due()) return false;
  if (!date_ || *date_ != date) {
    if (fd_ >= 0) {
      note_left_out(true);  // the old day's count goes into the old day's file
      (void)flush_file();
      close_file();
    }
    date_ = date;
    left_ = LeftOut{};
  }
  if (!retry_due()) return false;
  if (fd_ >= 0) return true;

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
  fd_ = opened->release();
  file_device_ = st->device;
  file_id_ = st->inode;
  {
    auto& t = open_log_files();
    std::lock_guard lk(t.mu);
    t.ids.emplace_back(file_device_, file_id_);
  }
  size_ = st->size;

  if (retry_at_) {
    // The notice of the resumption goes out at once, as a note does: up to the bound.
    int e = 0;
    {
      DayLock lock(fd_);
      size_ = size_now(fd_, size_);
      if (size_ + kResumed.size() + 25 <= day_bytes_) {
        const LocalStamp now = now_local();
        std::string line;
        line.reserve(kResumed.size() + 25);
        if (ends_mid_line(path)) line += '\n';  // the notice starts a line of its own
        line += '[';
        line += now.view();
        line += ' ';
        line += kResumed;
        e = write_fully(fd_, line.data(), line.size());
        if (e == 0) size_ += line.size();
      }
    }
    if (e != 0) {
      report_failure("write", IoError::from_errno(e).to_string());
      return false;
    }
  }
  return true;
}

bool LogSink::write_bytes(const LocalDate& date, std::string_view bytes, std::uint64_t lines) {
  if (bytes.empty()) return fd_ >= 0;
  const bool date_changed = !date_ || *date_ != date;
  const bool was_open = fd_ >= 0;
  if (!open_destination(date)) return false;
  if (left_.lines != 0 || size_ + bytes.size() > line_limit()) {
    leave_out(bytes, lines);
  } else if (!take(bytes, lines)) {
    return false;
  }
  if (date_changed || !was_open) {
    if (!flush_file()) return false;
    const std::string_view prefixes[] = {"sdk_"};
    (void)prune_old_log_files(dir_, prefixes, kSdkLogFilesKept, sdk_log_file_path(dir_, date));
  }
  return true;
}

}  // namespace tovi_sdk::log
