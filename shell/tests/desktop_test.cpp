// The shell on a real window and main loop: tray, close behaviour, watchdog.
#include <gtest/gtest.h>

#include <algorithm>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pellix/shell/app_config.h"
#include "pellix/host/core/runtime.h"
#include "pellix/shell/app_state.h"
#include "pellix/shell/commands.h"
#include "pellix/shell/setup.h"
#include "pellix/shell/tray.h"
#include "pellix/shell/watchdog.h"
#include "test_settings.h"

namespace pellix::shell {
namespace {

// Log lines of the default logger, captured for one test. The lines live as long as the sink: host
// loggers made during the test keep it, and their tasks may outlive the test.
class CapturedLog {
 public:
  CapturedLog() {
    previous_ = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_);
    sink->set_pattern("%l %v");
    keep_alive_ = std::make_shared<Kept>(Kept{stream_, sink});
    auto log = std::make_shared<spdlog::logger>(library_name, sink);
    log->set_level(spdlog::level::trace);
    spdlog::set_default_logger(log);
  }
  ~CapturedLog() {
    // Later lookups by the name must not find this capture.
    spdlog::drop(library_name);
    spdlog::set_default_logger(previous_);
    kept().push_back(keep_alive_);
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(stream_->str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static constexpr const char* library_name = "pellix_host_lib";
  struct Kept {
    std::shared_ptr<std::ostringstream> stream;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
  };
  // The sink writes into the stream by reference: both stay until the process ends.
  static std::vector<std::shared_ptr<Kept>>& kept() {
    static auto* all = new std::vector<std::shared_ptr<Kept>>;
    return *all;
  }
  std::shared_ptr<std::ostringstream> stream_ = std::make_shared<std::ostringstream>();
  std::shared_ptr<Kept> keep_alive_;
  std::shared_ptr<spdlog::logger> previous_;
};

// The program's own lines: sharing runs beside the setup and logs when it has bound its port.
std::vector<std::string> without_sharing(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("info serving on "); });
  return lines;
}

struct TempConfig {
  std::string dir;
  TempConfig() {
    char name[] = "/tmp/pellix-shell-XXXXXX";
    dir = mkdtemp(name);
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    unsetenv("APPDATA");
    write_settings_on_any_port(dir);
  }
  ~TempConfig() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

std::string read_settings(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ShellDesktop, TrayOpensTheWindowOnLeftReleaseAndQuitEndsWithZero) {
  TempConfig config;
  CapturedLog log;
  desktop::Builder builder;
  builder.setup(setup).on_window_event(hide_on_close);
  std::vector<std::string> seen;
  builder.on_ready([&](desktop::App& app) {
    desktop::Window* window = app.window(main_window);
    ASSERT_NE(window, nullptr);
    auto handle = app.handle();
    seen.push_back(window->is_visible() ? "shown" : "hidden");
    // No panel shows a tray icon here, so closing minimises rather than hides: sharing goes on.
    window->close();
    handle.post([&seen, window, app]() mutable {
      seen.push_back(window->is_visible() ? "shown" : "hidden");
      window->hide();
      using E = desktop::TrayEvent;
      app.deliver_tray_event(tray_id, E{E::Kind::Click, desktop::MouseButton::Left, desktop::ButtonState::Down});
      app.deliver_tray_event(tray_id, E{E::Kind::Click, desktop::MouseButton::Right, desktop::ButtonState::Up});
      app.deliver_tray_event(tray_id, E{E::Kind::DoubleClick, desktop::MouseButton::Left, desktop::ButtonState::Down});
      seen.push_back(window->is_visible() ? "shown" : "hidden");
      app.deliver_tray_event(tray_id, E{E::Kind::Click, desktop::MouseButton::Left, desktop::ButtonState::Up});
      seen.push_back(window->is_visible() ? "shown" : "hidden");
      window->hide();
      app.activate_tray_item(tray_id, "open");
      seen.push_back(window->is_visible() ? "shown" : "hidden");
      auto state = app.handle().state<AppState>();
      ASSERT_NE(state, nullptr);
      // A visit the host keeps in memory only until the way out.
      host::Device visit;
      visit.token_hash = std::string(64, 'a');
      visit.name = "Phone";
      visit.last_seen = 1'700'000'000;
      state->host->devices.registry.lock()->devices.push_back(visit);
      app.activate_tray_item(tray_id, "quit");
    });
  });
  auto code = builder.run(application_config());
  ASSERT_TRUE(code) << code.error().message;
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"shown", "shown", "hidden", "shown", "shown"}));
  auto left = host::parse_host_config(read_settings(config.dir + "/Pellix/host.json"));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->devices.size(), 1u);
  EXPECT_EQ(left->devices[0].last_seen, 1'700'000'000);
  auto lines = without_sharing(log.lines());
  std::vector<std::string> info;
  for (auto& line : lines) {
    if (line.starts_with("info ")) info.push_back(line.substr(5));
  }
  ASSERT_GE(info.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(info.front(), "reading " + config.dir + "/Pellix/host.json");
  // After "ready" only the close without a tray may be told, and only once in a process's life; the
  // quit is told as every other way of ending is.
  auto ready = std::find(info.begin(), info.end(), "ready");
  ASSERT_NE(ready, info.end());
  EXPECT_LE(info.end() - ready, 3);
  EXPECT_EQ(info.back(), "asked to quit from the tray");
  for (auto it = ready + 1; it + 1 < info.end(); ++it) {
    EXPECT_TRUE(it->starts_with("no tray icon is shown on this desktop, so the window went to the taskbar")) << *it;
  }
}

TEST(ShellDesktop, StartupArgumentKeepsTheWindowHidden) {
  TempConfig config;
  CapturedLog log;
  char program[] = "pellix-host";
  char startup[] = "--startup";
  char* argv[] = {program, startup};
  set_command_line(2, argv);
  desktop::Builder builder;
  builder.setup(setup);
  bool visible = true;
  builder.on_ready([&](desktop::App& app) {
    visible = app.window(main_window)->is_visible();
    app.handle().exit(0);
  });
  auto code = builder.run(application_config());
  char* only_program[] = {startup};  // the program's own path never counts
  set_command_line(1, only_program);
  EXPECT_FALSE(started_at_login());
  set_command_line(0, nullptr);
  ASSERT_TRUE(code);
  EXPECT_FALSE(visible);
  auto lines = without_sharing(log.lines());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "info started at login, so the window stays hidden");
  EXPECT_EQ(lines[lines.size() - 2],
            "info starting Pellix Host again shows the window; its menu entry's \"Quit and stop sharing\" ends it");
  EXPECT_EQ(lines.back(), "info ready");
}

