/*
 * Drives the update commands through the same command table the page uses, against a local server
 * that serves a release feed, an installer and its checksum. The fixture points the updater at
 * that server and builds the matching release; a helper runs one command to its end and another
 * flattens its result to a string that can be compared. Updater settings and the memory of the
 * verified download outlive a single command, so a download made in one step decides what a later
 * install accepts, and the fixture clears both around each test.
 */
#include "pellix/shell/update_commands.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <sys/wait.h>

#include "fixture.h"
#include "pellix/json/writer.h"
#include "pellix/shell/app_state.h"

namespace pellix::shell {
namespace {

namespace fs = std::filesystem;
using update::testing::Connection;
using update::testing::Request;

// Each call gets a new AppState and its own io_context. io.run() returns once the coroutine has
// finished, so future.get() does not block; it also rethrows whatever the coroutine threw. The
// context is a local that outlives the run.
CommandResult call(std::string_view name, std::string_view args) {
  const CommandEntry* entry = find_command(name);
  if (!entry) return std::unexpected(ArgumentError{"no such command"});
  CommandContext ctx(entry->name, {}, std::make_shared<AppState>(), CommandArgs::parse(args), false);
  asio::io_context io;
  auto future = asio::co_spawn(io, entry->run(ctx), asio::use_future);
  io.run();
  return future.get();
}

// Prefixes keep the three outcomes apart: "answered " before the JSON of a success, "args " for
// rejected arguments, and the error's own kind before its message. A success that answers null
// thus reads "answered null" and cannot pass for a failure.
std::string failure(const CommandResult& result) {
  if (result) return "answered " + *result;
  if (auto* arg = std::get_if<ArgumentError>(&result.error())) return "args " + arg->text;
  const auto& error = std::get<CommandError>(result.error());
  return error.kind + " " + error.message;
}

// The installer is a script here, so its start can be watched.
constexpr std::string_view script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";

class UpdateCommands : public update::testing::UpdaterTest {
protected:
  // The settings must be in place before a command runs, and an installer remembered from an
  // earlier test must be gone, or the install test's first refusal would not hold.
  UpdateCommands() {
    set_updater_settings(settings_);
    forget_downloaded_installer();
    const std::string bytes(script);
    server_->route("/dl/Host-Setup.exe", [bytes](const Request&, Connection& c) { c.respond(200, bytes); });
    // The checksum file has the sha256sum layout: hex digest, two spaces, file name. The digest is
    // taken from the very bytes the installer route serves, so an unaltered download verifies.
    server_->route("/dl/Host-Setup.exe.sha256", [bytes](const Request&, Connection& c) {
      c.respond(200, update::testing::sha256_hex(bytes) + "  Host-Setup.exe\n");
    });
    release_ = update::Release{.version = "1.5.0",
                               .notes = "",
                               .pageUrl = "https://example.invalid/release",
                               .installerName = "Host-Setup.exe",
                               .installerUrl = server_->url("/dl/Host-Setup.exe"),
                               .installerBytes = bytes.size(),
                               .checksumUrl = server_->url("/dl/Host-Setup.exe.sha256")};
  }
  // Runs before the base class is torn down, so later tests do not inherit settings that point at
  // this test's server.
  ~UpdateCommands() override {
    set_updater_settings({});
    forget_downloaded_installer();
  }

  std::string release_json() const { return update::write_release(release_); }

