/*
 * Sends log records from many spdlog loggers, one per target, through one shared file sink.
 * Installing opens the file, keeps the sink, filter and descriptor in a record guarded by a mutex,
 * and registers the loggers; a later lookup builds further ones from that record. Each logger
 * drops what its level excludes, then the sink checks the filter again, escapes the message, adds
 * the UTC time and writes the line. Install before fetching loggers: a silent one made earlier
 * stays silent.
 */
#include "pellix/shell/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pellix/platform/files.h"

namespace pellix::shell {

namespace {

// Targets of the other modules, registered so that spdlog::get finds them.
constexpr std::array known_targets = {
    "pellix_host::server",        "pellix_host::convert",       "pellix_host::media::index",
    "pellix_host::media::art",    "pellix_host::media::thumbs", "pellix_host::media::progress",
    "pellix_host::media::scan",   "pellix_host::watch",         "pellix_host::update",
    "pellix_host::net",
};

// Takes these six names in any ASCII case. "warning" is not among them, so as a bare word `parse`
// reads it as a target.
std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

// A space inside a name fails here, so "my app=info" makes `parse` reject the whole text.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Five characters each, so that the targets line up. Critical records are written as ERROR.
std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

// Per thread, because the sink runs on the thread that logs: a panic entry leaves the other
// threads' lines fully escaped.
thread_local bool in_panic_entry = false;

// "64 MiB", "12 KiB", "1000 bytes"
std::string size_text(std::uint64_t bytes) {
  // Only exact multiples move to a larger unit: 1572864 gives "1536 KiB", while 1536 stays "1536
  // bytes".
  if (bytes != 0 && bytes % (std::uint64_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes != 0 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// O_APPEND matters after the sink cuts the file to nothing: the next write lands at the new end,
// not at the old offset behind a gap.
int open_fresh(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
}

// Writes each formatted line with one write call under the lock; nothing is buffered.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(int fd, std::filesystem::path path, LogFilter filter, std::uint64_t cap)
      : fd_(fd), path_(std::move(path)), filter_(std::move(filter)), cap_(cap) {}

  // Stays the same number for the sink's life (a move aside at the cap puts the new file under it),
  // so the fatal-signal path may keep it.
  int descriptor() const { return fd_; }

 protected:
  // The base class holds its mutex during this call, so the byte count and the change of file need
  // no lock of their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // Loggers made elsewhere from our sinks may pass anything; the target filter decides here too.
    if (!filter_.allows(target, msg.level)) return;
    auto message = escape_controls(std::string_view(msg.payload.data(), msg.payload.size()), in_panic_entry ? 1 : 0);
    std::string line = format_log_line(msg.time, msg.level, target, message);
    line.push_back('\n');
    // With a cap of 100 and 80 written, a line of 20 still fits and one of 21 starts a new file.
    // An empty file takes even a line longer than the cap, since starting afresh would gain
    // nothing.
    if (written_ > 0 && written_ + line.size() > cap_) start_afresh(msg.time);
    put(line);
  }
  void flush_() override {}

 private:
  void put(std::string_view text) {
    // Counted as sent: a short write still took room.
    written_ += text.size();
    (void)platform::write_all(fd_, text);
  }

  // The earlier lines go to "<name>.1" whole, by a rename: nothing is copied while every thread waits
  // for the lock, and a reader that holds the old file open keeps reading it.
  void start_afresh(std::chrono::system_clock::time_point time) {
    auto aside = path_;
    aside += ".1";
    std::string said;
    // The rename also replaces an older ".1" file. errno has to be read right after it, before
    // another call can change it.
    bool moved = ::rename(path_.c_str(), aside.c_str()) == 0;
    // Someone else deleted the file: its lines are gone already, and a new one is due.
    bool gone = !moved && errno == ENOENT;
    int fresh = moved || gone ? open_fresh(path_) : -1;
    // dup3 swaps the new file in under the old number in one step, so whoever kept that number
    // goes on writing to the current log. The close-on-exec flag is given again because a
    // duplicate does not inherit it.
    if (fresh >= 0) {
      ::dup3(fresh, fd_, O_CLOEXEC);
      ::close(fresh);
      said = moved ? fmt::format("{} reached {}; the lines before this one are in {}", path_.filename().string(),
                                 size_text(cap_), aside.filename().string())
                   : fmt::format("{} reached {}; the lines before this one were dropped", path_.filename().string(),
                                 size_text(cap_));
    } else {
      // No second file to be had (no descriptors left, the folder gone): keep to the cap in this one.
      if (moved) ::rename(aside.c_str(), path_.c_str());
      (void)::ftruncate(fd_, 0);
      said = fmt::format("{} reached {}; the lines before this one were dropped", path_.filename().string(),
                         size_text(cap_));
    }
    // Reset first, so the notice counts toward the new file. It goes straight to `put`, past the
    // filter and the cap check, and so cannot start another change of file.
    written_ = 0;
    put(format_log_line(time, spdlog::level::info, shell_target, said) + "\n");
  }

  int fd_;
  std::filesystem::path path_;
  LogFilter filter_;
  std::uint64_t cap_;
  std::uint64_t written_ = 0;
};

struct Installed {
  std::mutex mutex;  // guards sink, filter and fd
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::optional<LogFilter> filter;
  int fd = -1;
};

Installed& installed() {
  // Not destroying it lets threads that still log during exit find a working mutex.
  static Installed* state = new Installed();  // lives as long as the process, never destroyed
  return *state;
}

std::shared_ptr<spdlog::logger> make_logger(std::string_view target, const std::shared_ptr<spdlog::sinks::sink>& sink,
                                            const LogFilter& filter) {
  auto log = std::make_shared<spdlog::logger>(std::string(target), sink);
  // Lets spdlog drop unwanted records before it formats them. The level is fixed here, when the
  // logger is made.
  log->set_level(filter.level_for(target));
  log->flush_on(spdlog::level::trace);
  return log;
}

}  // namespace

// "info, pellix_host::net=trace," gives two directives: info for every target and trace for the
// named one. Empty parts are skipped, but one bad part fails the whole text.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  std::size_t start = 0;
  bool any = false;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first; otherwise it names a target, which is then let
        // through from trace up.
        if (auto level = level_named(part)) {
          filter.directives_.push_back({"", *level});
        } else if (valid_target(part)) {
          filter.directives_.push_back({std::string(part), spdlog::level::trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = part.substr(0, eq);
        auto level = level_named(part.substr(eq + 1));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Text with no directive counts as a failure, so that the caller falls back to the default and
  // does not silence everything.
  if (!any) return std::nullopt;
  return filter;
}

// The match is by plain prefix, with no regard for "::", so "pellix_host" also covers
// "pellix_host_lib". Between directives of equal length the later one wins, and a target that
// matches none is off.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

bool LogFilter::allows(std::string_view target, spdlog::level::level_enum level) const {
  auto most = level_for(target);
  // spdlog's levels rise from trace to off, so a higher number is more severe. Without the first
  // test a record at level off would pass an off filter.
  return most != spdlog::level::off && level >= most;
}

std::string escape_controls(std::string_view message, std::size_t kept_line_breaks) {
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n' && kept_line_breaks > 0) {
      --kept_line_breaks;
      out.push_back('\n');
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xC2 && i + 1 < message.size() && static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, which some terminals take as commands.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(message[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The earlier value is put back at the end, so an inner entry does not switch off an outer one.
PanicEntry::PanicEntry() : before_(in_panic_entry) { in_panic_entry = true; }
PanicEntry::~PanicEntry() { in_panic_entry = before_; }

std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view target, std::string_view message) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  // Division rounds toward zero, so times before 1970 need a step back: -1 microsecond becomes
  // second -1 with fraction 999999, which prints as 23:59:59.999999 on the day before.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  year_month_day day{floor<days>(sys_seconds(std::chrono::seconds(seconds)))};
  auto in_day = seconds - sys_days(day).time_since_epoch().count() * 86400;
  // The time takes 27 characters for a four-digit year. The fatal-signal code cuts its prepared
  // lines at that width and writes the same time format itself, so both must change together.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}", static_cast<int>(day.year()),
                     static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()), in_day / 3600,
                     (in_day / 60) % 60, in_day % 60, fraction, level_text(level), target, message);
}

LogFilter filter_from_environment() {
  if (const char* text = std::getenv(filter_variable.data())) {
    if (auto filter = LogFilter::parse(text)) return *filter;
  }
  // Dereferenced without a check: `default_filter` must stay a text that parses.
  return *LogFilter::parse(default_filter);
}

std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& log_file, const LogFilter& filter,
                                                   std::uint64_t cap) {
  std::error_code error;
  // A bare file name has no folder to create.
  if (log_file.has_parent_path()) {
    std::filesystem::create_directories(log_file.parent_path(), error);
    if (error) return nullptr;
  }
  int fd = open_fresh(log_file);
  if (fd < 0) return nullptr;
  return std::make_shared<LogFileSink>(fd, log_file, filter, cap);
}

bool install_logger(const std::filesystem::path& log_file, const LogFilter& filter, std::uint64_t cap) {
  // The cast holds because `open_log_file` makes no other kind of sink; a null stays null.
  auto sink = std::static_pointer_cast<LogFileSink>(open_log_file(log_file, filter, cap));
  if (!sink) return false;
  int fd = sink->descriptor();
  auto& state = installed();
  {
    // All three change under one lock, so no reader pairs the filter of one install with the file
    // of another.
    std::lock_guard lock(state.mutex);
    state.sink = sink;
    state.filter = filter;
    state.fd = fd;
  }
  spdlog::set_default_logger(make_logger(shell_target, sink, filter));
  for (const char* target : known_targets) {
    // Registering a name that is already taken throws, so a repeated install has to drop the old
    // logger first.
    spdlog::drop(target);
    spdlog::register_logger(make_logger(target, sink, filter));
  }
  return true;
}

// It takes a lock, so it must not be called from a signal handler. The panic hook asks once while
// it is being installed and keeps the answer, which is -1 if no logger was installed by then.
int log_file_for_errors(std::string_view target) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  if (!state.filter || !state.filter->allows(target, spdlog::level::err)) return -1;
  return state.fd;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  if (target == shell_target) return spdlog::default_logger();
  if (auto existing = spdlog::get(std::string(target))) return existing;
  auto& state = installed();
  std::shared_ptr<spdlog::logger> log;
  {
    std::lock_guard lock(state.mutex);
    if (!state.sink) {
      // Not registered, so that a lookup after install finds no silent logger in the way and makes
      // a real one.
      log = std::make_shared<spdlog::logger>(std::string(target));
      log->set_level(spdlog::level::off);
      return log;
    }
    log = make_logger(target, state.sink, *state.filter);
  }
  // Two threads can both miss the lookup above; the one that registers second gets the exception
  // and takes the first one's logger.
  try {
    spdlog::register_logger(log);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by another thread.
    if (auto existing = spdlog::get(std::string(target))) return existing;
  }
  return log;
}

namespace {

// "<whole>.<fraction without trailing zeros><unit>"
std::string with_fraction(std::int64_t whole, std::int64_t fraction, int digits, std::string_view unit) {
  std::string text = fmt::format("{}", whole);
  if (fraction != 0) {
    // The zeros in front carry the value: 1050000 ns is 1 and 50000 in six digits, "050000", which
    // gives "1.05ms" and not "1.5ms".
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    text += "." + frac;
  }
  text += unit;
  return text;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds elapsed) {
  std::int64_t ns = elapsed.count();
  // A negative span is shown as "0ns".
  if (ns < 0) ns = 0;
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
  return fmt::format("{}ns", ns);
}

std::string format_seconds(std::chrono::nanoseconds elapsed) {
  // The unit stays seconds even below one: 250 ms gives "0.25s".
  std::int64_t ns = elapsed.count() < 0 ? 0 : elapsed.count();
  return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
}

}  // namespace pellix::shell
