#include "pellix/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

extern char** environ;

namespace pellix::platform {

std::string describe_exit(const ExitStatus& status) {
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  auto bits = static_cast<std::uint32_t>(status.code);
  if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
  return fmt::format("exit code: {}", status.code);
}

namespace {

// A descriptor closed when it goes out of scope unless it was released.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

ExitStatus status_of(int raw) {
  ExitStatus s;
  if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  } else {
    s.code = WEXITSTATUS(raw);
  }
  return s;
}

// Reaps a child that is left running, off every caller's thread.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

}  // namespace

struct Child::State {
  explicit State(const asio::any_io_executor& ex) : executor(ex) {}
  asio::any_io_executor executor;
  pid_t pid = -1;
  bool kill_on_drop = false;
  std::optional<ExitStatus> ended;  // set once reaped
  std::optional<asio::posix::stream_descriptor> exit_signal;  // the process descriptor, readable at its end
  std::optional<Pipe> in, out, err;
};

namespace {

// Starts the program with the stream actions already in `sa`, and what every child gets: nothing
// else of ours, and default signal handling.
std::expected<pid_t, IoError> start_process(const ProcessCommand& command, SpawnActions& sa) {
  // The handed descriptors are first copied above the numbers they are to take, so that putting one
  // in its place never overwrites another still to be placed (and the copy's close-on-exec goes).
  const int first_free = 3 + static_cast<int>(command.descriptors.size());
  std::vector<Fd> handed;
  handed.reserve(command.descriptors.size());
  for (std::size_t i = 0; i < command.descriptors.size(); ++i) {
    int copy = ::fcntl(command.descriptors[i], F_DUPFD_CLOEXEC, first_free);
    if (copy < 0) return std::unexpected(IoError::last());
    handed.emplace_back(copy);
    posix_spawn_file_actions_adddup2(&sa.actions, copy, 3 + static_cast<int>(i));
  }
  // Nothing else of ours reaches the child: descriptors opened without close-on-exec (sockets among
  // them) would otherwise keep connections open for as long as the child runs.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, first_free);

  // The child starts with default signal handling and no blocked signals, whatever the host ignores
  // (a broken pipe must end ffmpeg, not be ignored by it).
  sigset_t defaults;
  sigfillset(&defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attributes, &defaults);
  posix_spawnattr_setsigmask(&sa.attributes, &none);
  posix_spawnattr_setflags(&sa.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = command.program.string();
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> args = command.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attributes, argv.data(), environ);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  return pid;
}

void add_null_stream(SpawnActions& sa, int stream) {
  posix_spawn_file_actions_addopen(&sa.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
}

}  // namespace

std::expected<Child, IoError> Child::spawn(const asio::any_io_executor& executor, const ProcessCommand& command) {
  SpawnActions sa;
  // The child's standard streams, and the parent's ends kept for the pipes.
  std::array<Fd, 3> parent_ends;
  std::array<Fd, 3> child_ends;
  const std::array<Stdio, 3> modes{command.in, command.out, command.err};
  for (int stream = 0; stream < 3; ++stream) {
    auto i = static_cast<std::size_t>(stream);
    switch (modes[i]) {
      case Stdio::Inherit: break;
      case Stdio::Null:
        add_null_stream(sa, stream);
        break;
      case Stdio::Pipe: {
        int fds[2];
        // Close-on-exec on both ends: no other child started meanwhile inherits them.
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
        Fd read_end(fds[0]), write_end(fds[1]);
        if (stream == 0) {
          parent_ends[i] = std::move(write_end);
          child_ends[i] = std::move(read_end);
        } else {
          parent_ends[i] = std::move(read_end);
          child_ends[i] = std::move(write_end);
        }
        posix_spawn_file_actions_adddup2(&sa.actions, child_ends[i].get(), stream);
        break;
      }
    }
  }

  auto started = start_process(command, sa);
  if (!started) return std::unexpected(started.error());
  pid_t pid = *started;

  auto state = std::make_unique<State>(executor);
  state->pid = pid;
  state->kill_on_drop = command.kill_on_drop;
  Child child(std::move(state));  // from here on the child is reaped whatever happens

  for (auto& end : child_ends) end.reset();
  auto wrap = [&](Fd& fd, std::optional<Pipe>& into) -> std::expected<void, IoError> {
    if (fd.get() < 0) return {};
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(IoError::last());
    into.emplace(executor, fd.release());
    return {};
  };
  if (auto w = wrap(parent_ends[0], child.state_->in); !w) return std::unexpected(w.error());
  if (auto w = wrap(parent_ends[1], child.state_->out); !w) return std::unexpected(w.error());
  if (auto w = wrap(parent_ends[2], child.state_->err); !w) return std::unexpected(w.error());

  // A process descriptor turns the child's end into a readable event; without one (an old kernel),
  // wait() looks now and then.
  long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) child.state_->exit_signal.emplace(executor, static_cast<int>(pidfd));
  return child;
}

