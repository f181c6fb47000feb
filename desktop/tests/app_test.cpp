/*
 * Runs whole applications against small in-memory pages and checks what the page, the command
 * handlers and the windows saw. A test passes its script through page() to run_app(), which serves
 * the files, records each report and blocks until the loop ends or startup fails. Tests usually
 * take an AppHandle in the ready callback, because a run needs an exit() call from a command, a
 * tray item or another thread to finish normally. Results gathered by reference in callbacks are
 * compared after run_app() has returned. The URL scope test needs no application and calls its
 * function directly.
 */
#include "pellix/desktop/app.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <thread>

namespace pellix::desktop {
namespace {

// Without 'unsafe-inline' an inline script in the page is refused, and connect-src limits fetch to
// the page's own origin. The policy test depends on both, and page() has to load its script from
// /app.js for the same reason.
constexpr const char* csp = "default-src 'self'; script-src 'self'; connect-src 'self'";

// A page whose script runs `body` (with report(text) and invoke available) once loaded.
std::map<std::string, std::string> page(const std::string& body, const std::string& extra_html = "") {
  // The script is loaded as a module, so a body may use await at its top level. An empty body
  // still gives a page that loads, for tests that act only from the native side.
  return {
      {"/index.html", "<!doctype html><html><head><script type=\"module\" crossorigin src=\"/app.js\"></script>" +
                          extra_html + "</head><body></body></html>"},
      {"/app.js",
       "const P = window.__PELLIX__;\n"
       "const report = (text) => P.invoke('report', {text: String(text)});\n"
       "const show = (v) => typeof v === 'string' ? v : JSON.stringify(v);\n" +
           body},
  };
}

struct Run {
  // The raw JSON arguments of each report call, such as {"text":"ok 42"}; text() takes the string
  // out.
  std::vector<std::string> reports;
  // Keeps -1 when the run ended in an error, so it can't be mistaken for an exit code a test asks
  // for.
  int code = -1;
  std::optional<DesktopError> error;
};

// Runs an application on the given files; every report() of the page is recorded, and
// report('done') ends the run. A run that hangs ends after 30 s with code 99.
Run run_app(std::map<std::string, std::string> files, std::function<bool(const CommandCall&, Reply&)> commands = {},
            std::function<void(App&)> ready = {}, Builder builder = {}, WindowConfig window = {}) {
  Run run;
  AppConfig config;
  config.product_name = "Test";
  config.identifier = "app.pellix.test";
  config.scheme = "pellix";
  // Replaces any title the caller set; the window test expects the page to read back exactly this
  // text.
  window.title = "Test window";
  config.windows = {window};
  // The map is captured by copy, so the resolver owns its files. Keys begin with a slash, and a
  // path that isn't in the map becomes an error, not an empty asset.
  config.assets = [files](std::string_view path) -> std::expected<Asset, std::string> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::unexpected(std::string("no such file"));
    Asset asset;
    asset.body = it->second;
    bool html = path.ends_with(".html");
    asset.content_type = html ? "text/html" : "text/javascript";
    // The policy belongs on the document, since that is the response whose header governs what the
    // page may run and fetch.
    if (html) asset.headers.emplace_back("Content-Security-Policy", csp);
    return asset;
  };
  // Reports are taken here before the test's own handler, which therefore never sees them.
  // Returning false means nobody knows the command, and the page's promise is then rejected with
  // "Command ... not found".
  builder.invoke_handler([&run, commands](const AppHandle&, const CommandCall& call, Reply reply) {
    if (call.name == "report") {
      run.reports.push_back(call.args);
      reply.resolve("null");
      return true;
    }
    // Calling an empty std::function would throw, so a test that passes no commands counts as
    // knowing none.
    return commands ? commands(call, reply) : false;
  });
  // Stays 0 when on_ready is never reached, as after a failed setup, and then there is no source
  // to remove below.
  guint watchdog = 0;
  builder.on_ready([ready, &watchdog](App& app) {
    // The timer owns a heap copy of App, and the destroy function frees it when the source goes
    // away. It is armed before the test's ready callback, so a run whose callback starts work that
    // never calls exit() is covered too.
    watchdog = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 30,
        [](gpointer data) {
          static_cast<App*>(data)->handle().exit(99);
          return G_SOURCE_REMOVE;
        },
        new App(app), [](gpointer data) { delete static_cast<App*>(data); });
    if (ready) ready(app);
  });
  // The last report ends the run.
  auto result = builder.run(std::move(config));
  if (watchdog) g_source_remove(watchdog);
  if (result) {
    run.code = *result;
  } else {
    run.error = result.error();
  }
  return run;
}

