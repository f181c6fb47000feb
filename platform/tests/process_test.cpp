/*
 * Starts real Unix programs and checks how child processes are spawned, piped, waited for, killed
 * and reaped. A test builds a ProcessCommand, spawns it on the executor of its own io_context, and
 * drives the child's coroutines through run(), which blocks until they finish. What the child saw
 * comes back over a pipe, and probing its process id shows whether it has been reaped. Several
 * tests look into /proc, so they need Linux.
 */
#include "pellix/platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

using namespace pellix::platform;
using namespace std::chrono_literals;

namespace {

// Runs one task to its end on a context of its own and gives its result.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> task) {
  auto done = asio::co_spawn(ctx, std::move(task), asio::use_future);
  // A context that ran out of work stays stopped, so without this a second run() on the same
  // context would return at once and done.get() would block for good.
  ctx.restart();
  ctx.run();
  return done.get();
}

ProcessCommand command(std::filesystem::path program, std::vector<std::string> args, Stdio out = Stdio::Inherit) {
  ProcessCommand c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.out = out;
  return c;
}

ProcessCommand shell(std::string script) { return command("/bin/sh", {"-c", std::move(script)}); }

ExitStatus exited(int code) { return ExitStatus{code, std::nullopt}; }

// Whether the process id still names a process (a zombie counts).
bool exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Needs a child spawned with its stdout piped. The pipe is drained before the wait, since a child
// that fills it would block on writing and never end. A failed wait becomes code -1000, which no
// Unix exit code (0 to 255) can match.
asio::awaitable<std::pair<std::string, ExitStatus>> output_and_status(Child& child) {
  auto text = co_await read_to_end(*child.stdout_pipe());
  auto status = co_await child.wait();
  co_return std::pair{text.value_or("<read failed>"), status.value_or(exited(-1000))};
}

}  // namespace

TEST(Process, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  asio::io_context ctx;
  // printf reuses its format for each argument left over, so the five arguments give five
  // bracketed lines. A shell would have expanded $HOME, and a dropped empty argument would lose
  // the last "[]".
  auto cmd = command("/usr/bin/printf", {"[%s]\n", "two words", "$HOME", "a;b", "'q'", ""}, Stdio::Pipe);
  auto child = Child::spawn(ctx.get_executor(), cmd);
  ASSERT_TRUE(child) << child.error().message();
  auto [text, status] = run(ctx, output_and_status(*child));
  EXPECT_EQ(text, "[two words]\n[$HOME]\n[a;b]\n['q']\n[]\n");
  EXPECT_TRUE(status.success());
}

TEST(Process, AProgramThatIsMissingOrNotExecutableDoesNotStart) {
  asio::io_context ctx;
  auto missing = Child::spawn(ctx.get_executor(), command("/nonexistent/ffmpeg", {}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
  // A directory exists but cannot be executed. Only a non-empty message is required here, not a
  // particular error code.
  auto folder = Child::spawn(ctx.get_executor(), command("/tmp", {}));
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().message().empty());
}

TEST(Process, ExitCodesAndSignalsAreTold) {
  asio::io_context ctx;
  auto child = Child::spawn(ctx.get_executor(), shell("exit 3"));
  ASSERT_TRUE(child);
  auto status = run(ctx, child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, exited(3));
  // A second wait gives the same status.
  EXPECT_EQ(run(ctx, child->wait()).value(), exited(3));

  struct Case {
    ExitStatus status;
    const char* text;
  };
  // The cast makes 0xC0000005 the negative int -1073741819, which has to read as hex while small
  // codes stay decimal. In the last case the signal wins over the code of 0.
  for (auto c : {Case{exited(0), "exit code: 0"}, Case{exited(1), "exit code: 1"},
                 Case{exited(static_cast<int>(0xC0000005u)), "exit code: 0xc0000005"},
                 Case{ExitStatus{0, 9}, "signal: 9"}}) {
    EXPECT_EQ(describe_exit(c.status), c.text);
  }
}

TEST(Process, StreamsArePipedDiscardedOrInherited) {
  asio::io_context ctx;
  ProcessCommand cmd = shell("cat; echo oops >&2; echo out-is-nowhere");
  cmd.in = Stdio::Pipe;
  cmd.out = Stdio::Null;
  cmd.err = Stdio::Pipe;
  auto child = Child::spawn(ctx.get_executor(), cmd);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->stdout_pipe());
  // The child is passed by reference and must outlive the coroutine, which holds because run()
  // finishes it first. The input string lives in the coroutine's frame, so its buffer stays valid
  // while the write is suspended.
  auto task = [](Child& c) -> asio::awaitable<std::string> {
    std::string input = "to cat\n";
    co_await asio::async_write(*c.stdin_pipe(), asio::buffer(input), asio::use_awaitable);
    c.stdin_pipe().reset();  // cat ends at the end of its input
    // The shell writes "oops" and closes stderr only after cat has ended, so reading before stdin
    // is closed would wait forever.
    auto err = co_await read_to_end(*c.stderr_pipe());
    co_await c.wait();
    co_return err.value_or("<failed>");
  };
  EXPECT_EQ(run(ctx, task(*child)), "oops\n");
}

