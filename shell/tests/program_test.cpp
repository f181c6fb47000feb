// The program itself, started as a user would, on the test's display.
#include <gtest/gtest.h>

#include "device_client.h"
#include "pellix/host/core/settings.h"
#include "pellix/net/protocol.h"
// After gtest: X11's macros would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Bool
#undef Status
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string program_read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> program_lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The message of a log line: what follows "<target>: ".
std::string message_of(const std::string& line) {
  auto at = line.find(": ");
  return at == std::string::npos ? line : line.substr(at + 2);
}

struct Program {
  std::string home;
  pid_t pid = -1;

  Program() {
    char name[] = "/tmp/pellix-program-XXXXXX";
    home = mkdtemp(name);
  }
  ~Program() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  std::string config_dir() const { return home + "/config/Pellix"; }
  std::string log_path() const { return config_dir() + "/host.log"; }
  // Where the program's standard error and output go: the test's own unless set.
  std::string error_path;
  std::string output_path;
  // As a script's background job has it, or a parent that ignores the terminal's Ctrl+C.
  bool interrupt_ignored = false;

  // Run in the child before the program is started there; false ends the child with 77.
  std::function<bool()> in_child;

  void start(std::vector<std::string> args = {}, std::vector<std::string> env = {}, std::string config_home = "") {
    if (config_home.empty()) config_home = home + "/config";
    pid = fork();
    if (pid == 0) {
      if (in_child && !in_child()) _exit(77);
      unsetenv("APPDATA");
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
      unsetenv("PELLIX_LOG");
      // A GTK critical is a fault of the program's own, so it ends the run where it happens.
      setenv("G_DEBUG", "fatal-criticals", 1);
      for (auto& e : env) putenv(e.data());
      if (!error_path.empty()) {
        int fd = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) dup2(fd, 2);
      }
      if (!output_path.empty()) {
        int fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) dup2(fd, 1);
      }
      if (interrupt_ignored) signal(SIGINT, SIG_IGN);
      std::vector<char*> argv{const_cast<char*>(PELLIX_HOST_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(PELLIX_HOST_PROGRAM, argv.data());
      _exit(127);
    }
  }

