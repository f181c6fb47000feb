#pragma once
// Child processes: started with posix_spawn (no shell, the arguments as a list), standard streams
// inherited, discarded or piped (the parent's ends as Asio stream descriptors), an asynchronous wait
// with or without a time limit, and a kill on drop. A child is always reaped, whichever way its
// handle goes, so none is ever left behind as a zombie.
//
//   ProcessCommand cmd;  // program, args, in/out/err, kill_on_drop
//   auto child = Child::spawn(executor, cmd);
//   auto text = co_await read_to_end(*child->stdout_pipe());
//   auto status = co_await child->wait_for(std::chrono::seconds(10));

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "pellix/platform/io_error.h"

namespace pellix::platform {

enum class Stdio { Inherit, Null, Pipe };

struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // what follows the program on the command line, byte for byte
  Stdio in = Stdio::Inherit;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
  bool kill_on_drop = false;
  // Descriptors the child gets as 3, 4, ... in this order, for files it must read that the host holds
  // open rather than names; nothing else of ours reaches it.
  std::vector<int> descriptors = {};
  // Windows process-creation flags (such as "no console window"); nothing on this system needs them.
  std::uint32_t creation_flags = 0;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;
  std::optional<int> signal;

  bool success() const { return !signal && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: 1"; a code with its top bit set in lower-case hexadecimal ("exit code: 0xc0000005");
// "signal: 9" for a child that a signal ended.
std::string describe_exit(const ExitStatus& status);

using Pipe = asio::posix::stream_descriptor;

class Child {
public:
  // Starts the program; the error is the system's when it cannot be started (missing, not executable).
  static std::expected<Child, IoError> spawn(const asio::any_io_executor& executor, const ProcessCommand& command);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child first when killing on drop is on and it still runs; reaps it in every case.
  ~Child();

  int id() const;

  // The parent's ends of the piped streams; empty for streams that are not pipes or were taken.
  std::optional<Pipe>& stdin_pipe();
  std::optional<Pipe>& stdout_pipe();
  std::optional<Pipe>& stderr_pipe();

  // Waits for the child's end (reaping it). Once it has ended, every later wait gives the same status.
  asio::awaitable<std::expected<ExitStatus, IoError>> wait();
  // As wait, but none when `limit` passes first; the child then goes on running.
  asio::awaitable<std::expected<std::optional<ExitStatus>, IoError>> wait_for(std::chrono::nanoseconds limit);
  // The status when the child has ended, without waiting.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();
  // Sends the kill signal; nothing when the child has already been reaped.
  std::expected<void, IoError> kill();

private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Starts the program as Child::spawn does (its standard streams inherited or discarded, no other
// descriptor of ours, default signal handling) and lets it go: it is neither waited for nor reaped
// here, for a program that goes on after the host has ended. Its process id; pipes are refused.
std::expected<int, IoError> spawn_detached(const ProcessCommand& command);

// Reads a pipe until its end. A read error ends it with that error.
asio::awaitable<std::expected<std::string, IoError>> read_to_end(Pipe& pipe);

}  // namespace pellix::platform
