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
#include <string>
#include <thread>

#include "pellix/testing/files.h"

namespace fs = std::filesystem;
using namespace pellix::platform;
using pellix::testing::TempDir;
using namespace std::chrono_literals;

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

  EXPECT_TRUE(ask_running_copy_to_show(folder));
  EXPECT_TRUE(ask_running_copy_to_show(folder));
  EXPECT_EQ((*first)->wait_for_request(), LaterStart::Show);
  EXPECT_EQ((*first)->wait_for_request(), LaterStart::Show);

  // A holder that has gone leaves its socket behind; the next one takes over both.
  first->reset();
  auto next = InstanceLock::take(folder);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->has_value());
  EXPECT_TRUE(ask_running_copy_to_show(folder));
  EXPECT_EQ((*next)->wait_for_request(), LaterStart::Show);
}

TEST(InstanceLock, ALaterStartAsksToQuitOrToShowAndSilenceIsShow) {
  TempDir t;
  fs::path folder = t.path / "Pellix";
  auto lock = InstanceLock::take(folder);
  ASSERT_TRUE(lock && lock->has_value());
  // Asked in one order, heard in the same, each on its own word.
  EXPECT_TRUE(ask_running_copy_to_quit(folder));
  EXPECT_TRUE(ask_running_copy_to_show(folder));
  EXPECT_TRUE(ask_running_copy_to_quit(folder));
  EXPECT_EQ((*lock)->wait_for_request(), LaterStart::Quit);
  EXPECT_EQ((*lock)->wait_for_request(), LaterStart::Show);
  EXPECT_EQ((*lock)->wait_for_request(), LaterStart::Quit);

  // A start that connects and keeps silent, without closing, does not hold up the one behind it.
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (folder / "host.sock").string();
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(ask_running_copy_to_quit(folder));
  EXPECT_EQ((*lock)->wait_for_request(), LaterStart::Show);
  EXPECT_EQ((*lock)->wait_for_request(), LaterStart::Quit);
  ::close(silent);
}

TEST(InstanceLock, AskingToQuitWithNobodyThereFails) {
  TempDir t;
  fs::path folder = t.path / "Pellix";
  {
    auto lock = InstanceLock::take(folder);
    ASSERT_TRUE(lock && lock->has_value());
  }
  EXPECT_FALSE(ask_running_copy_to_quit(folder));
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
  EXPECT_FALSE(ask_running_copy_to_show(folder));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

TEST(InstanceLock, AFolderThatCannotBeMadeIsAnError) {
  TempDir t;
  pellix::testing::write_file(t.path / "file", "x");
  auto lock = InstanceLock::take(t.path / "file" / "Pellix");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().is(std::errc::not_a_directory)) << lock.error().message();
}