  bool wait_for_log(const std::string& needle, std::chrono::milliseconds limit = 120s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (program_read_text(log_path()).find(needle) != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::optional<int> exit_code;
  bool exited() {
    if (exit_code) return true;
    int status = 0;
    // A main thread held by the test stops as a tracee does; that is no end.
    if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid && !WIFSTOPPED(status)) {
      exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  int wait_exit(std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return exit_code.value_or(-1);
  }

  void stop() {
    if (pid > 0 && !exited()) {
      kill(pid, SIGKILL);
      wait_exit();
    }
  }
};

// The program's top-level window on the display, found by its title.
struct Display {
  // A window listed may be gone by the time it is looked at (the toolkit's resize window above all):
  // Xlib's own handler would end the test for it.
  Display() {
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  }
  ::Display* display = XOpenDisplay(nullptr);
  ~Display() {
    if (display) XCloseDisplay(display);
  }

  bool is_viewable(::Window w) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, w, &attributes) && attributes.map_state == IsViewable;
  }

  // The viewable window with this title (GTK's hidden leader window carries the same name).
  std::optional<::Window> find(::Window root, const char* title) {
    ::Window parent_return, root_return;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count)) return std::nullopt;
    std::optional<::Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display, children[i], &name) && name) {
        if (std::string(name) == title && is_viewable(children[i])) found = children[i];
        XFree(name);
      }
      if (!found) found = find(children[i], title);
    }
    if (children) XFree(children);
    return found;
  }

  std::optional<::Window> window() { return find(DefaultRootWindow(display), "Pellix Host"); }

  bool viewable() { return window().has_value(); }

  bool wait_viewable(bool wanted, std::chrono::milliseconds limit = 60s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (viewable() == wanted) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::pair<int, int> size() {
    XWindowAttributes attributes{};
    if (auto w = window()) XGetWindowAttributes(display, *w, &attributes);
    return {attributes.width, attributes.height};
  }

  // Where the window's top-left corner is on the screen.
  std::pair<int, int> origin() {
    int x = 0, y = 0;
    ::Window child;
    if (auto w = window()) XTranslateCoordinates(display, *w, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y};
  }

  // Whether the program holds the pointer for a resize: with no window manager the toolkit does it
  // itself, through an input-only window of its own off the screen, from the press it has acted on to
  // the release.
  bool resizing() {
    ::Window root_return, parent_return;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent_return, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attributes{};
      found = XGetWindowAttributes(display, children[i], &attributes) && attributes.c_class == InputOnly &&
              attributes.map_state == IsViewable && attributes.x < 0 && attributes.y < 0;
    }
    if (children) XFree(children);
    return found;
  }

  // A press of the left button at one point and its release at another, as the user's hand makes it.
  // The moves go once the program has taken the pointer: those it reads before are not the resize's,
  // and a busy program reads them all at once. A press it has not taken by the time the others
  // would have (it came before the program had laid out the window at its new size) is made again.
  bool drag(int from_x, int from_y, int to_x, int to_y) {
    XTestFakeMotionEvent(display, -1, from_x, from_y, CurrentTime);
    XFlush(display);
    bool taken = false;
    for (int press = 0; press < 6 && !taken; ++press) {
      XTestFakeButtonEvent(display, 1, True, CurrentTime);
      XFlush(display);
      taken = wait([&] { return resizing(); }, 10s);
      if (!taken) {
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XFlush(display);
        wait([&] { return !resizing(); }, 10s);
      }
    }
    for (int step = 1; step <= 10 && taken; ++step) {
      XTestFakeMotionEvent(display, -1, from_x + (to_x - from_x) * step / 10, from_y + (to_y - from_y) * step / 10,
                           CurrentTime);
      XFlush(display);
      std::this_thread::sleep_for(20ms);
    }
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    return taken && wait([&] { return !resizing(); }, 60s);
  }

  template <typename F>
  static bool wait(F done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  bool wait_size(std::pair<int, int> wanted, std::chrono::milliseconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (size() == wanted) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Hears, as a window manager would, the requests that clients send to the screen's root.
  void hear_root_requests() {
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XFlush(display);
  }

  // Whether the window asked to be minimised (ICCCM's WM_CHANGE_STATE to the iconic state).
  bool wait_minimise_request(std::chrono::milliseconds limit = 10s) {
    Atom change_state = XInternAtom(display, "WM_CHANGE_STATE", False);
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == change_state &&
            event.xclient.data.l[0] == IconicState) {
          return true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // What a window manager sends when the user closes the window.
  void request_close() {
    auto w = window();
    ASSERT_TRUE(w);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = *w;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, *w, False, NoEventMask, &event);
    XFlush(display);
  }
};

TEST(Program, FirstStartLogsInOrderShowsTheWindowAndAnswersThePage) {
  Program program;
  program.start();
  // The page asks for the status through the bridge once it has loaded from the embedded files.
  ASSERT_TRUE(program.wait_for_log("status in ")) << program_read_text(program.log_path());
  auto lines = program_lines_of(program_read_text(program.log_path()));
  std::vector<std::string> messages;
  bool serving = false;
  for (auto& line : lines) {
    if (line.find(" INFO pellix_host_lib: ") == std::string::npos) continue;
    // Sharing runs beside the setup: its line comes whenever the port is bound.
    if (message_of(line) == "serving on 0.0.0.0:7742") {
      serving = true;
      continue;
    }
    messages.push_back(message_of(line));
  }
  EXPECT_TRUE(serving) << program_read_text(program.log_path());
  ASSERT_GE(messages.size(), 5u);
  EXPECT_TRUE(messages[0].starts_with("Pellix Host 1.4.4 (")) << messages[0];
  EXPECT_NE(messages[0].find(" \u00b7 built 20"), std::string::npos) << messages[0];
  EXPECT_TRUE(messages[0].ends_with(") starting; log at Some(\"" + program.log_path() + "\")")) << messages[0];
  EXPECT_EQ(lines[0].substr(27, 7), "  INFO ");
  EXPECT_EQ(messages[1], "reading " + program.config_dir() + "/host.json");
  std::vector<std::string> tail(messages.end() - 3, messages.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"building the tray icon", "tray icon built", "ready"}));

  Display display;
  ASSERT_NE(display.display, nullptr);
  ASSERT_TRUE(display.wait_viewable(true));
  auto [width, height] = display.size();
  EXPECT_EQ(width, 1040);
  EXPECT_EQ(height, 740);

  // No panel shows a tray icon here, so closing minimises the window instead of hiding it where
  // nothing could bring it back; the program goes on.
  display.hear_root_requests();
  display.request_close();
  EXPECT_TRUE(display.wait_minimise_request());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(display.viewable());
  EXPECT_FALSE(program.exited());
  // The log says, once, where the window went and how to quit without a tray.
  const std::string told = "no tray icon is shown on this desktop, so the window went to the taskbar";
  ASSERT_TRUE(program.wait_for_log(told, 10s)) << program_read_text(program.log_path());
  display.request_close();
  EXPECT_TRUE(display.wait_minimise_request());
  auto log = program_read_text(program.log_path());
  EXPECT_EQ(log.find(told), log.rfind(told));
}

