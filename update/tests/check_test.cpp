/*
 * Checks what check_for_update makes of a release feed when the running version is 1.4.4. The
 * tests put an answer on the loopback server, usually through publish, change settings_ where
 * needed and then call check. Its result has two layers that they keep apart: an error when the
 * feed could not be fetched or read, and an empty optional when it was read but offers nothing.
 * Some also look at the requests the server recorded, to show what was or was not asked for.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixture.h"
#include "pellix/update/check.h"

namespace pellix::update::testing {
namespace {

constexpr std::string_view feed_path = "/repos/pellix/pellix-host/releases/latest";

// The installer's choice as a Windows machine makes it, unless a test says otherwise.
class CheckTest : public UpdaterTest {
protected:
  // The handler owns its copy of body, since it is called after publish has returned. Tests with
  // several cases publish again on the same path, so a later route has to replace the earlier one.
  void publish(std::string body, int status = 200) {
    server_->route(std::string(feed_path), [body = std::move(body), status](const Request&, Connection& c) {
      c.respond(status, body, "Content-Type: application/json; charset=utf-8\r\n");
    });
  }

  std::expected<std::optional<Release>, UpdateError> check() { return check_for_update("1.4.4", settings_); }
};

// The checksum asset stands before the installer and its name also contains .exe, so taking the
// first such name would pick the wrong file.
constexpr std::string_view feed = R"({
  "url": "https://api.github.com/repos/pellix/pellix-host/releases/1",
  "html_url": "https://github.com/pellix/pellix-host/releases/tag/v1.5.0",
  "tag_name": "v1.5.0",
  "name": "Pellix Host 1.5.0",
  "draft": false,
  "prerelease": false,
  "author": {"login": "pellix", "id": 1},
  "assets": [
    {"name": "Pellix-Host-Setup.exe.sha256", "browser_download_url": "https://example.invalid/sum", "size": 90,
     "uploader": null},
    {"name": "Pellix-Host-Setup.exe", "browser_download_url": "https://example.invalid/setup", "size": 31457280,
     "content_type": "application/octet-stream"}
  ],
  "body": "\r\n## What's new\r\n* Faster scans\r\n"
})";

TEST_F(CheckTest, OffersANewerReleaseWithItsInstaller) {
  publish(std::string(feed));
  const auto result = check();
  // The outer layer says the feed was read, the inner one that there is an offer; the value is
  // used only once both hold.
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(*result);
  // Comparing the serialized form also fixes the field names and their order. The tag loses its v
  // and the notes lose the line breaks at both ends. Inside these raw strings \r\n is the JSON
  // escape, not a real line break.
  EXPECT_EQ(write_release(*result),
            R"({"version":"1.5.0","notes":"## What's new\r\n* Faster scans",)"
            R"("pageUrl":"https://github.com/pellix/pellix-host/releases/tag/v1.5.0",)"
            R"("installerName":"Pellix-Host-Setup.exe","installerUrl":"https://example.invalid/setup",)"
            R"("installerBytes":31457280,"checksumUrl":"https://example.invalid/sum"})");

  const auto requests = server_->requests();
  // Guards requests[0] below and shows that one check makes one request to the server.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, feed_path);
  // Header names are looked up in lower case; at throws for a header that was not sent, which
  // fails the test.
  EXPECT_EQ(requests[0].headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Pellix/1.4.4");
}

TEST_F(CheckTest, NothingToOffer) {
  // In turn: the same version, a draft, a prerelease, a beta tag, assets of which none is taken as
  // the installer, and no assets. The tag 9.0.0 is far above 1.4.4, so in those cases the version
  // cannot be what holds the offer back.
  const std::string cases[] = {
      R"({"tag_name":"v1.4.4","assets":[{"name":"Host.exe"}]})",
      R"({"tag_name":"v9.0.0","draft":true,"assets":[{"name":"Host.exe"}]})",
      R"({"tag_name":"v9.0.0","prerelease":true,"assets":[{"name":"Host.exe"}]})",
      R"({"tag_name":"v1.5.0-beta","assets":[{"name":"Host.exe"}]})",
      R"({"tag_name":"v9.0.0","assets":[{"name":"Host.msi"},{"name":"Setup.exe"}]})",
      R"({"tag_name":"v9.0.0"})",
  };
  for (const std::string& body : cases) {
    publish(body);
    const auto result = check();
    // Having nothing to offer is a normal answer, so it must not come back as an error.
    ASSERT_TRUE(result) << body << ": " << result.error().message();
    EXPECT_FALSE(*result) << body;
  }
}

TEST_F(CheckTest, ReleaseWithoutNotes) {
  // A null body and an absent one take different ways through a JSON reader, and both must end as
  // empty notes. The tag 1.5, with no v and only two numbers, still counts as newer than 1.4.4.
  for (const char* body : {R"({"tag_name":"1.5","body":null,"assets":[{"name":"host.exe"}]})",
                           R"({"tag_name":"1.5","assets":[{"name":"host.exe"}]})"}) {
    publish(body);
    const auto result = check();
    ASSERT_TRUE(result && *result) << body;
    EXPECT_EQ((*result)->notes, "");
  }
}

TEST_F(CheckTest, RefusedAndUnreadableAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::string unreadable = "the release could not be read: error decoding response body";
  // A bad status decides over the body: the 404 carries good JSON and still gives the status text.
  // The 200 answers fail in turn on an empty body, text that is not JSON, a null tag, a repeated
  // key and a size given as a string.
  const Case cases[] = {
      {R"({"message":"Not Found"})", 404, "GitHub answered 404"},
      {"", 500, "GitHub answered 500"},
      {"", 200, unreadable},
      {"<html>rate limited</html>", 200, unreadable},
      {R"({"tag_name":null,"assets":[]})", 200, unreadable},
      {R"({"tag_name":"v2","tag_name":"v3"})", 200, unreadable},
      {R"({"tag_name":"v2","assets":[{"name":"host.exe","size":"big"}]})", 200, unreadable},
  };
  for (const Case& c : cases) {
    publish(c.body, c.status);
    const auto result = check();
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().message(), c.message) << c.body;
  }
}

// A system without installers (this one, unless a test chooses Windows) is offered a newer release
// by its version, notes and page, and downloads or starts nothing, whatever the release carries.
TEST_F(CheckTest, WithoutInstallersTheOfferIsTheReleasePageAlone) {
  settings_.installers = Installers::None;
  server_->route("/dl/Pellix-Host-Setup.exe", [](const Request&, Connection& c) { c.respond(200, "MZ installer"); });
  // Doubled braces are how fmt writes a literal one. The {} places take loopback addresses, so an
  // attempt to fetch either file would show in the request count below.
  const std::string windows_only = fmt::format(
      R"({{"tag_name":"v1.5.0","html_url":"https://github.com/pellix/pellix-host/releases/tag/v1.5.0",)"
      R"("body":"\r\n* Faster scans\r\n","assets":[)"
      R"({{"name":"Pellix-Host-Setup.exe","browser_download_url":"{}","size":12}},)"
      R"({{"name":"Pellix-Host-Setup.exe.sha256","browser_download_url":"{}","size":90}}]}})",
      server_->url("/dl/Pellix-Host-Setup.exe"), server_->url("/dl/Pellix-Host-Setup.exe.sha256"));
  const std::string without_assets =
      R"({"tag_name":"v1.5.0","html_url":"https://github.com/pellix/pellix-host/releases/tag/v1.5.0",)"
      R"("body":"\r\n* Faster scans\r\n","assets":[]})";
  // A Windows machine gets no offer from a release without assets; here both bodies must give the
  // same offer.
  for (const std::string& body : {windows_only, without_assets}) {
    publish(body);
    const auto result = check();
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(*result) << body;
    EXPECT_EQ(write_release(*result),
              R"({"version":"1.5.0","notes":"* Faster scans",)"
              R"("pageUrl":"https://github.com/pellix/pellix-host/releases/tag/v1.5.0",)"
              R"("installerName":"","installerUrl":"","installerBytes":0,"checksumUrl":null})")
        << body;

    // The offer handed back, and one naming the Windows installer, are refused before any request.
    Release named = **result;
    named.installerName = "Pellix-Host-Setup.exe";
    named.installerUrl = server_->url("/dl/Pellix-Host-Setup.exe");
    named.checksumUrl = server_->url("/dl/Pellix-Host-Setup.exe.sha256");
    // Taken after check, which made a request of its own, so the comparison below covers the two
    // download attempts alone.
    const std::size_t asked = server_->requests().size();
    for (const Release& release : {**result, named}) {
      const auto download = download_installer(release, {}, settings_);
      ASSERT_FALSE(download);
      EXPECT_EQ(download.error().message(),
                "this system is not updated by an installer: the release page says how to update");
    }
    EXPECT_EQ(server_->requests().size(), asked);
    // The refusal also comes before the updates folder is made.
    EXPECT_FALSE(std::filesystem::exists(updates()));
    // With nullopt nothing has been verified, so even a program that could run must not be
    // started.
    const auto started = start_installer(std::nullopt, "/bin/true");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "could not start the installer: it is not the installer that was downloaded and verified");
  }
}

TEST_F(CheckTest, FollowsRedirects) {
  server_->route(std::string(feed_path), [this](const Request&, Connection& c) {
    c.respond(301, "", fmt::format("Location: {}\r\n", server_->url("/moved/latest")));
  });
  server_->route("/moved/latest", [](const Request&, Connection& c) {
    c.respond(200, R"({"tag_name":"2.0","assets":[{"name":"host.exe"}]})");
  });
  const auto result = check();
  ASSERT_TRUE(result && *result);
  // Only the moved path serves 2.0, so this version proves that the redirect was followed.
  EXPECT_EQ((*result)->version, "2.0");
}

TEST_F(CheckTest, Unreachable) {
  // Nothing is expected to listen on port 1, so the connection fails. The cause at the end of the
  // message can differ between systems, so only the text up to it is compared.
  settings_.api_base = "https://127.0.0.1:1";
  const auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdateError::Kind::Unreachable);
  EXPECT_TRUE(refused.error().message().starts_with(
      "could not reach GitHub: https://127.0.0.1:1/repos/pellix/pellix-host/releases/latest: "))
      << refused.error().message();
}

TEST_F(CheckTest, ServerCertificatesAreVerified) {
  publish(std::string(feed));
  // Trust an empty store: the loopback server's authority is then unknown.
  const std::filesystem::path empty = root_ / "empty.pem";
  write_file(empty, "");
  settings_.ca_file = empty;
  const auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UpdateError::Kind::Unreachable) << result.error().message();
  // The connection has to fail in the TLS handshake, before a request is sent.
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace pellix::update::testing
