#include "pellix/platform/single_instance.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pellix/testing/files.h"

namespace fs = std::filesystem;
using namespace pellix::platform;
using pellix::testing::TempDir;
using namespace std::chrono_literals;

namespace {

// Asks from a thread of its own while the holder hears the request and, when told to, answers it.
Asked ask_and_serve(InstanceLock& holder, std::function<Asked()> ask, LaterStart expected, bool answer = true) {
  auto asking = std::async(std::launch::async, std::move(ask));
  auto request = holder.wait_for_request();
  EXPECT_TRUE(request);
  if (!request) return asking.get();
  EXPECT_EQ(request->asked(), expected);
  if (answer) request->answer();
  request.reset();
  return asking.get();
}

// A process of its own that takes the folder's lock and answers a quit by ending, or not.
struct Holder {
  pid_t pid = -1;
  Holder(const fs::path& folder, bool ends_when_asked) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      auto lock = InstanceLock::take(folder);
      char c = lock && lock->has_value() ? 'y' : 'n';
      (void)::write(ready[1], &c, 1);
      if (c != 'y') ::_exit(1);
      while (auto request = (*lock)->wait_for_request()) {
        if (request->asked() == LaterStart::Quit && ends_when_asked) ::_exit(0);
        request->answer();
      }
      for (;;) ::pause();
    }
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Holder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

TEST(InstanceLock, OneHolderPerFolderAndLaterStartsReachIt) {
  TempDir t;
  // Deeper than a socket address can name, so the socket is reached through the folder itself.
  fs::path folder = t.path / std::string(60, 'a') / std::string(60, 'b') / "Pellix";
  auto first = InstanceLock::take(folder);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->has_value());
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto second = InstanceLock::take(folder);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->has_value());
  auto elsewhere = InstanceLock::take(t.path / "other");
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->has_value());

  auto show = [&] { return ask_running_copy_to_show(folder); };
  EXPECT_EQ(ask_and_serve(**first, show, LaterStart::Show), Asked::Done);
  EXPECT_EQ(ask_and_serve(**first, show, LaterStart::Show), Asked::Done);

  // A holder that has gone leaves its socket behind; the next one takes over both.
  first->reset();
  auto next = InstanceLock::take(folder);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(ask_and_serve(**next, show, LaterStart::Show), Asked::Done);
}

TEST(InstanceLock, ALaterStartAsksToQuitOrToShowAndSilenceIsShow) {
  TempDir t;
  fs::path folder = t.path / "Pellix";
  auto lock = InstanceLock::take(folder);
  ASSERT_TRUE(lock && lock->has_value());
  // Asked in one order, heard in the same, each on its own word. The asks wait for nothing, so they
  // find the copy (this process) has done nothing yet.
  EXPECT_EQ(ask_running_copy_to_quit(folder, 0ms), Asked::NoAnswer);
  EXPECT_EQ(ask_running_copy_to_show(folder, 0ms), Asked::NoAnswer);
  EXPECT_EQ(ask_running_copy_to_quit(folder, 0ms), Asked::NoAnswer);
  auto asked = [&] {
    auto request = (*lock)->wait_for_request();
    return request ? std::optional(request->asked()) : std::nullopt;
  };
  EXPECT_EQ(asked(), LaterStart::Quit);
  EXPECT_EQ(asked(), LaterStart::Show);
  EXPECT_EQ(asked(), LaterStart::Quit);

  // A start that connects and keeps silent, without closing, does not hold up the one behind it.
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / "host.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(ask_running_copy_to_quit(folder, 0ms), Asked::NoAnswer);
  EXPECT_EQ(asked(), LaterStart::Show);
  EXPECT_EQ(asked(), LaterStart::Quit);
  ::close(silent);
}

TEST(InstanceLock, AskingToQuitWithNobodyThereFails) {
  TempDir t;
  fs::path folder = t.path / "Pellix";
  {
    auto lock = InstanceLock::take(folder);
    ASSERT_TRUE(lock && lock->has_value());
  }
  EXPECT_EQ(ask_running_copy_to_quit(folder), Asked::NoCopy);
}

TEST(InstanceLock, TheLockGoesWithAProcessKilledAndAskingNobodyFailsSoon) {
  TempDir t;
  fs::path folder = t.path / "Pellix";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    auto lock = InstanceLock::take(folder);
    char c = lock && lock->has_value() ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto held = InstanceLock::take(folder);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->has_value());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  auto after = InstanceLock::take(folder);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
  after->reset();
  // The socket is still there, with nobody listening on it.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ask_running_copy_to_show(folder), Asked::NoCopy);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(InstanceLock, AShowIsDoneOnlyWhenTheCopySaysSo) {
  TempDir t;
  fs::path folder = t.path / "Pellix";
  auto lock = InstanceLock::take(folder);
  ASSERT_TRUE(lock && lock->has_value());
  auto show = [&] { return ask_running_copy_to_show(folder, 2s); };
  EXPECT_EQ(ask_and_serve(**lock, show, LaterStart::Show, true), Asked::Done);
  // A request dropped unanswered (the window could not be reached) is no success.
  EXPECT_EQ(ask_and_serve(**lock, show, LaterStart::Show, false), Asked::NoAnswer);
  // A copy that never takes the request up.
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ask_running_copy_to_show(folder, 300ms), Asked::NoAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(InstanceLock, AQuitIsDoneOnlyOnceTheCopyHasEnded) {
  TempDir t;
  struct Case {
    bool ends;
    Asked told;
  };
  for (const Case& c : {Case{true, Asked::Done}, Case{false, Asked::NoAnswer}}) {
    SCOPED_TRACE(c.ends);
    fs::path folder = t.path / (c.ends ? "ends" : "stays");
    Holder holder(folder, c.ends);
    EXPECT_EQ(running_copy_process(folder), holder.pid);
    EXPECT_EQ(ask_running_copy_to_quit(folder, c.ends ? 60s : 500ms), c.told);
    // The one that stays still answers a show.
    if (!c.ends) {
      EXPECT_EQ(ask_running_copy_to_show(folder, 60s), Asked::Done);
    }
  }
  EXPECT_EQ(running_copy_process(t.path / "ends"), std::nullopt);
}

TEST(InstanceLock, ACopyThatTakesNoStartsDoesNotHoldALaterOne) {
  TempDir t;
  fs::path folder = t.path / "Pellix";
  auto lock = InstanceLock::take(folder);
  ASSERT_TRUE(lock && lock->has_value());
  // Starts nobody takes up fill the copy's queue, past which a connect would wait for room.
  std::vector<int> waiting;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / "host.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    waiting.push_back(fd);
  }
  ASSERT_LT(waiting.size(), 64u) << "the queue never filled";
  // Asked from a thread that may never come back, so the test can tell it.
  for (auto ask : {+[](const fs::path& f) { return ask_running_copy_to_show(f, 300ms); },
                   +[](const fs::path& f) { return ask_running_copy_to_quit(f, 300ms); }}) {
    auto told = std::make_shared<std::promise<Asked>>();
    auto result = told->get_future();
    std::thread([told, ask, folder] { told->set_value(ask(folder)); }).detach();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the later start is held";
    EXPECT_EQ(result.get(), Asked::NoAnswer);
  }
  for (int fd : waiting) ::close(fd);
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsAnError) {
  TempDir t;
  pellix::testing::write_file(t.path / "file", "x");
  auto lock = InstanceLock::take(t.path / "file" / "Pellix");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is(std::errc::not_a_directory)) << lock.error().message();
}