TEST(Program, ThePagesOuterEdgeResizesTheWindowDownToItsMinimum) {
  Program program;
  program.start();
  ASSERT_TRUE(program.wait_for_log("status in ")) << program_read_text(program.log_path());
  Display display;
  ASSERT_NE(display.display, nullptr);
  ASSERT_TRUE(display.wait_viewable(true));
  ASSERT_TRUE(display.wait_size({1040, 740}));
  auto [x, y] = display.origin();
  // The bottom-right corner, two pixels in.
  ASSERT_TRUE(display.drag(x + 1038, y + 738, x + 1138, y + 818)) << "the program took no hold of the corner";
  EXPECT_TRUE(display.wait_size({1140, 820})) << display.size().first << "x" << display.size().second;
  // The right edge alone, far past the minimum.
  auto [width, height] = display.size();
  ASSERT_TRUE(display.drag(x + width - 2, y + height / 2, x + 100, y + height / 2)) << "the program took no hold of the edge";
  EXPECT_TRUE(display.wait_size({720, height})) << display.size().first << "x" << display.size().second;
  EXPECT_FALSE(program.exited());
}

TEST(Program, ASecondStartOnTheSameSettingsShowsTheFirstsWindowAndTouchesNothing) {
  Program first;
  first.start({"--startup"});
  ASSERT_TRUE(first.wait_for_log("ready")) << program_read_text(first.log_path());
  Display display;
  ASSERT_NE(display.display, nullptr);
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(display.viewable());
  auto settings = first.config_dir() + "/host.json";
  const std::string settings_before = program_read_text(settings);
  const std::string log_before = program_read_text(first.log_path());
  ASSERT_FALSE(settings_before.empty());

  struct Case {
    std::vector<std::string> args;
    bool shows;
    std::string told;
  };
  // Started at login it asks nothing; started by the user it brings the running window up. Either says
  // so in one line.
  const std::string running = "Pellix Host is already running (process " + std::to_string(first.pid) + ")";
  for (const Case& c : {Case{{"--startup"}, false, running + ", so this start at login leaves it as it is.\n"},
                        Case{{}, true, running + " and has shown its window.\n"}}) {
    Program second;
    second.output_path = second.home + "/stdout";
    second.start(c.args, {}, first.home + "/config");
    // A sanitizer build starting under a loaded machine takes seconds to load; the bound only tells
    // an exit from a second copy that stays.
    EXPECT_EQ(second.wait_exit(60s), 0);
    EXPECT_EQ(program_read_text(second.output_path), c.told);
    if (c.shows) {
      EXPECT_TRUE(display.wait_viewable(true, 30s));
    } else {
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(display.viewable());
    }
    EXPECT_FALSE(first.exited());
    EXPECT_EQ(program_read_text(settings), settings_before);
    auto log = program_read_text(first.log_path());
    EXPECT_TRUE(log.starts_with(log_before)) << log;
    EXPECT_EQ(log.find("starting; log at"), log.rfind("starting; log at"));
  }

  // The menu entry's quit action ends the running copy the tray's way, and ends itself.
  Program quit;
  quit.start({"--quit"}, {}, first.home + "/config");
  EXPECT_EQ(quit.wait_exit(60s), 0);
  EXPECT_EQ(first.wait_exit(60s), 0);
  EXPECT_EQ(program_read_text(settings), settings_before);
  EXPECT_NE(program_read_text(first.log_path()).find("asked to quit by a later start"), std::string::npos);
}

// Holds the program's main thread alone, as a hang in it would: a tracer stops only the thread it
// traces, and the program's other threads run on.
bool hold_main_thread(pid_t pid) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return false;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status);
}

