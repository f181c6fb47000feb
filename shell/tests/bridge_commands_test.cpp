// The dashboard's commands called by a page in the program's real window, through the bridge.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "pellix/host/core/runtime.h"
#include "pellix/shell/app_config.h"
#include "pellix/shell/commands.h"
#include "pellix/shell/setup.h"
#include "test_settings.h"
#include "pellix/shell/tray.h"

namespace pellix::shell {
namespace {

namespace fs = std::filesystem;

// A temporary folder that lives as long as the object. mkdtemp writes the final name over the X's,
// so it needs a writable array and not a literal. Removal errors are dropped, as the destructor
// must not throw.
struct Folder {
  fs::path path;
  Folder() {
    char name[] = "/tmp/pellix-bridge-XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A JSON string of the text for the page's script.
std::string js_string(const std::string& text) {
  // Only quotes and backslashes are escaped, which is enough for a path without control
  // characters; a line break in the text would end the literal early.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Runs the program's setup and command handler with a page that runs `script`; every report() of
// the page is kept, in order, and invoke('done') ends the run.
struct PageRun {
  // Each entry is the raw JSON of the call's arguments, which by_label takes apart.
  std::vector<std::string> reports;
  std::vector<std::string> opened;
  // Stays -1 when the program could not run, 0 after the page's own ending, 99 after the time
  // limit.
  int code = -1;
};

// Blocks until the program exits. The callbacks hold references to this function's locals, so they
// are valid only while builder.run is going on.
PageRun run_page(const std::string& script) {
  PageRun run;
  std::mutex opened_mutex;
  desktop::Builder builder;
  desktop::OpenerService opener;
  opener.url_scope = opener_scope();
  // Records the address and reports success without opening anything. The lock keeps launches from
  // different threads from clashing over the list.
  opener.launch = [&](const std::string& uri) -> std::expected<void, std::string> {
    std::lock_guard lock(opened_mutex);
    run.opened.push_back(uri);
    return {};
  };
  builder.opener(std::move(opener));
  builder.setup(setup).on_window_event(hide_on_close);
  // Only "report" and "done" are answered here. Every other name goes to the program's own
  // dispatcher, so the commands under test take their usual way.
  builder.invoke_handler([&run](const desktop::AppHandle& app, const desktop::CommandCall& call, desktop::Reply reply) {
    if (call.name == "report") {
      run.reports.push_back(call.args);
      reply.resolve("null");
      return true;
    }
    // The exit code 0 given here is what the test later checks, so a run that ends in another way
    // can be told apart.
    if (call.name == "done") {
      reply.resolve("null");
      app.exit(0);
      return true;
    }
    return dispatch_command(app, host::Runtime::shared().executor(), call, std::move(reply));
  });
  // A page that fails to load or waits forever would never call done. After 90 s this thread ends
  // the program with 99 and the test fails instead of hanging. The handle is captured by value,
  // because the thread outlives the callback.
  builder.on_ready([](desktop::App& app) {
    auto handle = app.handle();
    std::thread([handle] {
      std::this_thread::sleep_for(std::chrono::seconds(90));
      handle.exit(99);
    }).detach();
  });
  auto config = application_config();
  // The script is a module, so it may use await at its top level. record catches a rejected call
  // and keeps it as "<label> err <value>", so one failure does not stop the calls after it.
  // Strings are kept as they are and other values become JSON, which is why a null answer reads
  // "ok null". The reports are sent after the last command has finished.
  std::map<std::string, std::string> files = {
      {"/index.html", "<!doctype html><html><head><script type=\"module\" src=\"/test.js\"></script></head><body></body></html>"},
      {"/test.js", "const P = window.__PELLIX__;\n"
                   "const report = (text) => P.invoke('report', {text: String(text)});\n"
                   "const show = (v) => typeof v === 'string' ? v : JSON.stringify(v);\n"
                   "const results = [];\n"
                   "const record = async (label, p) => {\n"
                   "  try { results.push(label + ' ok ' + show(await p)); } catch (e) { results.push(label + ' err ' + show(e)); }\n"
                   "};\n" +
                       script + "\nfor (const r of results) await report(r);\nP.invoke('done');\n"},
  };
  config.assets = [files](std::string_view path) -> std::expected<desktop::Asset, std::string> {
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::unexpected(std::string("no such file"));
    desktop::Asset asset;
    asset.body = it->second;
    asset.content_type = path.ends_with(".html") ? "text/html" : "text/javascript";
    return asset;
  };
  auto code = builder.run(std::move(config));
  // A failed run is noted without leaving the function, so the caller still gets the reports
  // gathered so far.
  EXPECT_TRUE(code) << code.error().message;
  run.code = code.value_or(-1);
  return run;
}

// {"text":"<label> ok|err <value>"} -> label -> "ok <value>"
std::map<std::string, std::string> by_label(const std::vector<std::string>& reports) {
  std::map<std::string, std::string> out;
  for (const auto& r : reports) {
    std::string text;
    const std::string open = "{\"text\":\"";
    for (std::size_t i = open.size(); i + 2 < r.size(); ++i) {
      if (r[i] == '\\') {
        ++i;
        text.push_back(r[i] == 'n' ? '\n' : r[i]);
      } else {
        text.push_back(r[i]);
      }
    }
    // The first space ends the label, so a label must not contain one; a label used twice keeps
    // only its later report.
    auto space = text.find(' ');
    out[text.substr(0, space)] = text.substr(space + 1);
  }
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(BridgeCommands, ThePageDrivesTheHostThroughTheBridge) {
  Folder home;
  // Set before the program starts, so that its settings are found in the temporary folder; the
  // address of the opened settings folder at the end confirms it.
  setenv("XDG_CONFIG_HOME", home.path.c_str(), 1);
  unsetenv("APPDATA");
  write_settings_on_any_port(home.path);
  fs::create_directories(home.path / "Films");
  auto vault = (home.path / "Films").string();
  // The order of the calls matters. novault must run before a drive is chosen, missing must fail
  // without choosing one, and openvault needs the choice made just before it.
  auto run = run_page("const VAULT = " + js_string(vault) + ";\n" + R"js(
    await record('status', P.invoke('status'));
    await record('name', P.invoke('set_host_name', {name: '  Den  '}));
    await record('devices', P.invoke('devices'));
    await record('pending', P.invoke('pending_pairings'));
    await record('deny', P.invoke('deny_pairing', {id: 'nobody'}));
    await record('revoke', P.invoke('revoke_device', {id: 'nobody'}));
    await record('rename', P.invoke('rename_device', {id: 'nobody', name: 'x'}));
    await record('writable', P.invoke('set_device_writable', {id: 'nobody', writable: true}));
    await record('pin', P.invoke('set_require_pin', {require: false}));
    await record('autostart', P.invoke('set_start_with_windows', {enabled: false}));
    await record('sections', P.invoke('set_sections', {sections: {movies: true, series: true, videos: true, music: false, photos: true}}));
    await record('library', P.invoke('set_library_enabled', {enabled: true}));
    await record('posters', P.invoke('set_posters', {enabled: true}));
    await record('key', P.invoke('set_tmdb_key', {key: ' k '}));
    await record('rescan', P.invoke('rescan_library'));
    await record('conversion', P.invoke('set_conversion', {enabled: false}));
    await record('atOnce', P.invoke('set_conversion_at_once', {atOnce: 30}));
    await record('measure', P.invoke('measure_conversion'));
    await record('novault', P.invoke('open_vault_folder'));
    await record('missing', P.invoke('choose_vault', {path: VAULT + '/gone', name: ''}));
    await record('choose', P.invoke('choose_vault', {path: VAULT, name: ' Films '}));
    await record('openvault', P.invoke('open_vault_folder'));
    await record('openlog', P.invoke('open_log_folder'));
    await record('drives', P.invoke('list_drives'));
    await record('reset', P.invoke('reset_profile_pin', {id: 'nobody'}));
    await record('profile', P.invoke('remove_profile', {id: 'nobody'}));
    await record('bad', P.invoke('set_require_pin', {}));
  )js");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(run.code, 0);
  auto r = by_label(run.reports);
  // Checked before the lookups, because r[...] on an absent label would quietly add an empty
  // entry. A lost report or a repeated label makes the count fall short of 27.
  ASSERT_EQ(r.size(), 27u) << ::testing::PrintToString(run.reports);
  EXPECT_TRUE(r["status"].starts_with("ok {\"hostId\":")) << r["status"];
  // The name was sent with spaces around it and is stored without them; the drive's name further
  // down is treated the same way.
  EXPECT_TRUE(contains(r["name"], "\"hostName\":\"Den\",")) << r["name"];
  EXPECT_EQ(r["devices"], "ok []");
  EXPECT_EQ(r["pending"], "ok []");
  // An unknown id is no error for these four: they answer false. The two profile commands below
  // answer with the status instead.
  for (const char* label : {"deny", "revoke", "rename", "writable"}) EXPECT_EQ(r[label], "ok false") << label;
  EXPECT_TRUE(contains(r["pin"], "\"requirePin\":false,")) << r["pin"];
  EXPECT_TRUE(contains(r["autostart"], "\"startWithWindows\":false,")) << r["autostart"];
  EXPECT_TRUE(contains(r["sections"], "\"music\":false,\"photos\":true}")) << r["sections"];
  EXPECT_TRUE(contains(r["library"], "\"library\":{\"enabled\":true,")) << r["library"];
  EXPECT_TRUE(contains(r["posters"], "\"posters\":true,")) << r["posters"];
  EXPECT_TRUE(contains(r["key"], "\"hasKey\":true,")) << r["key"];
  EXPECT_TRUE(r["rescan"].starts_with("ok {\"hostId\":")) << r["rescan"];
  EXPECT_TRUE(contains(r["conversion"], "\"conversion\":{\"enabled\":false,")) << r["conversion"];
  // The page asked for 30 and the host keeps 12, so a number above the range is lowered and not
  // refused.
  EXPECT_TRUE(contains(r["atOnce"], "\"byHand\":12,\"limit\":12,")) << r["atOnce"];
  EXPECT_TRUE(r["measure"].starts_with("ok {\"hostId\":")) << r["measure"];
  // Failures of the work reach the page as an object with a kind and a message, while the bad
  // arguments at the end arrive as plain text.
  EXPECT_EQ(r["novault"], R"(err {"kind":"notfound","message":"no drive has been chosen yet"})");
  EXPECT_EQ(r["missing"], "err {\"kind\":\"notfound\",\"message\":\"" + vault +
                              "/gone is not there any more. Plug it back in, or pick another drive.\"}");
  EXPECT_TRUE(contains(r["choose"], "\"vault\":{\"path\":\"" + vault + "\",\"name\":\"Films\",")) << r["choose"];
  EXPECT_EQ(r["openvault"], "ok null");
  EXPECT_EQ(r["openlog"], "ok null");
  EXPECT_TRUE(contains(r["drives"], "{\"path\":\"/\",")) << r["drives"];
  EXPECT_TRUE(r["reset"].starts_with("ok {\"hostId\":")) << r["reset"];
  EXPECT_TRUE(r["profile"].starts_with("ok {\"hostId\":")) << r["profile"];
  EXPECT_EQ(r["bad"], "err invalid args `require` for command `set_require_pin`: command set_require_pin missing required key require");
  // The opener was handed the two folders as file addresses.
  EXPECT_EQ(run.opened, (std::vector<std::string>{"file://" + vault, "file://" + (home.path / "Pellix").string()}));
}

}  // namespace
}  // namespace pellix::shell