  update::Release release_;
};

TEST_F(UpdateCommands, CheckAnswersTheOfferOrNull) {
  const std::string feed = "/repos/pellix/pellix-host/releases/latest";
  // In the format string {{ stands for one literal brace; the three {} take the installer's
  // address, its size and the checksum's address.
  std::string body = fmt::format(
      R"({{"tag_name":"v1.5.0","body":null,"html_url":"https://example.invalid/release","draft":false,)"
      R"("prerelease":false,"assets":[{{"name":"Host-Setup.exe","browser_download_url":"{}","size":{}}},)"
      R"({{"name":"Host-Setup.exe.sha256","browser_download_url":"{}","size":80}}]}})",
      release_.installerUrl, release_.installerBytes, *release_.checksumUrl);
  // The handler holds body by reference, so assigning a new text below changes the feed's next
  // answer without another route.
  server_->route(feed, [&body](const Request&, Connection& c) { c.respond(200, body); });
  auto offered = call("check_update", "{}");
  ASSERT_TRUE(offered) << failure(offered);
  // The tag v1.5.0 has become version 1.5.0 and the null body empty notes, exactly as in release_.
  EXPECT_EQ(*offered, release_json());

  body = R"({"tag_name":"v1.4.4","body":"","html_url":"","draft":false,"prerelease":false,"assets":[]})";
  EXPECT_EQ(failure(call("check_update", "{}")), "answered null");

  // Routing the same path again replaces the handler, and the HTTP status ends up in the command's
  // error message.
  server_->route(feed, [](const Request&, Connection& c) { c.respond(404, "{}"); });
  EXPECT_EQ(failure(call("check_update", "{}")), "error GitHub answered 404");
}

TEST_F(UpdateCommands, DownloadReportsEachPieceAndAnswersTheVerifiedPath) {
  std::vector<std::string> events;
  // Called directly rather than through the table so that the progress payloads can be collected.
  auto answer = download_update_answer(release_, [&events](std::string payload) { events.push_back(std::move(payload)); });
  ASSERT_TRUE(answer) << answer.error().message;
  const fs::path installer = updates() / "Host-Setup.exe";
  EXPECT_EQ(*answer, json::quoted(installer.string()));
  ASSERT_FALSE(events.empty());
  // Each payload is a JSON pair of bytes received and bytes expected; the 41-byte script ends with
  // [41,41].
  EXPECT_EQ(events.back(), fmt::format("[{},{}]", script.size(), script.size()));

  // Through the table: the release as the page hands it back, by key or as an array.
  auto again = call("download_update", fmt::format(R"({{"release":{}}})", release_json()));
  EXPECT_EQ(failure(again), "answered " + json::quoted(installer.string()));
  // A release with only a version fails while the arguments are read, hence "args" and not
  // "error". Only the start is compared, as the rest is the parser's wording.
  auto refused = call("download_update", R"({"release":{"version":"1.5.0"}})");
  EXPECT_TRUE(failure(refused).starts_with("args invalid args `release` for command `download_update`: ")) << failure(refused);
}

TEST_F(UpdateCommands, DownloadWithoutAChecksumFetchesNothing) {
  release_.checksumUrl.reset();
  auto result = call("download_update", fmt::format(R"({{"release":{}}})", release_json()));
  EXPECT_EQ(failure(result), "error the download did not match its checksum and was discarded");
  // An empty request list shows that the refusal comes before the installer is asked for, not
  // after a failed comparison.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCommands, InstallStartsOnlyTheVerifiedDownload) {
  const fs::path installer = updates() / "Host-Setup.exe";
  const std::string path_args = fmt::format(R"({{"path":{}}})", json::quoted(installer.string()));
  // Nothing has been downloaded yet, so even the path where the installer would be stored is
  // refused.
  EXPECT_EQ(failure(call("install_update", path_args)),
            "error could not start the installer: it is not the installer that was downloaded and verified");
  EXPECT_EQ(failure(call("install_update", R"({"path":"/bin/sh"})")),
            "error could not start the installer: it is not the installer that was downloaded and verified");

  // This direct call records the verified path outside any AppState, which is why the later
  // commands, each with a new one, still find it.
  ASSERT_TRUE(download_update_answer(release_, [](std::string) {}));
  EXPECT_EQ(failure(call("install_update", R"({"path":"/bin/sh"})")),
            "error could not start the installer: it is not the installer that was downloaded and verified");
  EXPECT_EQ(failure(call("install_update", path_args)), "answered null");
  int status = 0;
  // The script runs as a child of the test process. Waiting for it to end ensures its .args file
  // is complete before it is read.
  ASSERT_GT(::waitpid(-1, &status, 0), 0);
  EXPECT_EQ(update::testing::read_file(installer.string() + ".args"), "/P\n/UPDATE\n/R\n");

  // The path still matches the remembered download, so this gets past the path check and is
  // stopped by the changed content, with a different message.
  update::testing::write_file(installer, std::string(script) + "echo changed\n");
  EXPECT_EQ(failure(call("install_update", path_args)),
            "error could not start the installer: the installer changed after it was verified");
}

// On a system without installers the page is offered the release page and nothing is downloaded or
// started, whichever installer the release carries.
TEST_F(UpdateCommands, WithoutInstallersTheOfferIsThePageAndNothingIsFetchedOrStarted) {
  settings_.installers = update::Installers::None;
  // The constructor has already handed over the settings, so the change has to be handed over
  // again.
  set_updater_settings(settings_);
  const std::string body = fmt::format(
      R"({{"tag_name":"v1.5.0","body":"Fixes","html_url":"https://example.invalid/release","assets":[)"
      R"({{"name":"Host-Setup.exe","browser_download_url":"{}","size":{}}},)"
      R"({{"name":"Host-Setup.exe.sha256","browser_download_url":"{}","size":80}}]}})",
      release_.installerUrl, release_.installerBytes, *release_.checksumUrl);
  server_->route("/repos/pellix/pellix-host/releases/latest", [&body](const Request&, Connection& c) { c.respond(200, body); });
  auto offered = call("check_update", "{}");
  // The feed does list an installer and a checksum, yet the offer leaves their fields empty, zero
  // or null and keeps only version, notes and page.
  EXPECT_EQ(failure(offered), R"(answered {"version":"1.5.0","notes":"Fixes","pageUrl":"https://example.invalid/release",)"
                              R"("installerName":"","installerUrl":"","installerBytes":0,"checksumUrl":null})");
  ASSERT_TRUE(offered);

  const std::string refused = "error this system is not updated by an installer: the release page says how to update";
  EXPECT_EQ(failure(call("download_update", fmt::format(R"({{"release":{}}})", *offered))), refused);
  // The full release, with working addresses, is refused just like the stripped offer: the setting
  // decides, not the release's fields.
  EXPECT_EQ(failure(call("download_update", fmt::format(R"({{"release":{}}})", release_json()))), refused);
  EXPECT_EQ(server_->requests().size(), 1u) << "only the check";
  const fs::path installer = updates() / "Host-Setup.exe";
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_EQ(failure(call("install_update", fmt::format(R"({{"path":{}}})", json::quoted(installer.string())))),
            "error could not start the installer: it is not the installer that was downloaded and verified");
}

}  // namespace
}  // namespace pellix::shell
