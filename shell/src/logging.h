#pragma once
// The process's one logger: plain lines in "host.log", one write per line, filtered by target.
//
// Every module logs through a spdlog logger named by its target ("pellix_host::server", ...):
// `pellix::shell::logger(target)`, or `spdlog::get(target)` for the targets named in
// known_targets. The default logger is the shell's own, `pellix_host_lib`.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::shell {

inline constexpr std::string_view shell_target = "pellix_host_lib";
inline constexpr std::string_view default_filter = "pellix_host=debug,pellix_host_lib=debug";
inline constexpr std::string_view filter_variable = "PELLIX_LOG";

// Comma-separated target=level directives; a target covers every target that begins with it and
// the longest matching target decides. A bare level applies to every target.
class LogFilter {
 public:
  static std::optional<LogFilter> parse(std::string_view text);
  // The most verbose level written for events of this target, or off.
  spdlog::level::level_enum level_for(std::string_view target) const;
  bool allows(std::string_view target, spdlog::level::level_enum level) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
  };
  std::vector<Directive> directives_;
};

// The size at which "host.log" is moved aside to "host.log.1" and begun afresh.
inline constexpr std::uint64_t log_file_cap = std::uint64_t{64} << 20;

// A message as the log file takes it: control characters (C0, DEL and C1) as escapes ("\n", "\r",
// "\t", "\u001b", "\u0000", ...), so that no text from outside can start a line that looks like the
// program's own. `kept_line_breaks` line breaks are left as they are, from the first.
std::string escape_controls(std::string_view message, std::size_t kept_line_breaks = 0);

// While one lives, what the calling thread logs keeps its first line break: the panic hook's entry,
// whose failure message goes on the line after the place.
class PanicEntry {
 public:
  PanicEntry();
  ~PanicEntry();
  PanicEntry(const PanicEntry&) = delete;
  PanicEntry& operator=(const PanicEntry&) = delete;

 private:
  bool before_;
};

// One line of "host.log", without its line feed:
// 2026-10-02T09:15:02.123456Z  INFO pellix_host_lib: message
std::string format_log_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                            std::string_view target, std::string_view message);

// The filter from the environment when it parses, else the default.
LogFilter filter_from_environment();

// The output of the log file: creates (truncates) it and answers the sink that writes the filtered,
// escaped lines, or null when the folder or the file cannot be made. Past `cap` bytes the file is
// moved aside to "<name>.1" (replacing an older one) and begun afresh with a line saying so.
std::shared_ptr<spdlog::sinks::sink> open_log_file(const std::filesystem::path& log_file, const LogFilter& filter,
                                                   std::uint64_t cap = log_file_cap);

// Opens the log file as above, installs the logger and answers true; false when the folder or the
// file cannot be made, and then nothing is installed.
bool install_logger(const std::filesystem::path& log_file, const LogFilter& filter, std::uint64_t cap = log_file_cap);

// The open log file, for the one writer that cannot take the logger's lock (a fatal signal), when the
// filter lets ERROR events of `target` through; -1 otherwise.
int log_file_for_errors(std::string_view target);

// The logger of a target, sharing the installed file; a logger that writes nowhere before install.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Durations as people read them in the log: "1.834ms", "12.5s", "250ns".
std::string format_duration(std::chrono::nanoseconds elapsed);
// Whole seconds with up to nine fraction digits: "7s", "12.5s".
std::string format_seconds(std::chrono::nanoseconds elapsed);

}  // namespace pellix::shell