TEST(Program, ALaterStartAgainstACopyThatIsHeldSaysSoAndFails) {
  Program first;
  first.start();
  ASSERT_TRUE(first.wait_for_log("ready")) << program_read_text(first.log_path());
  // Every thread of it held: nothing in the copy can answer, or end.
  ASSERT_EQ(kill(first.pid, SIGSTOP), 0);
  struct Case {
    std::vector<std::string> args;
    std::string told;
  };
  const std::string process = "Pellix Host (process " + std::to_string(first.pid) + ")";
  const std::vector<Case> cases = {
      Case{{}, process + " is already running but did not show its window within 10 seconds. If it does not come, "
                         "end it with \"kill " + std::to_string(first.pid) + "\""},
      Case{{"--quit"}, process + " was asked to quit but is still running after 10 seconds; end it with \"kill -9 " +
                           std::to_string(first.pid) + "\"."}};
  // Both at once, so that the copy is held no longer than one wait.
  std::vector<Program> later(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    later[i].error_path = later[i].home + "/stderr";
    later[i].start(cases[i].args, {}, first.home + "/config");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args.empty() ? "a start" : cases[i].args[0]);
    // The bound only tells a start that returns from one that waits for ever.
    EXPECT_EQ(later[i].wait_exit(120s), 1);
    auto told = program_read_text(later[i].error_path);
    EXPECT_NE(told.find(cases[i].told), std::string::npos) << told;
  }
  // Let go, the copy finds the requests still waiting for it, the quit among them.
  ASSERT_EQ(kill(first.pid, SIGCONT), 0);
  EXPECT_EQ(first.wait_exit(60s), 0);
  EXPECT_NE(program_read_text(first.log_path()).find("asked to quit by a later start"), std::string::npos);
}

TEST(Program, SignalsAndAQuitEndTheProgramEvenWithItsMainThreadStuck) {
  struct Case {
    std::string name;
    int signal;  // 0: a later start's --quit
    bool ignored_at_start;
    bool main_thread_held;
    std::string told;
  };
  for (const Case& c : {Case{"Ctrl+C, ignored by its parent", SIGINT, true, true, "asked to quit by SIGINT"},
                        Case{"SIGTERM", SIGTERM, false, false, "asked to quit by SIGTERM"},
                        Case{"--quit", 0, false, true, "asked to quit by a later start"}}) {
    SCOPED_TRACE(c.name);
    Program program;
    program.interrupt_ignored = c.ignored_at_start;
    program.start();
    ASSERT_TRUE(program.wait_for_log("ready")) << program_read_text(program.log_path());
    if (c.main_thread_held) {
      ASSERT_TRUE(hold_main_thread(program.pid)) << std::strerror(errno);
    }
    if (c.signal) {
      ASSERT_EQ(kill(program.pid, c.signal), 0);
    } else {
      Program quit;
      quit.start({"--quit"}, {}, program.home + "/config");
      EXPECT_EQ(quit.wait_exit(120s), 0);
    }
    // Ended without its main thread, the program does not call that a success.
    EXPECT_EQ(program.wait_exit(60s), c.main_thread_held ? 1 : 0);
    auto log = program_read_text(program.log_path());
    EXPECT_NE(log.find(c.told), std::string::npos) << log;
    EXPECT_EQ(log.find("the main thread did not end the program") != std::string::npos, c.main_thread_held) << log;
  }
}

TEST(Program, AskedToQuitWithNoCopyRunningItDoesNothing) {
  Program program;
  program.start({"--quit"});
  EXPECT_EQ(program.wait_exit(60s), 0);
  EXPECT_FALSE(std::filesystem::exists(program.config_dir() + "/host.json"));
  EXPECT_FALSE(std::filesystem::exists(program.log_path()));
  Display display;
  EXPECT_FALSE(display.viewable());
}

