/*
 * Follows an installer from its release entry to a running program. The checksum file is fetched
 * and parsed first, then the installer goes into a part file, and only bytes that match the digest
 * get the final name. download_installer returns a VerifiedInstaller, which start_installer takes
 * and checks against the file once more before it runs it. DownloadTest serves both files from the
 * loopback server, and the later fixtures derive from it to cover the folder chosen from the
 * environment and the start itself. Besides the result, the tests look at what is left on disk and
 * what the server was asked for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <latch>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include "fixture.h"
#include "pellix/update/download.h"

namespace pellix::update::testing {
namespace {

namespace fs = std::filesystem;

TEST(ParseChecksumText, AcceptedAndRefusedForms) {
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, so the character goes through
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool accepted;
  };
  // The digest must be the first word, with exactly 64 hex digits after any leading asterisks. So
  // a name in front, 63 or 65 digits, or a letter g are refused. U+00A0 and U+3000 are white space
  // and end the word, while U+00E9 is a letter and becomes part of it.
  const Case cases[] = {
      {digest, true},
      {digest + "  Host-Setup.exe\n", true},
      {digest + " *Host-Setup.exe\n", true},
      {upper, true},
      {"*" + digest + "\n", true},
      {"**" + digest + "\r\n", true},
      {"\n\t " + digest, true},
      {"\u00a0" + digest + "\u3000name", true},
      {"Host-Setup.exe  " + digest, false},
      {digest.substr(1), false},
      {digest + "0", false},
      {digest.substr(1) + "g", false},
      {"", false},
      {"   \n", false},
      {"*", false},
      {digest + "\u00e9", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_checksum_text(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << "\"" << c.text << "\"";
    // EXPECT_EQ goes on after a failure, so the value is read only when there is one.
    if (parsed) {
      EXPECT_EQ(*parsed, digest);
    }
  }
}

TEST(DigestHex, LowerCaseTwoDigitsPerByte) {
  // 0x00 and 0x0f would come out short without zero padding; 0xa0 and 0xff show the case of the
  // letters.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(digest_hex(bytes), "000fa0ff");
  EXPECT_EQ(digest_hex({}), "");
}

// Records progress calls. The callback holds a pointer to this object, which must therefore
// outlive the download and stay in place. The mutex guards calls from another thread; the tests
// read seen without it, once the download has ended.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  ProgressFn callback() {
    return [this](std::uint64_t had, std::uint64_t total) {
      std::lock_guard lock(mutex);
      seen.emplace_back(had, total);
    };
  }
};

std::string installer_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The pattern repeats after 251 bytes, which divides no power of two. Neighbouring blocks of
  // 4096 bytes, for instance, therefore differ, and a lost or swapped one changes the digest.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  return bytes;
}

class DownloadTest : public UpdaterTest {
protected:
  // Publishes `bytes` as the installer and `checksum_text` as its checksum file.
  Release publish(const std::string& bytes, std::string checksum_text = {}) {
    // Without a given text the checksum file matches the bytes, as digest, two spaces and name. A
    // test that wants a mismatch passes its own.
    if (checksum_text.empty()) checksum_text = sha256_hex(bytes) + "  Host-Setup.exe\n";
    // The handlers keep copies, as they are called after publish has returned.
    server_->route("/dl/Host-Setup.exe", [bytes](const Request&, Connection& c) { c.respond(200, bytes); });
    server_->route("/dl/Host-Setup.exe.sha256",
                   [checksum_text](const Request&, Connection& c) { c.respond(200, checksum_text); });
    return release_for("/dl/Host-Setup.exe", "/dl/Host-Setup.exe.sha256", bytes.size());
  }

  // size is what the feed claims, which need not be what the server sends.
  Release release_for(std::string_view installer, std::string_view checksum, std::uint64_t size) {
    return Release{.version = "1.5.0",
                   .notes = "",
                   .pageUrl = "https://example.invalid/release",
                   .installerName = "Host-Setup.exe",
                   .installerUrl = server_->url(installer),
                   .installerBytes = size,
                   .checksumUrl = server_->url(checksum)};
  }

  fs::path final_file() const { return updates() / "Host-Setup.exe"; }
  // The name used while the download runs: the extension is replaced, not added to, so
  // Host-Setup.exe becomes Host-Setup.part.
  fs::path part_file() const { return updates() / "Host-Setup.part"; }
};

TEST_F(DownloadTest, VerifiedDownloadWithProgress) {
  // One MiB, large enough to arrive in more than one piece, which the progress checks below count
  // on.
  const std::string bytes = installer_bytes(1 << 20);
  const Release release = publish(bytes);
  Events events;
  const auto verified = download_installer(release, events.callback(), settings_);
  ASSERT_TRUE(verified) << verified.error().message();

  EXPECT_EQ(verified->path, final_file());
  EXPECT_EQ(verified->path_text, final_file().string());
  EXPECT_EQ(verified->sha256, sha256_hex(bytes));
  EXPECT_EQ(read_file(final_file()), bytes);
  // The part file must be gone as well, leaving only the final name.
  EXPECT_FALSE(fs::exists(part_file()));

  struct stat folder {};
  ASSERT_EQ(::stat(updates().c_str(), &folder), 0);
  // st_mode also holds the file type, which the mask 0777 removes; 0700 leaves access to the owner
  // alone.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  ASSERT_GT(events.seen.size(), 1u);
  std::uint64_t previous = 0;
  for (const auto& [had, total] : events.seen) {
    // Strictly greater, starting from 0: no event repeats a count, and none comes before the first
    // bytes.
    EXPECT_GT(had, previous);
    EXPECT_EQ(total, bytes.size());
    previous = had;
  }
  EXPECT_EQ(events.seen.back().first, bytes.size());

  // Every request says who asks.
  for (const Request& request : server_->requests()) EXPECT_EQ(request.headers.at("user-agent"), "Pellix/1.4.4");
}

TEST_F(DownloadTest, WithoutContentLengthTheFeedSizeIsTheTotal) {
  const std::string bytes = installer_bytes(200000);
  server_->route("/dl/Host-Setup.exe", [bytes](const Request&, Connection& c) {
    // With no Content-Length the body ends where the connection closes, so the client cannot learn
    // the total from the response.
    c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    c.send(bytes);
  });
  server_->route("/dl/Host-Setup.exe.sha256",
                 [&](const Request&, Connection& c) { c.respond(200, sha256_hex(bytes)); });
  Events events;
  const auto verified =
      download_installer(release_for("/dl/Host-Setup.exe", "/dl/Host-Setup.exe.sha256", 123456), events.callback(), settings_);
  ASSERT_TRUE(verified) << verified.error().message();
  ASSERT_FALSE(events.seen.empty());
  // The feed claims 123456 while 200000 bytes are sent. So the total can only come from the feed,
  // the count may run past it, and a wrong size does not fail a download whose digest matches.
  for (const auto& event : events.seen) EXPECT_EQ(event.second, 123456u);
  EXPECT_EQ(events.seen.back().first, bytes.size());
}

TEST_F(DownloadTest, AProgressEventThatFailsIsIgnored) {
  const std::string bytes = installer_bytes(100000);
  // The callback throws whenever it is called; the exception has to be caught inside the download
  // and must not cost any bytes of the file.
  const auto verified = download_installer(
      publish(bytes), [](std::uint64_t, std::uint64_t) { throw std::runtime_error("no window to tell"); }, settings_);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(read_file(final_file()), bytes);
}

TEST_F(DownloadTest, ReleaseWithoutChecksumFetchesNothing) {
  Release release = publish("installer");
  // With no checksum there is nothing to verify against, so the refusal comes before any request
  // and before the folder is made. The message is the same as for a mismatch.
  release.checksumUrl.reset();
  const auto result = download_installer(release, {}, settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the download did not match its checksum and was discarded");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(updates()));
}

TEST_F(DownloadTest, ChecksumThatIsAnErrorPage) {
  // No route is set for the checksum path. Unlike a bad status for the installer, this is not
  // reported by its number but as a checksum text without a digest.
  const Release release = release_for("/dl/Host-Setup.exe", "/missing.sha256", 10);
  server_->route("/dl/Host-Setup.exe", [](const Request&, Connection& c) { c.respond(200, "0123456789"); });
  const auto result = download_installer(release, {}, settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the release could not be read: the checksum file made no sense");
  // The checksum comes first; without a usable one the installer is not asked for at all.
  EXPECT_EQ(server_->count("/dl/Host-Setup.exe"), 0u);
}

TEST_F(DownloadTest, ChecksumFileEncodings) {
  const std::string bytes = "tiny installer";
  const std::string digest = sha256_hex(bytes);
  // Widens ASCII to UTF-16 by adding a zero byte, after the character for little-endian and before
  // it for big-endian. The braces build a string of two characters, so the zero is kept.
  const auto utf16 = [](std::string_view ascii, bool little) {
    std::string out;
    for (char c : ascii) {
      out += little ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return out;
  };
  struct Case {
    std::string body;
    std::string content_type;
  };
  // The third case sets a big-endian mark against a utf-8 label, and the mark wins. The fourth has
  // no mark and depends on its label, in quotes and upper case. In the last, 0xA0 is a no-break
  // space only as windows-1252; read as UTF-8 it would be invalid and stick to the digest.
  const Case cases[] = {
      {"\xEF\xBB\xBF" + digest + " *Host-Setup.exe", ""},
      {"\xFF\xFE" + utf16(digest + "  Host-Setup.exe\r\n", true), ""},
      {"\xFE\xFF" + utf16(digest, false), "text/plain; charset=utf-8"},
      {utf16(digest + "\n", true), "text/plain; charset=\"UTF-16LE\""},
      {digest + "\xA0Host-Setup.exe", "text/plain; charset=iso-8859-1"},
  };
  for (const Case& c : cases) {
    const std::string headers = c.content_type.empty() ? "" : "Content-Type: " + c.content_type + "\r\n";
    server_->route("/dl/Host-Setup.exe.sha256", [c, headers](const Request&, Connection& conn) {
      conn.respond(200, c.body, headers);
    });
    server_->route("/dl/Host-Setup.exe", [bytes](const Request&, Connection& conn) { conn.respond(200, bytes); });
    const auto verified =
        download_installer(release_for("/dl/Host-Setup.exe", "/dl/Host-Setup.exe.sha256", bytes.size()), {}, settings_);
    EXPECT_TRUE(verified) << (verified ? "" : verified.error().message()) << " for " << c.content_type;
  }
}

TEST_F(DownloadTest, MismatchDiscardsAndKeepsTheEarlierFile) {
  std::string bytes = installer_bytes(50000);
  const std::string digest = sha256_hex(bytes);
  // The digest was taken before this bit flips, so the size is still right and only the hash can
  // tell.
  bytes[31337] ^= 1;
  const Release release = publish(bytes, digest);
  // create_directory with a second path takes over that folder's permissions. The next line then
  // sets 0700 exactly, since a folder open to others would be refused before the mismatch is
  // reached.
  fs::create_directory(updates(), settings_.temp_folder);
  fs::permissions(updates(), fs::perms::owner_all, fs::perm_options::replace);
  write_file(final_file(), "earlier installer");

  const auto result = download_installer(release, {}, settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the download did not match its checksum and was discarded");
  EXPECT_FALSE(fs::exists(part_file()));
  // The final name is touched only after the new bytes are verified, so a failed download leaves
  // the earlier file whole.
  EXPECT_EQ(read_file(final_file()), "earlier installer");
}

TEST_F(DownloadTest, SuccessReplacesAnEarlierFileOfTheSameName) {
  const std::string bytes = installer_bytes(3000);
  const Release release = publish(bytes);
  ASSERT_TRUE(download_installer(release, {}, settings_));
  // Only the file of the same name may be replaced; this one has to survive the second download.
  write_file(updates() / "Other-Host.exe", "other");
  write_file(final_file(), "stale");
  ASSERT_TRUE(download_installer(release, {}, settings_));
  EXPECT_EQ(read_file(final_file()), bytes);
  EXPECT_EQ(read_file(updates() / "Other-Host.exe"), "other");
}

TEST_F(DownloadTest, InstallerNameKeepsOnlyItsLastComponent) {
  const std::string bytes = installer_bytes(100);
  Release release = publish(bytes);
  struct Case {
    std::string name;
    std::string file;  // empty: refused
  };
  // Slash and backslash both separate components, whatever the system, and a trailing /. is passed
  // over. A name that ends in .. or leaves nothing is refused. Host.part already has the part
  // file's extension, and must not lead to a Host.part.part, as checked after the loop.
  const Case cases[] = {
      {"../../Host-Setup.exe", "Host-Setup.exe"},
      {"..\\..\\evil\\Host.exe", "Host.exe"},
      {"/etc/Host.exe", "Host.exe"},
      {"dir/Host.exe/.", "Host.exe"},
      {"Host.part", "Host.part"},
      {"..", ""},
      {"a/..", ""},
      {"", ""},
      {"./", ""},
  };
  for (const Case& c : cases) {
    release.installerName = c.name;
    const auto result = download_installer(release, {}, settings_);
    if (c.file.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().kind, UpdateError::Kind::FileError) << c.name;
      // The message quotes the name as the release gave it, not the part that was left of it.
      EXPECT_EQ(result.error().message(), fmt::format("the installer's name \"{}\" is not a usable file name", c.name));
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->path, updates() / c.file);
      EXPECT_EQ(read_file(updates() / c.file), bytes);
    }
  }
  // The name with ../ in it must not have put a file in the temporary folder.
  EXPECT_FALSE(fs::exists(settings_.temp_folder / "Host-Setup.exe"));
  EXPECT_FALSE(fs::exists(updates() / "Host.part.part"));
}

TEST_F(DownloadTest, InstallerBadStatus) {
  Release release = publish("x");
  // The checksum address stays good, so the failure comes only at the installer. By then the
  // folder exists, but nothing may be left in it.
  release.installerUrl = server_->url("/gone.exe");
  const auto result = download_installer(release, {}, settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), UpdateError::bad_status(404));
  EXPECT_EQ(result.error().message(), "GitHub answered 404");
  EXPECT_TRUE(fs::exists(updates()));
  EXPECT_TRUE(fs::is_empty(updates()));
}

TEST_F(DownloadTest, RedirectsAreFollowedOverHttpsOnly) {
  const std::string bytes = installer_bytes(4096);
  Release release = publish(bytes);
  const std::string target = server_->url("/dl/Host-Setup.exe");
  server_->route("/moved.exe", [target](const Request&, Connection& c) {
    c.respond(302, "", fmt::format("Location: {}\r\n", target));
  });
  release.installerUrl = server_->url("/moved.exe");
  const auto followed = download_installer(release, {}, settings_);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(read_file(final_file()), bytes);

  // The redirect leads from https to http on the same port. It has to be refused at that step,
  // without a request to the target.
  server_->route("/plain.exe", [port = server_->port()](const Request&, Connection& c) {
    c.respond(301, "", fmt::format("Location: http://127.0.0.1:{}/dl/Host-Setup.exe\r\n", port));
  });
  release.installerUrl = server_->url("/plain.exe");
  // The redirect above has already fetched this path once, so the count is compared with its
  // earlier value and not with 0.
  const std::size_t before = server_->count("/dl/Host-Setup.exe");
  const auto refused = download_installer(release, {}, settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdateError::Kind::Unreachable);
  EXPECT_TRUE(refused.error().message().starts_with("could not reach GitHub: ")) << refused.error().message();
  EXPECT_EQ(server_->count("/dl/Host-Setup.exe"), before);

  release.installerUrl = "http://127.0.0.1:1/Host-Setup.exe";
  const auto plain = download_installer(release, {}, settings_);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, UpdateError::Kind::Unreachable);
}

TEST_F(DownloadTest, UnparsableAndUnreachableAddresses) {
  Release release = publish("x");
  // Each address is tried as the installer and then as the checksum. The first cannot be parsed
  // and the second has no listener, yet both count as Unreachable.
  for (std::string url : {"not a url", "https://127.0.0.1:1/Host-Setup.exe"}) {
    release.installerUrl = url;
    const auto result = download_installer(release, {}, settings_);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().kind, UpdateError::Kind::Unreachable) << url;
    EXPECT_FALSE(fs::exists(part_file()));
    // The installer address is still the bad one here, but the checksum is fetched first and so
    // fails first.
    release.checksumUrl = url;
    const auto checksum = download_installer(release, {}, settings_);
    ASSERT_FALSE(checksum) << url;
    EXPECT_EQ(checksum.error().kind, UpdateError::Kind::Unreachable) << url;
    // Put back so that the next round gets past the checksum and reaches its installer address.
    release.checksumUrl = server_->url("/dl/Host-Setup.exe.sha256");
  }
}

TEST_F(DownloadTest, BrokenStreamRemovesThePartFile) {
  Release release = publish("x");
  server_->route("/dl/Host-Setup.exe", [](const Request&, Connection& c) {
    // Announces 100000 bytes but sends 1000, so the body ends 99000 bytes short.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n");
    c.send(std::string(1000, 'a'));
  });
  Events events;
  const auto result = download_installer(release, events.callback(), settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, UpdateError::Kind::Unreachable);
  EXPECT_FALSE(fs::exists(part_file()));
  ASSERT_FALSE(events.seen.empty());
  // The bytes that did arrive were reported before the error. publish gave the feed size as 1, so
  // a total of 100000 shows that Content-Length takes precedence over it.
  EXPECT_EQ(events.seen.back(), std::make_pair(std::uint64_t{1000}, std::uint64_t{100000}));
}

TEST_F(DownloadTest, StallAfterTheHeadersEndsTheDownload) {
  Release release = publish("x");
  server_->route("/dl/Host-Setup.exe", [](const Request&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n");
    // Keeps the connection open and sends nothing more, so the download has to notice the stall by
    // the clock.
    c.hold();
  });
  // Time stands still until the part file is there, then each look at the clock is a second.
  std::atomic<int> ticks{0};
  const fs::path part = part_file();
  settings_.now = [&] {
    if (fs::exists(part)) ++ticks;
    return std::chrono::steady_clock::time_point(std::chrono::seconds(ticks.load()));
  };
  // Short real waits let the minute on the test's clock pass quickly.
  settings_.poll_slice = std::chrono::milliseconds(1);
  const auto result = download_installer(release, {}, settings_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the download stopped part way and did not resume");
  // Each tick is one second, so a download that gave up in less than a minute fails here.
  EXPECT_GE(ticks.load(), 60);
  EXPECT_FALSE(fs::exists(part_file()));
}

TEST_F(DownloadTest, OneDownloadAtATime) {
  const std::string bytes = installer_bytes(2000);
  Release release = publish(bytes);
  std::latch first_piece_sent(1);
  std::promise<void> go_on;
  // A shared future can be waited on more than once. The last download of this test runs the
  // handler again and passes straight through, as the value is set by then.
  std::shared_future<void> resume = go_on.get_future().share();
  server_->route("/dl/Host-Setup.exe", [&, resume](const Request&, Connection& c) {
    c.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", bytes.size()));
    c.send(std::string_view(bytes).substr(0, 1000));
    // Holds back the second half until go_on is set, so the first download is certainly still
    // running when the second is tried.
    resume.wait();
    c.send(std::string_view(bytes).substr(1000));
  });
  std::latch first_event(1);
  std::atomic<bool> seen{false};
  auto first = std::async(std::launch::async, [&] {
    return download_installer(
        release,
        [&](std::uint64_t, std::uint64_t) {
          // Progress can come several times, but counting a latch below zero is undefined, so only
          // the first event counts down.
          if (!seen.exchange(true)) first_event.count_down();
        },
        settings_);
  });
  // The first event proves that the first download is under way; without this wait the second call
  // might get in ahead of it.
  first_event.wait();
  const auto second = download_installer(release, {}, settings_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "an update is already being downloaded");
  // Must come before first.get(), which would otherwise wait for a handler that is itself still
  // waiting.
  go_on.set_value();
  const auto done = first.get();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(read_file(final_file()), bytes);
  // A download that has ended makes room for the next.
  EXPECT_TRUE(download_installer(release, {}, settings_));
}

TEST_F(DownloadTest, UpdatesFolderMustBePrivate) {
  const Release release = publish("x");
  fs::create_directory(updates());
  // Mode 0755: others can read and enter but not write, and that is already too open. replace sets
  // exactly these bits, whatever the umask left.
  fs::permissions(updates(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  const auto shared = download_installer(release, {}, settings_);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().kind, UpdateError::Kind::FileError);
  EXPECT_EQ(shared.error().message(),
            fmt::format("{} is not a folder private to this user, so no update is downloaded into it", updates().string()));
  // The folder is judged before the installer is asked for.
  EXPECT_EQ(server_->count("/dl/Host-Setup.exe"), 0u);

  fs::remove(updates());
  fs::create_directory(root_ / "elsewhere");
  fs::permissions(root_ / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
  // The target of the link is private and belongs to this user, so being a link is the only ground
  // for the refusal.
  fs::create_directory_symlink(root_ / "elsewhere", updates());
  const auto linked = download_installer(release, {}, settings_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, UpdateError::Kind::FileError);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST(UpdatesFolderFor, EachUserHasAFolderOfTheirOwn) {
  struct Case {
    std::string_view runtime;
    std::uint32_t uid;
    fs::path folder;
  };
  // A runtime folder belongs to one user, so the plain name is enough there. /tmp is shared, so
  // the user id goes into the name, and two users never meet in one folder.
  const Case cases[] = {
      {"/run/user/1000", 1000, "/run/user/1000/Pellix Updates"},
      {"/run/user/1001", 1001, "/run/user/1001/Pellix Updates"},
      {"", 1000, "/tmp/Pellix Updates-1000"},
      {"", 1001, "/tmp/Pellix Updates-1001"},
      {"run/user/1000", 1000, "/tmp/Pellix Updates-1000"},  // not absolute: not a runtime folder
  };
  for (const Case& c : cases) EXPECT_EQ(updates_folder_for(c.runtime, "/tmp", c.uid), c.folder) << c.runtime;
}

// The folder chosen from the environment: the runtime folder when there is one, else a name of this
// user in the temporary folder, which a folder that another user made first does not block.
class DefaultUpdatesFolderTest : public DownloadTest {
protected:
  // With temp_folder empty the environment decides the folder, so the tests below build the
  // expected paths from root_.
  DefaultUpdatesFolderTest() { settings_.temp_folder.clear(); }
  // Both are as they were once the test ends, whatever it set.
  ScopedEnv tmpdir_{"TMPDIR", (root_ / "tmp").string()};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
};

TEST_F(DefaultUpdatesFolderTest, AnotherUsersFolderInTheTemporaryFolderDoesNotBlockUpdates) {
  const Release release = publish(installer_bytes(2000));
  // Another account made the shared name first.
  const fs::path shared = root_ / "tmp" / "Pellix Updates";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::owner_all, fs::perm_options::replace);
  // Changing the owner needs root. For another user the folder stays the test's own, and the
  // checks below still show that the shared name is passed over.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 4321, 4321), 0);
  }

  const auto verified = download_installer(release, {}, settings_);
  ASSERT_TRUE(verified) << verified.error().message();
  // The name with the user id, for instance Pellix Updates-1000 for user 1000.
  const fs::path own = root_ / "tmp" / fmt::format("Pellix Updates-{}", ::geteuid());
  EXPECT_EQ(verified->path, own / "Host-Setup.exe");
  struct stat folder {};
  ASSERT_EQ(::stat(own.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(folder.st_uid, ::geteuid());
  EXPECT_TRUE(fs::is_empty(shared));
}

TEST_F(DefaultUpdatesFolderTest, TheRuntimeFolderIsUsedWhenThereIsOne) {
  const Release release = publish(installer_bytes(2000));
  fs::create_directory(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  const auto verified = download_installer(release, {}, settings_);
  ASSERT_TRUE(verified) << verified.error().message();
  // TMPDIR is set as well, so this shows that the runtime folder comes first.
  EXPECT_EQ(verified->path, root_ / "run" / "Pellix Updates" / "Host-Setup.exe");

  // A planted link there is refused as before.
  fs::remove_all(root_ / "run" / "Pellix Updates");
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "run" / "Pellix Updates");
  const auto linked = download_installer(release, {}, settings_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, UpdateError::Kind::FileError);
  EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

// The installer is a script here, so starting it can be watched.
class InstallTest : public DownloadTest {
protected:
  // Writes its arguments, one to a line, into a file beside itself with .args added, so a test can
  // see whether it ran and with what.
  static constexpr std::string_view script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";

  // Waits for the one child the test started.
  static void reap() {
    // -1 takes whichever child ends, so no other may be running. Returning only after the script
    // has ended also means that its output file is complete when the test reads it.
    int status = 0;
    ASSERT_GT(::waitpid(-1, &status, 0), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
};

TEST_F(InstallTest, StartsTheVerifiedDownloadWithItsArguments) {
  const Release release = publish(std::string(script));
  const auto verified = download_installer(release, {}, settings_);
  ASSERT_TRUE(verified) << verified.error().message();
  const auto started = start_installer(*verified, verified->path_text);
  ASSERT_TRUE(started) << started.error().message();
  reap();
  // The test passes no arguments, so these three and their order come from start_installer.
  EXPECT_EQ(read_file(fs::path(verified->path.string() + ".args")), "/P\n/UPDATE\n/R\n");
}

// What the host holds open and ignores or blocks must not reach the installer, which outlives it.
TEST_F(InstallTest, TheInstallerGetsOnlyItsStandardStreamsAndDefaultSignals) {
  // dup2 silently closes whatever has this number, so it lies far above the descriptors normally
  // in use.
  constexpr int leaked_fd = 200;
  // The shell reads its own status with builtins only: while a child it started runs, the shell
  // blocks every signal, and a grep would catch it so.
  const Release release = publish(fmt::format(
      "#!/bin/sh\n{{ [ -e /proc/$$/fd/{} ] && echo open || echo closed;"
      " while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) echo \"$line\";; esac; done < /proc/$$/status; }}"
      " > \"$0.state\"\n",
      leaked_fd));
  const auto verified = download_installer(release, {}, settings_);
  ASSERT_TRUE(verified) << verified.error().message();

  // A descriptor without close-on-exec, as a listener or connection might be, and an ignored and a
  // blocked signal in the thread that starts the installer.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  // The copy that dup2 makes does not inherit close-on-exec, so it would reach the installer
  // unless start_installer sees to it. null_fd itself has the flag.
  ASSERT_EQ(::dup2(null_fd, leaked_fd), leaked_fd);
  ::close(null_fd);
  struct sigaction ignore {}, before {};
  // An ignored signal stays ignored across exec, while one with a handler goes back to its
  // default; so this is the setting that could leak.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &before), 0);
  sigset_t blocked, mask_before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  // The mask belongs to the thread and passes to a new process, so it is set in the thread that
  // calls start_installer.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);

  const auto started = start_installer(*verified, verified->path_text);

  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGUSR1, &before, nullptr);
  ::close(leaked_fd);
  // Asserted only after the signals and the descriptor are put back: a failing ASSERT returns at
  // once and would leave them changed for later tests.
  ASSERT_TRUE(started) << started.error().message();
  reap();
  // All ones to begin with, so a mask that was not read cannot pass for an empty one.
  unsigned long long blocked_mask = ~0ull, ignored_mask = ~0ull;
  char descriptor[16] = {};
  const std::string state = read_file(fs::path(verified->path.string() + ".state"));
  // The script prints one word and then the two status lines, SigBlk first, with their masks in
  // hex. A space in the format also takes line breaks and tabs, and %15s leaves room for the
  // terminator.
  ASSERT_EQ(std::sscanf(state.c_str(), "%15s SigBlk: %llx SigIgn: %llx", descriptor, &blocked_mask, &ignored_mask), 3)
      << state;
  EXPECT_STREQ(descriptor, "closed");
  // Signal n is bit n - 1 in these masks, so a signal numbered 12 would show as 0x800. The mask
  // 0x7fffffff below keeps signals 1 to 31.
  EXPECT_EQ(blocked_mask, 0u);
  // The C library's own real-time signals (32 and 33) are its business; every standard one is default.
  EXPECT_EQ(ignored_mask & 0x7fffffffu, 0u);
}

TEST_F(InstallTest, RefusesAnythingButTheUnchangedVerifiedFile) {
  const Release release = publish(std::string(script));
  const auto verified = download_installer(release, {}, settings_);
  ASSERT_TRUE(verified);

  // The path is right and the file unchanged; what is missing is the record that it was verified.
  const auto none = start_installer(std::nullopt, verified->path_text);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "could not start the installer: it is not the installer that was downloaded and verified");

  const fs::path other = root_ / "other.sh";
  write_file(other, script);
  // The same bytes, and allowed to run, so only the path sets this file apart from the verified
  // one.
  fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
  const auto elsewhere = start_installer(*verified, other.string());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), none.error());

  // The path still matches, so only a fresh look at the contents can catch this.
  write_file(verified->path, std::string(script) + "echo changed\n");
  const auto changed = start_installer(*verified, verified->path_text);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "could not start the installer: the installer changed after it was verified");
  // The script would have left this file had any of the attempts so far started it.
  EXPECT_FALSE(fs::exists(fs::path(verified->path.string() + ".args")));

  fs::remove(verified->path);
  // A missing file is told apart from a changed one: the message gives the path and the system's
  // reason.
  const auto gone = start_installer(*verified, verified->path_text);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            fmt::format("could not start the installer: {}: No such file or directory", verified->path_text));
}

TEST_F(InstallTest, AFileThatCannotRunGivesTheSystemText) {
  const fs::path plain = root_ / "plain.exe";
  write_file(plain, "MZ not a program here");
  // Readable, so its digest can be taken, but with no execute bit, so that starting it fails even
  // for root.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  // Built by hand with the file's true digest, so path and contents pass the checks and the
  // failure comes from the start itself.
  const VerifiedInstaller verified{plain, plain.string(), *file_sha256(plain)};
  const auto result = start_installer(verified, plain.string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "could not start the installer: Permission denied");
}

}  // namespace
}  // namespace pellix::update::testing