std::string text(const std::string& args) {  // {"text":"..."} -> ...
  // Starts just past the first :" and stops at the first unescaped quote, so it fits an object
  // whose first value is a string.
  auto start = args.find(":\"") + 2;
  std::string out;
  for (std::size_t i = start; i < args.size() && args[i] != '"'; ++i) {
    // Drops the backslash and keeps the character after it: say \"hi\" comes out as say "hi". That
    // covers escaped quotes and backslashes; an escape such as \n would come out as a plain n.
    if (args[i] == '\\') ++i;
    out.push_back(args[i]);
  }
  return out;
}

bool stop_on_done(const CommandCall& call, Reply& reply, const AppHandle& app) {
  (void)call;
  (void)reply;
  // The reply is left unanswered, which the pages allow for by not awaiting their 'done' call.
  // Returning true still marks the command as handled.
  app.exit(0);
  return true;
}

// The page awaits each call before making the next, so the results keep their order even though
// 'later' is answered from another thread. They are reported together after the last call has
// settled.
TEST(DesktopBridge, CommandsResolveRejectAndAlwaysSettle) {
  AppHandle handle;
  std::vector<std::string> seen_args;
  auto commands = [&](const CommandCall& call, Reply& reply) {
    // Holds the arguments of everything except reports, in call order, so the first entry belongs
    // to the first echo.
    seen_args.push_back(call.args);
    if (call.name == "echo") {
      reply.resolve(call.args);
    } else if (call.name == "refuse") {
      // The text is JSON, so the page receives an object as its error and show() turns it back
      // into the same string.
      reply.reject(R"({"kind":"denied","message":"no"})");
    } else if (call.name == "later") {
      // Answered from another thread.
      std::thread([reply] { reply.resolve("42"); }).detach();
    } else if (call.name == "drop") {
      // The reply is dropped unanswered.
    } else if (call.name == "done") {
      return stop_on_done(call, reply, handle);
    } else {
      return false;
    }
    return true;
  };
  auto run = run_app(page(R"js(
    const results = [];
    const record = (p) => p.then((v) => results.push('ok ' + show(v)), (e) => results.push('err ' + show(e)));
    await record(P.invoke('echo', {a: 1, b: 'two'}));
    await record(P.invoke('refuse'));
    await record(P.invoke('later'));
    await record(P.invoke('drop'));
    await record(P.invoke('nope'));
    await record(P.invoke('echo', new Uint8Array([1, 2])));
    for (const r of results) await report(r);
    P.invoke('done');
  )js"),
                     commands, [&](App& app) { handle = app.handle(); });
  ASSERT_FALSE(run.error) << run.error->message;
  EXPECT_EQ(run.code, 0);
  std::vector<std::string> reports;
  for (auto& r : run.reports) reports.push_back(text(r));
  // The dropped reply must still settle, here as a rejection, or the page would wait at that line
  // until the watchdog ended the run. The last entry shows that a bare byte array reaches the
  // command with {} as its arguments.
  EXPECT_EQ(reports, (std::vector<std::string>{
                         R"(ok {"a":1,"b":"two"})",
                         R"(err {"kind":"denied","message":"no"})",
                         "ok 42",
                         "err the command ended without an answer",
                         "err Command nope not found",
                         "ok {}",
                     }));
  ASSERT_GE(seen_args.size(), 1u);
  EXPECT_EQ(seen_args[0], R"({"a":1,"b":"two"})");
}

// The page waits for listen() to finish before it invokes 'ready', and the event is sent only from
// that command. Emitting it earlier, say from the ready callback, could miss the listener.
TEST(DesktopBridge, EventsReachListeners) {
  AppHandle handle;
  auto commands = [&](const CommandCall& call, Reply& reply) {
    if (call.name != "ready") return false;
    reply.resolve("null");
    // The payload is passed as JSON text and arrives parsed: [5,10] is an array in the page, which
    // show() writes out again.
    handle.emit("pellix://update-progress", "[5,10]");
    return true;
  };
  auto run = run_app(page(R"js(
    await P.listen('pellix://update-progress', async (e) => { await report(e.event + ' ' + show(e.payload)); P.invoke('done'); });
    P.invoke('ready');
  )js"),
                     [&](const CommandCall& call, Reply& reply) {
                       if (call.name == "done") return stop_on_done(call, reply, handle);
                       return commands(call, reply);
                     },
                     [&](App& app) { handle = app.handle(); });
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(text(run.reports[0]), "pellix://update-progress [5,10]");
}

