#include "convert_support.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pellix::host::testing {

namespace fs = std::filesystem;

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
  script.close();
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::vector<std::vector<std::string>> FakeFfmpeg::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::size_t at = 0;
    for (auto sep = line.find('\x1f'); sep != std::string::npos; sep = line.find('\x1f', at)) {
      args.push_back(line.substr(at, sep - at));
      at = sep + 1;
    }
    out.push_back(std::move(args));
  }
  return out;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* was = std::getenv(name)) before_ = was;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (before_) {
    ::setenv(name_.c_str(), before_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::chrono::steady_clock::time_point BatchClock::now() {
  std::lock_guard lock(mutex_);
  auto index = reading_++;
  at_ += index < steps_.size() ? steps_[index] : std::chrono::seconds(10);
  return at_;
}

std::chrono::nanoseconds elapsed_for_speed(double speed) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(12.0 / speed * 1e9));
}

namespace {

std::string run_capture(const std::string& command) {
  std::array<char, 4096> buffer;
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("could not run " + command);
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  int rc = ::pclose(pipe);
  if (rc != 0) throw std::runtime_error("failed (" + std::to_string(rc) + "): " + command + "\n" + out);
  return out;
}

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

void make_video(const fs::path& out, const std::string& size, double seconds, const std::vector<std::string>& extra) {
  std::ostringstream cmd;
  cmd << "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=" << size << ":rate=10"
      << " -f lavfi -i sine=frequency=440:sample_rate=8000 -t " << seconds << " -c:v libx264 -preset ultrafast"
      << " -c:a aac -b:a 16k";
  for (const auto& e : extra) cmd << " " << quoted(e);
  cmd << " " << quoted(out.string()) << " 2>&1";
  run_capture(cmd.str());
}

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

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace pellix::host::testing
