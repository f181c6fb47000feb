// Fatal failures of a real process: what reaches the log, and how the process ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string panic_read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ERROR entries of a log, each with its continuation lines, from the target on.
std::vector<std::string> error_entries(const std::string& log) {
  static const std::regex start(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) )");
  std::vector<std::string> entries;
  bool in_error = false;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, start)) {
      in_error = m[1] == "ERROR";
      if (in_error) entries.push_back(line.substr(m.length()));
    } else if (in_error) {
      entries.back() += "\n" + line;
    }
  }
  return entries;
}

// Runs the probe; its exit status, or 128 plus the signal that ended it.
int run_probe(const std::string& mode, const std::filesystem::path& log) {
  std::string program = PELLIX_PANIC_PROBE;
  std::string log_text = log.string();
  char* argv[] = {program.data(), const_cast<char*>(mode.c_str()), log_text.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PanicHook, EachFatalFailureIsLoggedOnceAndEndsWhatItShould) {
  struct Case {
    std::string mode;
    int status;
    std::vector<std::string> entries;  // sorted
  } cases[] = {
      // An exception no one catches on the main thread: one entry, and 101 rather than abort's 134.
      {"throw", 101, {"pellix_host_lib: panic: panicked at std::terminate:\nthe disk is on fire"}},
      // A fatal signal: the one line its handler writes, then the signal's own end.
      {"abort", 128 + SIGABRT, {"pellix_host_lib: panic: panicked at signal 6:\nfatal signal SIGABRT"}},
      // Failed tasks end alone; the process goes on.
      {"task",
       0,
       {"pellix_host_lib: panic: panicked at task:\na handler fell over",
        "pellix_host_lib: panic: panicked at task:\na task fell over"}},
  };
  for (const auto& c : cases) {
    char folder[] = "/tmp/pellix-panic-XXXXXX";
    std::filesystem::path dir = mkdtemp(folder);
    auto log = dir / "host.log";
    EXPECT_EQ(run_probe(c.mode, log), c.status) << c.mode;
    auto text = panic_read_text(log);
    auto entries = error_entries(text);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, c.entries) << c.mode << "\n" << text;
    EXPECT_TRUE(text.ends_with("\n")) << c.mode;
    EXPECT_EQ(text.find("still running") != std::string::npos, c.status == 0) << c.mode << "\n" << text;
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