// The last report comes from a timer 500 ms after the script tries to leave. Had the navigation
// gone through, the page and its timer would be gone and 'done' would never be sent.
TEST(DesktopPage, PolicyBlocksInlineScriptsAndNavigationStaysHome) {
  AppHandle handle;
  auto run = run_app(page(R"js(
    await report('module ran');
    await report('inline ' + (window.inlineRan === true));
    try { await fetch('http://127.0.0.1:9/'); await report('fetch went out'); } catch (e) { await report('fetch blocked'); }
    location.href = 'http://127.0.0.1:9/elsewhere';
    setTimeout(async () => { await report(location.href); P.invoke('done'); }, 500);
  )js",
                          "<script>window.inlineRan = true;</script>"),
                     [&](const CommandCall& call, Reply& reply) {
                       if (call.name == "done") return stop_on_done(call, reply, handle);
                       return false;
                     },
                     [&](App& app) { handle = app.handle(); });
  std::vector<std::string> reports;
  for (auto& r : run.reports) reports.push_back(text(r));
  EXPECT_EQ(reports, (std::vector<std::string>{"module ran", "inline false", "fetch blocked",
                                               "pellix://localhost/index.html"}));
}

// The page awaits the close call before sending 'done', so the window's state is read after the
// close handler ran. The application must outlive the close request for that command to arrive at
// all.
TEST(DesktopWindow, CloseCanBePreventedAndBuiltinsFollowTheGrant) {
  Builder builder;
  int closes = 0;
  builder.on_window_event([&](Window& window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    ++closes;
    // Keeps the window and the run alive. Hiding it from native code works although the page's own
    // hide call is refused, because the grant applies to what the page invokes.
    event.prevent_close();
    window.hide();
  });
  AppHandle handle;
  // Starts true so that the check at the end fails if 'done' never comes.
  bool visible_after_close = true;
  App* the_app = nullptr;
  auto run = run_app(page(R"js(
    const results = [];
    const record = (p) => p.then((v) => results.push('ok ' + show(v)), (e) => results.push('err ' + show(e)));
    await record(P.invoke('plugin:window|title'));
    await record(P.invoke('plugin:window|set_title', {title: 'x'}));
    await record(P.invoke('plugin:window|hide'));
    await record(P.invoke('plugin:opener|open_url', {url: 'https://example.org/'}));
    await record(P.invoke('plugin:opener|open_url', {url: 'https://pellix.app/about'}));
    await record(P.invoke('plugin:dialog|message', {message: 'hi'}));
    for (const r of results) await report(r);
    await P.invoke('plugin:window|close');
    P.invoke('done');
  )js"),
                     [&](const CommandCall& call, Reply& reply) {
                       if (call.name != "done") return false;
                       Window* window = the_app->window("main");
                       visible_after_close = window->is_visible();
                       return stop_on_done(call, reply, handle);
                     },
                     [&](App& app) {
                       handle = app.handle();
                       // The callback is given a reference, so the command handler gets a copy of
                       // its own, deleted once the run is over.
                       the_app = new App(app);
                     },
                     [&] {
                       // Adds the opener to the builder that already carries the close handler,
                       // then passes a copy of it to run_app.
                       OpenerService opener;
                       opener.url_scope = {"https://pellix.app", "https://pellix.app/*"};
                       // Reports success without opening anything, so the address inside the scope
                       // yields "ok null" and no browser starts.
                       opener.launch = [](const std::string&) -> std::expected<void, std::string> { return {}; };
                       builder.opener(opener);
                       return builder;
                     }());
  delete the_app;
  std::vector<std::string> reports;
  for (auto& r : run.reports) reports.push_back(text(r));
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "ok Test window",
                         "err plugin:window|set_title not allowed",
                         "err plugin:window|hide not allowed",
                         "err Not allowed to open url https://example.org/",
                         "ok null",
                         "err plugin:dialog|message not allowed",
                     }));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(visible_after_close);
}

// A failing setup hook ends the run before on_ready, so the result is an error with the hook's
// text behind a fixed prefix, and no exit code.
TEST(DesktopApp, SetupErrorEndsBeforeTheLoop) {
  Builder builder;
  builder.setup([](App&) -> std::expected<void, std::string> { return std::unexpected(std::string("broken")); });
  auto run = run_app(page(""), {}, {}, builder);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->kind, DesktopError::Kind::Setup);
  EXPECT_EQ(run.error->message, "error encountered during setup hook: broken");
}

