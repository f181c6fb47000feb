/*
 * Carries out the dashboard's update commands: looking for a release, downloading its installer
 * and starting it. Each command coroutine moves its blocking work to the host's blocking pool and
 * turns the outcome into a command result. The calls share the updater settings and the last
 * verified installer, both behind one mutex. A download fills in the installer that a later
 * install hands on, so the download has to come first in the same process. Once the installer has
 * started, the program ends after a short grace.
 */
#include "pellix/shell/update_commands.h"

#include <mutex>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "pellix/host/server/host.h"
#include "pellix/json/writer.h"
#include "pellix/update/check.h"
#include "pellix/update/download.h"
#include "pellix/update/release.h"

namespace pellix::shell {

namespace {

// Guards settings_ and verified_. It is held only while they are copied, replaced or cleared, so a
// long download keeps no other call waiting.
std::mutex update_mutex;
update::UpdaterSettings settings_;
std::optional<update::VerifiedInstaller> verified_;

// Answers a copy: a check or download goes on with the settings it began with, even if they are
// replaced meanwhile.
update::UpdaterSettings current_settings() {
  std::lock_guard lock(update_mutex);
  return settings_;
}

CommandError from(const update::UpdateError& error) { return CommandError{"error", error.message()}; }

CommandResult as_result(std::expected<std::string, CommandError> answer) {
  if (answer) return std::move(*answer);
  return std::unexpected(CommandFailure(std::move(answer.error())));
}

// Takes the handle by value, since it runs detached and outlasts the command that spawned it.
asio::awaitable<void> quit_after_installer(desktop::AppHandle app) {
  asio::steady_timer timer(co_await asio::this_coro::executor, installer_grace);
  co_await timer.async_wait(asio::use_awaitable);
  app.exit(0);
}

}  // namespace

void set_updater_settings(update::UpdaterSettings settings) {
  std::lock_guard lock(update_mutex);
  settings_ = std::move(settings);
}

std::expected<std::string, CommandError> check_update_answer() {
  auto found = update::check_for_update(update::running_version, current_settings());
  if (!found) return std::unexpected(from(found.error()));
  return update::write_release(*found);
}

std::expected<std::string, CommandError> download_update_answer(const update::Release& release,
                                                                const std::function<void(std::string)>& progress) {
  // 1024 bytes had of 4096 become the payload "[1024,4096]".
  auto report = [&progress](std::uint64_t had, std::uint64_t total) { progress(fmt::format("[{},{}]", had, total)); };
  auto done = update::download_installer(release, report, current_settings());
  if (!done) return std::unexpected(from(done.error()));
  // Read before the move below empties `done`. A failed download has returned by now, so it leaves
  // an earlier installer remembered.
  std::string answer = json::quoted(done->path_text);
  std::lock_guard lock(update_mutex);
  verified_ = std::move(*done);
  return answer;
}

std::expected<void, CommandError> start_downloaded_installer(std::string_view path) {
  std::optional<update::VerifiedInstaller> verified;
  {
    std::lock_guard lock(update_mutex);
    // Copied out so that the lock is free while the installer starts.
    verified = verified_;
  }
  auto started = update::start_installer(verified, path);
  if (!started) return std::unexpected(from(started.error()));
  return {};
}

void forget_downloaded_installer() {
  std::lock_guard lock(update_mutex);
  verified_.reset();
}

asio::awaitable<CommandResult> check_update_command(const CommandContext&) {
  auto check = [] {
    auto answer = check_update_answer();
    // The pool's threads live until the process ends: they keep no TLS state between requests.
    OPENSSL_thread_stop();
    return answer;
  };
  co_return as_result(co_await host::run_blocking(std::move(check)));
}

asio::awaitable<CommandResult> download_update_command(const CommandContext& ctx) {
  auto raw = ctx.raw_arg("release");
  if (!raw) co_return std::unexpected(CommandFailure(raw.error()));
  auto release = update::parse_release(*raw);
  if (!release) {
    co_return std::unexpected(CommandFailure(ArgumentError{
        fmt::format("invalid args `release` for command `download_update`: {}", release.error().message())}));
  }
  // Emitting only posts to the window's loop; a page that is not listening loses nothing.
  auto emit = [app = ctx.app()](std::string payload) { app.emit(std::string(update_progress_event), std::move(payload)); };
  // Owns its release and emitter, as it runs on another thread.
  auto work = [r = std::move(*release), emit] {
    auto answer = download_update_answer(r, emit);
    OPENSSL_thread_stop();
    return answer;
  };
  co_return as_result(co_await host::run_blocking(std::move(work)));
}

asio::awaitable<CommandResult> install_update_command(const CommandContext& ctx) {
  auto path = ctx.string_arg("path");
  if (!path) co_return std::unexpected(CommandFailure(path.error()));
  // Named: the coroutine rule in host/core/src/runtime.h.
  auto start = [p = std::move(*path)] { return start_downloaded_installer(p); };
  auto started = co_await host::run_blocking(std::move(start));
  if (!started) co_return std::unexpected(CommandFailure(std::move(started.error())));
  // Spawned, not awaited, so the answer goes out while the timer runs. A failed start has returned
  // above and leaves the program running.
  asio::co_spawn(co_await asio::this_coro::executor, quit_after_installer(ctx.app()), asio::detached);
  co_return std::string("null");
}

}  // namespace pellix::shell
