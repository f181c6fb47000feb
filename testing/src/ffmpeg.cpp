#include "pellix/testing/ffmpeg.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace pellix::testing {

namespace fs = std::filesystem;

// The body runs after the logging, so a run is recorded even if the body fails or exits early.
FakeFfmpeg::FakeFfmpeg(const fs::path& folder, const std::string& body)
    : program(folder / "ffmpeg"), log(folder / "ffmpeg-calls.log") {
  fs::create_directories(folder);
  std::ofstream script(program, std::ios::binary);
  // Arguments end with U+001F, runs with a newline: arguments may hold spaces. Each run's line is
  // written at once, so runs at the same time do not mix their lines.
  script << "#!/bin/sh\n"
         << "log='" << log.string() << "'\n"
         << "sep=$(printf '\\037'); line=''; for a in \"$@\"; do line=\"$line$a$sep\"; done\n"
         << "printf '%s\\n' \"$line\" >> \"$log\"\n"
         << body << "\n";
  // Closing flushes the script and releases it; Linux refuses to execute a file still open for
  // writing.
  script.close();
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// With no log yet, the stream fails to open and the result is empty, meaning no runs.
std::vector<std::vector<std::string>> FakeFfmpeg::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::size_t at = 0;
    // Each separator ends an argument: "-i", U+001F, "a b", U+001F gives {"-i", "a b"}. A run
    // without arguments gives an empty list.
    for (auto sep = line.find('\x1f'); sep != std::string::npos; sep = line.find('\x1f', at)) {
      args.push_back(line.substr(at, sep - at));
      at = sep + 1;
    }
    out.push_back(std::move(args));
  }
  return out;
}

// The arguments reach the shell as they are, so the caller does any quoting.
bool ffmpeg(std::string_view arguments) {
  const auto command = fmt::format("ffmpeg -nostdin -hide_banner -loglevel error -y {} >/dev/null 2>&1", arguments);
  return std::system(command.c_str()) == 0;
}

namespace {

std::string run_capture(const std::string& command) {
  std::array<char, 4096> buffer;
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("could not run " + command);
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // This is a wait status, not an exit code: a command that exits with 1 shows as 256.
  int rc = ::pclose(pipe);
  if (rc != 0) throw std::runtime_error("failed (" + std::to_string(rc) + "): " + command + "\n" + out);
  return out;
}

// A single quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

}  // namespace

// Both generated sources are endless, so -t sets the length: 2 seconds at rate 10 give 20 frames.
// The extra options come after the defaults and before the output file, so they apply to the
// output and can override the defaults.
void make_video(const fs::path& out, const std::string& size, double seconds, const std::vector<std::string>& extra) {
  std::ostringstream cmd;
  cmd << "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=" << size << ":rate=10"
      << " -f lavfi -i sine=frequency=440:sample_rate=8000 -t " << seconds << " -c:v libx264 -preset ultrafast"
      << " -c:a aac -b:a 16k";
  for (const auto& e : extra) cmd << " " << quoted(e);
  cmd << " " << quoted(out.string()) << " 2>&1";
  run_capture(cmd.str());
}

// The format name may itself hold commas, as in "mov,mp4,m4a,3gp,3g2,mj2"; the width is what
// follows the last one.
std::string probe_format_and_width(const fs::path& file) {
  auto format = run_capture("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 " +
                            quoted(file.string()));
  auto width = run_capture("ffprobe -v error -select_streams v:0 -show_entries stream=width -of default=nw=1:nk=1 " +
                           quoted(file.string()));
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };
  return trim(format) + "," + trim(width);
}

}  // namespace pellix::testing