TEST(DesktopApp, SetupCanKeepTheWindowHiddenAndPostFromThreads) {
  Builder builder;
  bool visible = true;
  bool posted_on_main = false;
  AppHandle kept;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    app.window("main")->hide();
    kept = app.handle();
    // State is kept by type: the second int is refused and the first stays, which is why the ready
    // callback reads 5.
    EXPECT_TRUE(app.handle().manage(std::make_shared<int>(5)));
    EXPECT_FALSE(app.handle().manage(std::make_shared<int>(6)));
    return {};
  });
  auto run = run_app(page(""), {}, [&](App& app) {
    visible = app.window("main")->is_visible();
    EXPECT_EQ(*app.handle().state<int>(), 5);
    AppHandle handle = app.handle();
    // The posted function writes the flag before it calls exit(), so the reference is still valid
    // and the value is settled when run_app returns.
    std::thread([handle, &posted_on_main] {
      handle.post([handle, &posted_on_main] {
        // True when the calling thread owns the default main context, which shows that the
        // function ran on the loop's thread and not on the one that posted it.
        posted_on_main = g_main_context_is_owner(g_main_context_default());
        handle.exit(3);
      });
    }).detach();
  }, builder);
  EXPECT_EQ(run.code, 3);
  EXPECT_FALSE(visible);
  EXPECT_TRUE(posted_on_main);
  EXPECT_FALSE(kept.post([] {}));  // the loop has gone
}

// open_path is called from a second thread while the loop runs. Its result is stored before
// exit(), so the test can read it after the run.
TEST(DesktopOpener, FoldersGoToTheSystemAsFileAddressesAndFailuresCarryItsText) {
  std::vector<std::string> launched;
  std::optional<std::expected<void, std::string>> recorded;
  AppHandle kept;
  auto run = run_app(page(""), {}, [&](App& app) {
    kept = app.handle();
    AppHandle handle = app.handle();
    std::thread([&, handle] {
      recorded = handle.open_path("/srv/a folder");
      handle.exit(0);
    }).detach();
  }, [&] {
    Builder builder;
    OpenerService opener;
    opener.launch = [&](const std::string& uri) -> std::expected<void, std::string> {
      launched.push_back(uri);
      // Succeeds only for the escaped form, so a path handed over with a raw space would show up
      // as a failure in the recorded result.
      if (uri.find("a%20folder") != std::string::npos) return {};
      return std::unexpected(std::string("no"));
    };
    builder.opener(opener);
    return builder;
  }());
  EXPECT_EQ(run.code, 0);
  ASSERT_TRUE(recorded);
  EXPECT_TRUE(recorded->has_value());
  EXPECT_EQ(launched, (std::vector<std::string>{"file:///srv/a%20folder"}));
  EXPECT_EQ(kept.open_path("/srv").error(), "the application is not running");

  // The default handler, for a folder that does not exist.
  std::optional<std::expected<void, std::string>> real;
  // This run sets no opener, so the built-in one has to fail by itself. Its wording depends on the
  // system, so the test asks only that there is some.
  auto second = run_app(page(""), {}, [&](App& app) {
    AppHandle handle = app.handle();
    std::thread([&, handle] {
      real = handle.open_path("/nonexistent/pellix folder");
      handle.exit(0);
    }).detach();
  });
  EXPECT_EQ(second.code, 0);
  ASSERT_TRUE(real);
  ASSERT_FALSE(real->has_value());
  EXPECT_FALSE(real->error().empty());
}

// The chooser that GTK shows in-process when no portal is on the bus: what it says and where it opens.
struct SeenChooser {
  std::string title;
  std::string folder;
};

// Called every 100 ms by the dialog test's timer; each call answers at most one visible chooser by
// recording it and then cancelling it.
gboolean answer_chooser(gpointer data) {
  auto* seen = static_cast<std::vector<SeenChooser>*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    SeenChooser one;
    if (const gchar* title = gtk_window_get_title(GTK_WINDOW(w->data))) one.title = title;
    // The chooser takes up its folder a moment after it shows; until then it names none.
    gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w->data));
    // Nothing has been recorded yet, so the next tick looks at the same dialog again.
    if (!folder) break;
    one.folder = folder;
    g_free(folder);
    seen->push_back(one);
    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
    // The response may destroy the dialog, and the list holds no references to its windows, so the
    // walk must not go on.
    break;
  }
  g_list_free(windows);
  // Stays installed because the page opens several choosers one after another; the test removes
  // the source.
  return G_SOURCE_CONTINUE;
}