std::expected<int, IoError> spawn_detached(const ProcessCommand& command) {
  if (command.in == Stdio::Pipe || command.out == Stdio::Pipe || command.err == Stdio::Pipe)
    return std::unexpected(IoError::from_errno(EINVAL));
  SpawnActions sa;
  const std::array<Stdio, 3> modes{command.in, command.out, command.err};
  for (int stream = 0; stream < 3; ++stream)
    if (modes[static_cast<std::size_t>(stream)] == Stdio::Null) add_null_stream(sa, stream);
  return start_process(command, sa);
}

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_ || state_->ended) return;
  auto pid = state_->pid;
  int raw = 0;
  if (state_->kill_on_drop) {
    ::kill(pid, SIGKILL);
    // A killed child ends at once; reaping it here leaves nothing behind.
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  if (::waitpid(pid, &raw, WNOHANG) == 0) reap_later(pid);
}

int Child::id() const { return state_ ? state_->pid : -1; }
std::optional<Pipe>& Child::stdin_pipe() { return state_->in; }
std::optional<Pipe>& Child::stdout_pipe() { return state_->out; }
std::optional<Pipe>& Child::stderr_pipe() { return state_->err; }

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (state_->ended) return state_->ended;
  int raw = 0;
  for (;;) {
    pid_t got = ::waitpid(state_->pid, &raw, WNOHANG);
    if (got == state_->pid) {
      state_->ended = status_of(raw);
      state_->exit_signal.reset();
      return state_->ended;
    }
    if (got == 0) return std::optional<ExitStatus>{};
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

asio::awaitable<std::expected<ExitStatus, IoError>> Child::wait() {
  for (;;) {
    auto now = try_wait();
    if (!now) co_return std::unexpected(now.error());
    if (*now) co_return **now;
    std::error_code ec;
    if (state_->exit_signal) {
      co_await state_->exit_signal->async_wait(asio::posix::descriptor_base::wait_read,
                                               asio::redirect_error(asio::use_awaitable, ec));
    } else {
      asio::steady_timer timer(state_->executor, std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::operation_aborted) co_return std::unexpected(IoError(ec));
    if (ec) co_return std::unexpected(IoError(ec));
  }
}

namespace {

asio::awaitable<std::expected<std::optional<ExitStatus>, IoError>> race_end(Child& child, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::optional<ExitStatus>{};
  auto& ended = std::get<0>(raced);
  if (!ended) co_return std::unexpected(ended.error());
  co_return std::optional<ExitStatus>(*ended);
}

}  // namespace

asio::awaitable<std::expected<std::optional<ExitStatus>, IoError>> Child::wait_for(std::chrono::nanoseconds limit) {
  auto now = try_wait();
  if (!now || *now) co_return now;
  // The two sides of a race must not run at once: they share a strand of their own.
  co_return co_await asio::co_spawn(asio::make_strand(state_->executor), race_end(*this, limit), asio::use_awaitable);
}

std::expected<void, IoError> Child::kill() {
  if (state_->ended) return {};
  if (::kill(state_->pid, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(IoError::last());
  return {};
}

asio::awaitable<std::expected<std::string, IoError>> read_to_end(Pipe& pipe) {
  std::string text;
  std::array<char, 8192> block;
  for (;;) {
    std::error_code ec;
    auto n = co_await pipe.async_read_some(asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
    text.append(block.data(), n);
    if (ec == asio::error::eof) co_return text;
    if (ec) co_return std::unexpected(IoError(ec));
  }
}

}  // namespace pellix::platform