TEST(Program, EachStartTruncatesTheLogAndStartupKeepsTheWindowHidden) {
  Program program;
  program.start();
  ASSERT_TRUE(program.wait_for_log("ready"));
  program.stop();
  program.exit_code.reset();
  std::ofstream(program.log_path(), std::ios::app) << "left from the first start\n";
  program.start({"--startup"}, {"PELLIX_LOG=pellix_host_lib=info"});
  auto until = std::chrono::steady_clock::now() + 120s;
  while (program_read_text(program.log_path()).find("left from the first start") != std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(program.wait_for_log("ready"));
  auto lines = program_lines_of(program_read_text(program.log_path()));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("starting; log at"), std::string::npos);
  int starts = 0;
  for (auto& line : lines) starts += line.find("starting; log at") != std::string::npos;
  EXPECT_EQ(starts, 1);
  // The last lines the setup writes before "ready"; sharing's line comes whenever the port is bound,
  // and more may follow "ready" by the time the log is read.
  auto ready = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return message_of(l) == "ready"; });
  ASSERT_NE(ready, lines.end());
  std::vector<std::string> before_ready;
  for (auto l = lines.begin(); l != ready; ++l)
    if (!message_of(*l).starts_with("serving on ")) before_ready.push_back(message_of(*l));
  ASSERT_GE(before_ready.size(), 2u);
  EXPECT_EQ(before_ready[before_ready.size() - 2], "started at login, so the window stays hidden")
      << program_read_text(program.log_path());
  EXPECT_EQ(before_ready.back(),
            "starting Pellix Host again shows the window; its menu entry's \"Quit and stop sharing\" ends it");
  Display display;
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(display.viewable());
  // With the shell at INFO, the status lines at DEBUG are not written.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(program_read_text(program.log_path()).find("DEBUG"), std::string::npos);
}

TEST(Program, RunsWithoutALogWhenTheLogCannotBeOpened) {
  Program program;
  program.start();
  ASSERT_TRUE(program.wait_for_log("ready"));
  program.stop();
  program.exit_code.reset();
  // The settings stay readable; the log's place is taken by a folder.
  std::filesystem::remove(program.log_path());
  std::filesystem::create_directory(program.log_path());
  program.start();
  Display display;
  EXPECT_TRUE(display.wait_viewable(true));
  EXPECT_FALSE(program.exited());
  EXPECT_TRUE(std::filesystem::is_directory(program.log_path()));
}

TEST(Program, SettingsThatDoNotParseStopTheStartWithTheirText) {
  Program program;
  std::filesystem::create_directories(program.config_dir());
  auto settings = program.config_dir() + "/host.json";
  std::ofstream(settings) << "{ this is not json";
  program.start();
  EXPECT_EQ(program.wait_exit(120s), 101);
  auto log = program_read_text(program.log_path());
  auto at = log.find(" ERROR pellix_host_lib: panic: panicked at ");
  ASSERT_NE(at, std::string::npos) << log;
  auto message = "Failed to setup app: error encountered during setup hook: " + settings + " did not parse (";
  auto text = log.find(message, at);
  ASSERT_NE(text, std::string::npos) << log;
  // The failure's message starts on the line after the location.
  EXPECT_NE(log.substr(at, text - at).find(":\n"), std::string::npos);
  EXPECT_NE(log.find("). Move it aside to start fresh, but every paired device will have to pair again.", text),
            std::string::npos);
  EXPECT_EQ(log.find("vault open"), std::string::npos);
  EXPECT_EQ(log.find("building the tray icon"), std::string::npos);
  // The file is left as it was for the user to move aside.
  EXPECT_EQ(program_read_text(settings), "{ this is not json");
}

// Settings of a host that shares `vault` and asks no PIN of a device that pairs.
void share_without_pin(const Program& program, const std::string& vault) {
  static const auto base = [] {
    auto made = pellix::host::new_config("Program test");
    EXPECT_TRUE(made.has_value());
    return *made;
  }();
  auto config = base;
  config.vault_path = vault;
  config.vault_name = "Shared";
  config.require_pin = false;
  config.library_enabled = false;
  std::filesystem::create_directories(program.config_dir());
  ASSERT_TRUE(pellix::host::write_config(config, program.config_dir() + "/host.json").has_value());
}