// The page awaits each picker before opening the next, so the choosers are seen in the order of
// the list. Every one is cancelled, which the page receives as null.
TEST(DesktopDialog, TheFolderPickerHasItsTitleAndOpensInTheGivenFolderElseTheHomeFolder) {
  std::vector<SeenChooser> seen;
  guint answering = 0;
  AppHandle handle;
  auto run = run_app(page(R"js(
    const asks = [
      {directory: true, multiple: false, title: 'Choose a folder to share'},
      {directory: true, multiple: false, title: 'Again', defaultPath: '/tmp'},
      {directory: true, multiple: false, title: 'Gone', defaultPath: '/nonexistent/folder'},
    ];
    for (const options of asks) await report(show(await P.invoke('plugin:dialog|open', {options})));
    P.invoke('done');
  )js"),
                     [&](const CommandCall& call, Reply& reply) {
                       if (call.name != "done") return false;
                       return stop_on_done(call, reply, handle);
                     },
                     [&](App& app) {
                       handle = app.handle();
                       answering = g_timeout_add(100, answer_chooser, &seen);
                     });
  // The timer holds a pointer to the local vector, so it must be gone before the test returns.
  g_source_remove(answering);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.reports.size(), 3u);
  for (auto& r : run.reports) EXPECT_EQ(text(r), "null");
  const std::string home = g_get_home_dir();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].title, "Choose a folder to share");
  EXPECT_EQ(seen[0].folder, home);
  EXPECT_EQ(seen[1].title, "Again");
  EXPECT_EQ(seen[1].folder, "/tmp");
  // The requested folder doesn't exist, so the picker falls back to the home folder, as it does
  // when no path is given.
  EXPECT_EQ(seen[2].folder, home);
}

// Everything happens inside the ready callback. Activating an item emits its GTK signal, which
// calls on_menu before activate_tray_item returns, so the order of the entries is fixed.
TEST(DesktopTray, MenuItemsAndClicksReachTheirHandlers) {
  std::vector<std::string> seen;
  // 2 x 2 pixels of 4 bytes each make the 16 bytes.
  Image icon{2, 2, std::vector<std::uint8_t>(16, 200)};
  auto run = run_app(page(""), {}, [&](App& app) {
    TrayConfig tray;
    tray.id = "test-tray";
    tray.icon = icon;
    tray.tooltip = "Tray";
    tray.menu = {{"open", "Open"}, {"quit", "Quit"}};
    tray.menu_on_left_click = false;
    tray.on_menu = [&](AppHandle handle, const std::string& id) {
      seen.push_back("menu " + id);
      if (id == "quit") handle.exit(0);
    };
    tray.on_event = [&](AppHandle, const TrayEvent& event) {
      seen.push_back(std::string("event ") + (event.button == MouseButton::Left ? "left " : "other ") +
                     (event.state == ButtonState::Up ? "up" : "down"));
    };
    ASSERT_TRUE(app.add_tray(tray));
    EXPECT_FALSE(app.add_tray([] { TrayConfig bad; bad.id = "bad"; return bad; }()));  // no picture
    // Goes straight to on_event without a real click, so one release is recorded and no press
    // before it.
    app.deliver_tray_event("test-tray", TrayEvent{TrayEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
    EXPECT_TRUE(app.activate_tray_item("test-tray", "open"));
    EXPECT_FALSE(app.activate_tray_item("test-tray", "missing"));
    EXPECT_TRUE(app.activate_tray_item("test-tray", "quit"));
  });
  EXPECT_EQ(run.code, 0);
  // The unknown item left no entry, and the activation of "quit" ended the run with code 0.
  EXPECT_EQ(seen, (std::vector<std::string>{"event left up", "menu open", "menu quit"}));
}

TEST(DesktopScope, AddressesMatchExactlyOrBelowAStar) {
  std::vector<std::string> scope{"https://pellix.app", "https://pellix.app/*", "https://github.com/pellix/pellix-host",
                                 "https://github.com/pellix/pellix-host/*"};
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://pellix.app", true},
      {"https://pellix.app/", true},
      {"https://pellix.app/download", true},
      {"https://pellix.app.evil.example/", false},
      {"https://pellix.appx", false},
      {"http://pellix.app/", false},
      {"https://github.com/pellix/pellix-host/releases/tag/v1", true},
      {"https://github.com/pellix/other", false},
      {"mailto:someone@pellix.app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_scope(c.url, scope), c.allowed) << c.url;
}

}  // namespace
}  // namespace pellix::desktop