TEST(Process, TheChildGetsDefaultSignalHandlingWhateverTheHostIgnores) {
  // An ignored signal stays ignored across exec, so the child would inherit this setting unless
  // the spawn resets it. The host's own handling is put back right after the spawn.
  auto before = ::signal(SIGPIPE, SIG_IGN);
  asio::io_context ctx;
  auto cmd = command("/bin/grep", {"^SigIgn", "/proc/self/status"}, Stdio::Pipe);
  auto child = Child::spawn(ctx.get_executor(), cmd);
  ::signal(SIGPIPE, before);
  ASSERT_TRUE(child);
  auto [text, status] = run(ctx, output_and_status(*child));
  ASSERT_TRUE(status.success());
  // The line holds a hex mask after the colon, in which signal n is bit n-1. SIGPIPE is 13 on
  // Linux, so an ignored one would show as 0x1000.
  auto mask = std::stoull(text.substr(text.find(':') + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << text;
}

TEST(Process, AWaitWithALimitGivesUpAndTheChildCanThenBeKilled) {
  asio::io_context ctx;
  auto child = Child::spawn(ctx.get_executor(), command("/bin/sleep", {"30"}));
  ASSERT_TRUE(child);
  // The outer result tells whether waiting failed; the inner one is empty when the limit passed
  // with the child still running.
  auto waited = run(ctx, child->wait_for(50ms));
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
  EXPECT_TRUE(exists(child->id()));
  ASSERT_TRUE(child->kill());
  auto status = run(ctx, child->wait_for(30s));
  ASSERT_TRUE(status && *status);
  // The signal tells the kill apart from sleep ending by itself, which would give an exit code.
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_FALSE(exists(child->id()));
  EXPECT_TRUE(child->kill());  // reaped: nothing to do
}

TEST(Process, AWaitWithALimitSeesAnEndThatComesFirst) {
  asio::io_context ctx;
  auto child = Child::spawn(ctx.get_executor(), shell("exit 7"));
  ASSERT_TRUE(child);
  auto waited = run(ctx, child->wait_for(30s));
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->code, 7);
}

TEST(Process, DroppingAChildWithKillingOnKillsAndReapsIt) {
  asio::io_context ctx;
  auto cmd = command("/bin/sleep", {"30"}, Stdio::Pipe);
  cmd.kill_on_drop = true;
  int pid = -1;
  {
    auto child = Child::spawn(ctx.get_executor(), cmd);
    ASSERT_TRUE(child);
    // Copied out because the child object is gone after the block. The check that follows has no
    // delay, so the destructor must have killed and reaped before it returned.
    pid = child->id();
    EXPECT_TRUE(exists(pid));
  }
  EXPECT_FALSE(exists(pid));  // neither running nor a zombie
}

TEST(Process, DroppingAChildWithKillingOffLetsItRunAndStillReapsIt) {
  asio::io_context ctx;
  // The process id in the name keeps test runs going on at the same time apart, and clearing the
  // folder first removes a mark left by an earlier process with the same id.
  auto dir = std::filesystem::temp_directory_path() / ("pellix-process-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto mark = dir / "ran";
  int pid = -1;
  {
    // The short sleep keeps the child running when its object is dropped. The mark is made only
    // afterwards, so finding it proves the child was not killed.
    auto child = Child::spawn(ctx.get_executor(), shell("sleep 0.2; touch '" + mark.string() + "'"));
    ASSERT_TRUE(child);
    pid = child->id();
  }
  // It ends by itself and is reaped; give it a generous while.
  for (int i = 0; i < 500 && exists(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(exists(pid));
  EXPECT_TRUE(std::filesystem::exists(mark));
  std::filesystem::remove_all(dir);
}

TEST(Process, AMovedChildIsReapedOnce) {
  asio::io_context ctx;
  auto cmd = command("/bin/sleep", {"30"});
  cmd.kill_on_drop = true;
  auto first = Child::spawn(ctx.get_executor(), cmd);
  auto second = Child::spawn(ctx.get_executor(), cmd);
  ASSERT_TRUE(first && second);
  // Both ids are read before the move, which replaces the one that first reports.
  int a = first->id(), b = second->id();
  *first = std::move(*second);  // drops the first child
  EXPECT_FALSE(exists(a));
  EXPECT_EQ(first->id(), b);
  // Storing an error destroys the child held in first. The moved-from second is still alive here,
  // so b must end through first alone.
  first = std::unexpected(IoError{});
  EXPECT_FALSE(exists(b));
}

TEST(Process, TheChildKeepsOnlyItsStandardStreams) {
  asio::io_context ctx;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec, as sockets are made
  // With descriptors 5 and 6 the loop would test /proc/self/fd/5 and /proc/self/fd/6, printing
  // "open" for one that leaked. The closing "done" shows that the script ran to its end.
  auto probe = "for fd in " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
               "; do test -e /proc/self/fd/$fd && echo open; done; echo done";
  auto child = Child::spawn(ctx.get_executor(), command("/bin/sh", {"-c", probe}, Stdio::Pipe));
  ASSERT_TRUE(child);
  auto [text, status] = run(ctx, output_and_status(*child));
  EXPECT_EQ(text, "done\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// Files handed over as descriptors are the child's 3, 4, ... whatever numbers they have here, and they
// are all it gets: a name swapped meanwhile changes nothing it reads, and it can seek in them.
TEST(Process, HandedDescriptorsAreTheChildsThreeAndFourAndNothingElse) {
  asio::io_context ctx;
  char first_name[] = "/tmp/pellix-handed-XXXXXX";
  char second_name[] = "/tmp/pellix-handed-XXXXXX";
  int first = ::mkstemp(first_name);
  int second = ::mkstemp(second_name);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Writing leaves the file offset at the end. The script opens the files again through
  // /proc/self/fd, which on Linux starts at offset 0 and works even though the names are unlinked.
  ASSERT_EQ(::write(first, "first file", 10), 10);
  ASSERT_EQ(::write(second, "second", 6), 6);
  ::unlink(first_name);
  ::unlink(second_name);
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);
  // In the reverse order of their numbers: placing one must not overwrite the other.
  auto cmd = command("/bin/sh",
                     {"-c", "tail -c 4 /proc/self/fd/3; echo; cat /proc/self/fd/4; echo; test -e /proc/self/fd/5 && echo more; "
                            "echo done"},
                     Stdio::Pipe);
  // Position decides the number: second becomes 3 and first becomes 4.
  cmd.descriptors = {second, first};
  auto child = Child::spawn(ctx.get_executor(), cmd);
  ASSERT_TRUE(child) << child.error().message();
  auto [text, status] = run(ctx, output_and_status(*child));
  // The last four bytes of "second" are "cond", then comes the whole of the first file. A "more"
  // line would mean that descriptor 5 was open too.
  EXPECT_EQ(text, "cond\nfirst file\ndone\n");
  EXPECT_EQ(status, exited(0));
  for (int fd : {first, second, stray[0], stray[1]}) ::close(fd);
}
