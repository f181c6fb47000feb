/*
 * Starts this test binary again as a host and measures it through /proc. The constructor gives the
 * child two pipes: the port number comes back on one, and the other stays open until the
 * destructor closes it. The destructor then waits for the child to end and kills it if it takes
 * too long. Picture work counts travel through a separate file that is replaced whole.
 */
#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace pellix::host::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t open_files(const std::string& process) {
  std::size_t n = 0;
  std::error_code ec;
  // Errors end the loop instead of throwing, so a process that is gone counts as 0. For "self" the
  // count includes the descriptor this walk has open.
  for (fs::directory_iterator it("/proc/" + process + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

void write_picture_work(const fs::path& file, const std::string& text) {
  fs::path written = file;
  written += ".new";
  std::ofstream(written, std::ios::trunc) << text;
  std::error_code ec;
  fs::rename(written, file, ec);
}

std::optional<PictureWork> read_picture_work(const fs::path& file) {
  std::ifstream in(file);
  PictureWork work;
  // "2 5 1" reads as 2 in use, 5 waiting and 1 sharing; a missing file or fewer than three numbers
  // give none.
  if (!(in >> work.in_use >> work.waiting >> work.sharing)) return std::nullopt;
  return work;
}

HostProcess::HostProcess(const fs::path& vault, std::uint32_t conversions, std::optional<std::chrono::seconds> stall,
                         const std::vector<std::string>& environment) {
  int port_pipe[2];
  int hold_pipe[2];
  if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(hold_pipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates lose O_CLOEXEC, so the child keeps the pipes only as descriptors 0 and 3.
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
  if (conversions > 0) env_text.push_back("PELLIX_HOST_CHILD_CONVERTS=" + std::to_string(conversions));
  if (stall) env_text.push_back("PELLIX_HOST_CHILD_STALL=" + std::to_string(stall->count()));
  env_text.insert(env_text.end(), environment.begin(), environment.end());
  // The pointers are taken once env_text is complete, as its growth would move the strings.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  int spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, env.data());
  // The parent's copies of the child's ends are closed next; with the port pipe's writing end
  // still open here, a child that died early would not show as end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(port_pipe[1]);
  ::close(hold_pipe[0]);
  hold_ = hold_pipe[1];
  if (spawned != 0) throw std::runtime_error("could not start the host's process");
  // The wait is up to 120 seconds for each byte, and a newline, a timeout or a closed pipe ends
  // it.
  std::string text;
  pollfd ready{port_pipe[0], POLLIN, 0};
  char c;
  while (::poll(&ready, 1, 120'000) == 1 && ::read(port_pipe[0], &c, 1) == 1 && c != '\n') text.push_back(c);
  ::close(port_pipe[0]);
  if (text.empty()) throw std::runtime_error("the host's process did not tell its port");
  port = static_cast<std::uint16_t>(std::stoi(text));
}

HostProcess::~HostProcess() {
  ::close(hold_);
  // 3000 tries 10 ms apart give the child about 30 seconds; after the kill, a blocking wait reaps
  // it.
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::size_t HostProcess::open_sockets() const {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code unreadable;
    // A socket's link reads like "socket:[1234]" and adds 1; a descriptor closed meanwhile gives
    // an empty path and adds 0.
    n += std::filesystem::read_symlink(it->path(), unreadable).native().starts_with("socket:");
  }
  return n;
}

std::size_t HostProcess::resident_bytes() const {
  // The kernel gives the figure in kB: "VmRSS: 2048 kB" becomes 2097152 bytes. Without such a line
  // the answer is 0.
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace pellix::host::testing