// The real page in the real window: while the window is hidden it calls none of its three polls (each
// call wakes the page and the program for nothing anybody sees); shown again, it calls all three.
TEST(ShellDesktop, ThePageAsksNothingWhileTheWindowIsHiddenAndAsksAgainWhenShown) {
  using clock = std::chrono::steady_clock;
  TempConfig config;
  desktop::Builder builder;
  builder.setup(setup).on_window_event(hide_on_close);
  std::mutex mutex;
  std::vector<std::pair<std::string, clock::time_point>> calls;
  builder.invoke_handler([&](const desktop::AppHandle& app, const desktop::CommandCall& call, desktop::Reply reply) {
    {
      std::lock_guard lock(mutex);
      calls.emplace_back(call.name, clock::now());
    }
    return dispatch_command(app, host::Runtime::shared().executor(), call, std::move(reply));
  });
  auto count = [&](std::string_view name, clock::time_point since) {
    std::lock_guard lock(mutex);
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == name && c.second >= since; });
  };
  const std::array<std::string_view, 3> polled = {"status", "devices", "pending_pairings"};
  auto wait_for_all = [&](clock::time_point since, std::chrono::seconds limit) {
    auto until = clock::now() + limit;
    while (clock::now() < until) {
      if (std::all_of(polled.begin(), polled.end(), [&](auto name) { return count(name, since) >= 1; })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  bool polling = false, shown_polls = false;
  long hidden_calls = -1;
  std::chrono::milliseconds back_after{-1};
  std::thread driver;
  builder.on_ready([&](desktop::App& app) {
    auto handle = app.handle();
    driver = std::thread([&, handle] {
      auto started = clock::now();
      // The page has loaded and polls: each poll has answered at least twice.
      polling = wait_for_all(started, std::chrono::seconds(90));
      auto second = clock::now();
      polling = polling && wait_for_all(second, std::chrono::seconds(30));
      handle.post([handle] { handle.window(main_window)->hide(); });
      // A call that was on its way, or started before the page learnt it was hidden, lands meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      auto quiet = clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(5));
      hidden_calls = 0;
      for (auto name : polled) hidden_calls += count(name, quiet);
      auto shown = clock::now();
      handle.post([handle] { show_main_window(handle); });
      shown_polls = wait_for_all(shown, std::chrono::seconds(30));
      back_after = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - shown);
      handle.exit(0);
    });
  });
  auto code = builder.run(application_config());
  driver.join();
  ASSERT_TRUE(code) << code.error().message;
  ASSERT_TRUE(polling);
  // Five seconds: the status poll would have asked twice, the other two five times each.
  EXPECT_EQ(hidden_calls, 0);
  EXPECT_TRUE(shown_polls) << back_after.count() << " ms";
}

TEST(ShellWatchdog, ReportsAStallOnceThenWhileItLastsThenItsEnd) {
  CapturedLog log;
  desktop::Builder builder;
  std::thread watchdog;
  builder.on_ready([&](desktop::App& app) {
    auto handle = app.handle();
    watchdog = std::thread([handle] { watchdog_loop(handle, {std::chrono::milliseconds(40), std::chrono::milliseconds(300)}); });
    handle.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
    handle.post([handle] {
      std::thread([handle] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        handle.exit(0);
      }).detach();
    });
  });
  desktop::AppConfig config;
  config.identifier = "app.pellix.test";
  auto code = builder.run(std::move(config));
  watchdog.join();
  ASSERT_TRUE(code);
  // Each stall reads: one stopped-answering line, still-stuck lines while it lasts, one line at its
  // end. (A loaded machine may add stalls of its own; each must read the same way.)
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u) << ::testing::PrintToString(lines);
  bool stalled = false;
  int stalls = 0;
  for (const auto& line : lines) {
    if (!stalled) {
      EXPECT_EQ(line, "error the window has stopped answering; the main thread is stuck");
      stalled = true;
      ++stalls;
    } else if (line.starts_with("warning the window answered again after ")) {
      EXPECT_TRUE(line.ends_with("s")) << line;
      stalled = false;
    } else {
      EXPECT_TRUE(line.starts_with("error the window is still stuck, ") && line.ends_with("s now")) << line;
    }
  }
  EXPECT_FALSE(stalled);
  EXPECT_GE(stalls, 1);
}

}  // namespace
}  // namespace pellix::shell