// A vault of the kernel's /proc, whose folders open but cannot all be read (another process's map_files
// is refused even to root, a process's folders fail as it ends), and a made tree with such a folder
// mounted in it (in the child's own mount namespace) hold up nothing: the port opens, the window shows,
// a device's List is served without the kernel's folders, and --quit ends the program.
TEST(Program, AVaultOfTheKernelsFoldersOrHoldingThemStartsServesAndQuits) {
  struct Case {
    const char* what;
    bool made;  // a made tree with /proc/1/map_files mounted on its folder "broken"
  };
  for (const Case c : {Case{"/proc", false}, Case{"a made tree", true}}) {
    SCOPED_TRACE(c.what);
    Program program;
    const std::string tree = program.home + "/tree";
    std::string vault = "/proc", broken = "1/map_files";
    if (c.made) {
      for (const char* folder : {"/Films/Old", "/broken", "/Series/S1"}) std::filesystem::create_directories(tree + folder);
      vault = tree;
      broken = "broken";
      program.in_child = [tree] {
        return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("/proc/1/map_files", (tree + "/broken").c_str(), nullptr, MS_BIND, nullptr) == 0;
      };
    }
    share_without_pin(program, vault);
    program.start();
    // The bounds tell a program that comes up from one held by its vault for good.
    const bool serving = program.wait_for_log("serving on 0.0.0.0:7742", 60s);
    if (!serving && program.exit_code == 77) {
      std::cout << "[ SKIPPED  ] " << c.what << ": cannot mount in a namespace of its own here\n";
      continue;
    }
    ASSERT_TRUE(serving) << program_read_text(program.log_path());
    Display display;
    ASSERT_NE(display.display, nullptr);
    EXPECT_TRUE(display.wait_viewable(true));
    {
      pellix::host::testing::DeviceClient phone(7742, 30s);
      phone.pair_without_pin();
      auto listed = phone.call(pellix::host::Opcode::List, R"({"path":""})");
      EXPECT_TRUE(listed.ok()) << listed.body;
      // The kernel's own folders are left out: a vault of /proc holds nothing, and the mount beneath the made
      // tree is not there.
      if (c.made)
        EXPECT_NE(listed.body.find(R"("name":"Films")"), std::string::npos) << listed.body;
      else
        EXPECT_EQ(listed.body, R"({"entries":[]})");
      auto refused = phone.call(pellix::host::Opcode::List, R"({"path":")" + broken + R"("})");
      EXPECT_FALSE(refused.ok()) << refused.body;
    }
    Program quit;
    quit.start({"--quit"}, {}, program.home + "/config");
    EXPECT_EQ(quit.wait_exit(60s), 0);
    EXPECT_EQ(program.wait_exit(60s), 0) << program_read_text(program.log_path());
  }
}

// A device that comes back within the hour has its visit in memory only; whichever way the program is
// asked to end, the settings it leaves say when the device was last seen.
TEST(Program, TheWayOutSavesWhenADeviceWasLastSeen) {
  for (const char* way : {"SIGTERM", "--quit"}) {
    SCOPED_TRACE(way);
    Program program;
    std::filesystem::create_directories(program.home + "/vault");
    share_without_pin(program, program.home + "/vault");
    program.start();
    ASSERT_TRUE(program.wait_for_log("serving on 0.0.0.0:7742", 60s)) << program_read_text(program.log_path());
    const auto settings = program.config_dir() + "/host.json";
    std::string token;
    {
      pellix::host::testing::DeviceClient phone(7742, 30s);
      token = phone.pair_without_pin();
    }
    const auto paired = pellix::host::parse_host_config(program_read_text(settings));
    ASSERT_TRUE(paired && paired->devices.size() == 1u);
    // A visit in a later second than the pairing.
    while (std::chrono::system_clock::now() <
           std::chrono::system_clock::time_point(std::chrono::seconds(paired->devices[0].last_seen + 1)))
      std::this_thread::sleep_for(50ms);
    {
      pellix::host::testing::DeviceClient phone(7742, 30s);
      ASSERT_TRUE(phone.auth(token).ok());
    }
    EXPECT_EQ(pellix::host::parse_host_config(program_read_text(settings))->devices.at(0).last_seen,
              paired->devices[0].last_seen);
    if (std::string(way) == "SIGTERM") {
      ASSERT_EQ(kill(program.pid, SIGTERM), 0);
    } else {
      Program quit;
      quit.start({"--quit"}, {}, program.home + "/config");
      EXPECT_EQ(quit.wait_exit(60s), 0);
    }
    EXPECT_EQ(program.wait_exit(60s), 0);
    const auto left = pellix::host::parse_host_config(program_read_text(settings));
    ASSERT_TRUE(left && left->devices.size() == 1u);
    EXPECT_GT(left->devices[0].last_seen, paired->devices[0].last_seen);
  }
}

}  // namespace
