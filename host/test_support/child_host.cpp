/*
 * Starts this test binary again as a server process and ties the two together with two pipes. The
 * child writes its port as a line of text to descriptor 3, while its standard input is a pipe
 * whose write end stays here in hold_. The constructor returns only once the port is read; stop()
 * closes hold_ and reaps the child, killing it after about 30 seconds.
 */
#include "child_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace pellix::host::testing {

namespace fs = std::filesystem;

ChildProcessHost::ChildProcessHost(const fs::path& vault, std::optional<std::chrono::seconds> stall,
                                   const std::vector<std::string>& environment) {
  int port_pipe[2];
  int hold_pipe[2];
  // O_CLOEXEC keeps these descriptors out of the child, which gets only the copies on 0 and 3.
  // With the write end of the hold pipe inherited, it would never see end of file.
  if (::pipe2(port_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
  if (::pipe2(hold_pipe, O_CLOEXEC) != 0) {
    ::close(port_pipe[0]);
    ::close(port_pipe[1]);
    throw std::runtime_error("no pipes");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, hold_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, port_pipe[1], 3);
  std::string self = fs::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=HostProcess.ServesAsTheChildOfAnotherTest";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_text;
  // Freed memory goes back at once, so what the host holds is what it keeps.
  bool asan_told = false;
  for (char** e = environ; *e; ++e) {
    env_text.emplace_back(*e);
    if (env_text.back().starts_with("ASAN_OPTIONS=")) {
      env_text.back() += ":quarantine_size_mb=0";
      asan_told = true;
    }
  }
  if (!asan_told) env_text.push_back("ASAN_OPTIONS=quarantine_size_mb=0");
  env_text.push_back("PELLIX_HOST_CHILD_VAULT=" + vault.string());
  if (stall) env_text.push_back("PELLIX_HOST_CHILD_STALL=" + std::to_string(stall->count()));
  env_text.insert(env_text.end(), environment.begin(), environment.end());
  std::vector<char*> env;
  // The pointers are taken once env_text has stopped growing; a later reallocation would leave
  // them dangling.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  int spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(port_pipe[1]);
  ::close(hold_pipe[0]);
  hold_ = hold_pipe[1];
  if (spawned != 0) {
    ::close(port_pipe[0]);
    ::close(hold_);
    throw std::runtime_error("could not start the host's process");
  }
  std::string text;
  // The parent's copy of the write end is closed by now, so a child that dies early gives end of
  // file here instead of a 120-second wait.
  pollfd ready{port_pipe[0], POLLIN, 0};
  char c;
  while (::poll(&ready, 1, 120'000) == 1 && ::read(port_pipe[0], &c, 1) == 1 && c != '\n') text.push_back(c);
  ::close(port_pipe[0]);
  if (text.empty()) {
    // The destructor does not run when the constructor throws, so the child must be ended here.
    stop();
    throw std::runtime_error("the host's process did not tell its port");
  }
  port = static_cast<std::uint16_t>(std::stoi(text));
}

ChildProcessHost::~ChildProcessHost() { stop(); }

// The child ends once its end of the pipe closes.
void ChildProcessHost::stop() {
  if (hold_ >= 0) ::close(std::exchange(hold_, -1));
  if (pid_ < 0) return;
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::size_t ChildProcessHost::resident_bytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  // The line counts in kB and stoull stops at the unit: "VmRSS: 2048 kB" gives 2,097,152 bytes.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace pellix::host::testing
