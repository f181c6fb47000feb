/*
 * These tests check how the host finds, creates, reads and writes its settings: the config path
 * and default host name taken from the environment, the first start that stores a new identity,
 * refusals of damaged files, the modes of what is written, and the check of a vault folder.
 * Process-wide state is changed through Env, which puts it back when the test's scope ends. The
 * system's own name is changed only in a forked child, which sends its answer through a pipe. File
 * tests each work in a TempDir, and failures are matched by their exact text where the wording is
 * fixed.
 */
#include "pellix/host/core/settings.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "host_support.h"
#include "pellix/host/vault/vault.h"
#include "pellix/net/tls.h"

using namespace pellix::host;
using namespace pellix::host::testing;
namespace fs = std::filesystem;

namespace {

// Each set pushes the value it replaces, and the destructor undoes them newest first, so a name
// set several times ends at its first value. With COMPUTERNAME set to "DESK" and then unset, the
// list holds the original and "DESK"; undoing writes "DESK" and then the original.
struct Env {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied before setenv or unsetenv runs, because the pointer from getenv may
    // not survive a change to the environment. nullopt records that the name was unset, which
    // differs from set but empty.
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
};

// Permission bits only; the mask drops the file type. A failed stat leaves the zeroed struct, so a
// missing file gives 0 and fails a comparison with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::string system_host_name() {
  // The zero fill and the length of one less than the buffer keep a terminator in place even when
  // the name fills it.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// What default_host_name answers, with neither variable set, on a system named `system_name`: in a
// child process with a host-name namespace of its own. None where such a namespace cannot be had.
std::optional<std::string> default_host_name_on(std::string_view system_name) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // The child has its own copy of the environment, so unsetting the variables there leaves the
  // test process alone. It ends with _exit, which skips the exit handlers and buffered output it
  // inherited.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::unsetenv("COMPUTERNAME");
    ::unsetenv("HOSTNAME");
    // Making the namespace needs a privilege the test may lack; exit code 2 then becomes nullopt
    // in the parent. sethostname takes a length, so an empty name or a stray 0xFF byte arrives as
    // given.
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(system_name.data(), system_name.size()) != 0) ::_exit(2);
    std::string answer = default_host_name();
    ssize_t written = ::write(fds[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string answer;
  char buffer[256];
  // Reading ends when no write end is open, which is why the parent closes its own copy first;
  // otherwise this loop would never see the end. The pipe is drained before waitpid.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // The test of pid comes first: after a failed fork, waitpid(-1) would wait for any child at all.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace

TEST(ConfigPath, FollowsTheVariablesAndNeverTheWorkingFolderWhenAHomeIsKnown) {
  struct Case {
    const char* appdata;
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/a", "/x", "/h", "/a/Pellix/host.json"},
      {nullptr, "/x", "/h", "/x/Pellix/host.json"},
      {nullptr, nullptr, "/h", "/h/.config/Pellix/host.json"},
      {"", "", "/h", "/h/.config/Pellix/host.json"},  // empty counts as unset
      {"", "/x", "/h", "/x/Pellix/host.json"},
      {nullptr, nullptr, nullptr, "./Pellix/host.json"},
  };
  // Env lives for one round, so each case starts from the real environment rather than from the
  // case before it.
  for (const auto& c : cases) {
    Env env;
    env.set("APPDATA", c.appdata);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(config_path(), fs::path(c.expected));
  }
}

TEST(DefaultHostName, ComputerNameThenHostNameThenOurs) {
  Env env;
  env.set("COMPUTERNAME", "DESK");
  env.set("HOSTNAME", "box");
  EXPECT_EQ(default_host_name(), "DESK");
  env.set("COMPUTERNAME", nullptr);
  EXPECT_EQ(default_host_name(), "box");
  env.set("HOSTNAME", nullptr);
  // This expects the machine running the test to have a name that is not empty and is valid UTF-8;
  // names that are not are tried in the child process further down.
  EXPECT_EQ(default_host_name(), system_host_name());
  env.set("COMPUTERNAME", " spaced ");
  EXPECT_EQ(default_host_name(), " spaced ");
}

// A name is taken when it is valid UTF-8, whatever it starts with.
TEST(DefaultHostName, TheFirstNameThatIsValidUtf8) {
  Env env;
  // The byte 0xFF cannot occur in UTF-8, so this name is passed over and HOSTNAME answers. It
  // stays set for the rest of the test.
  env.set("COMPUTERNAME", "desk\xFF");
  env.set("HOSTNAME", "\\\\?\\box");
  EXPECT_EQ(default_host_name(), "\\\\?\\box");
  env.set("HOSTNAME", "caf\xC3\xA9");
  EXPECT_EQ(default_host_name(), "caf\xC3\xA9");
  // These three bytes would encode the surrogate U+D800, which UTF-8 forbids, so a well-shaped
  // sequence is not enough. Both variables are now refused and the system's name is next.
  env.set("HOSTNAME", "\xED\xA0\x80");
  EXPECT_EQ(default_host_name(), system_host_name());
}

TEST(DefaultHostName, TheSystemsNameAfterTheVariablesAndOursWhenItIsEmptyOrNotUtf8) {
  struct Case {
    std::string system_name;
    std::string expected;
  };
  const Case cases[] = {
      {"studio-pc", "studio-pc"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "Pellix Host"},
      {"desk\xFF", "Pellix Host"},
  };
  for (const auto& c : cases) {
    auto answer = default_host_name_on(c.system_name);
    if (!answer) GTEST_SKIP() << "no host-name namespace can be made here";
    EXPECT_EQ(*answer, c.expected) << c.system_name;
  }
}

TEST(LoadConfig, FirstStartWritesTheDefaultsAtOnceOwnerOnly) {
  TempDir t;
  // The "Pellix" folder does not exist yet, so the load has to make it as well as the file; both
  // modes are checked below.
  auto path = t.path / "Pellix" / "host.json";
  auto made = load_config(path, "Pellix Host");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_FALSE(made->vault_path);
  EXPECT_EQ(made->vault_name, "Vault");
  EXPECT_EQ(made->host_name, "Pellix Host");
  EXPECT_EQ(made->port, 7742);
  EXPECT_TRUE(made->require_pin);
  EXPECT_TRUE(made->convert_enabled);
  EXPECT_EQ(made->sections, Sections{});
  EXPECT_TRUE(made->devices.empty());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  // The identity survives: a second start reads the same file.
  auto again = load_config(path, "Other");
  ASSERT_TRUE(again.has_value());
  // "Other" is offered as the name but not used, since the file already holds one; equality also
  // covers the stored certificate.
  EXPECT_EQ(*again, *made);
  auto identity = load_identity(*again);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->fingerprint.size(), 64u);
}

TEST(LoadConfig, AFileThatDoesNotParseStopsTheStart) {
  TempDir t;
  auto path = t.path / "host.json";
  // The column counts what was read before the input ended: 0 for the empty file, 17 for the
  // second text, which lacks only its closing brace.
  struct Case {
    std::string bytes;
    std::string reader;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"cert_der\": \"ab\"", "EOF while parsing an object at line 1 column 17"},
  };
  for (const auto& c : cases) {
    write_file(path, c.bytes);
    auto r = load_config(path, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), HostError::Kind::BadRequest);
    EXPECT_EQ(r.error().text(), path.string() + " did not parse (" + c.reader +
                                    "). Move it aside to start fresh, but every paired device will have to pair again.");
    EXPECT_EQ(read_file(path), c.bytes);  // left as it was
  }
}

TEST(LoadConfig, AFolderInItsPlaceIsAnIoErrorNotANewIdentity) {
  TempDir t;
  // Something is at the path but cannot be read as a file. Treating that as a first start would
  // give the host a new identity, so it has to end in an error.
  fs::create_directories(t.path / "host.json");
  auto r = load_config(t.path / "host.json", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HostError::Kind::Io);
  EXPECT_EQ(r.error().text(), "io: Is a directory");
}

TEST(LoadIdentity, BadHexAndUnusableCertificates) {
  auto config = fresh_config();
  // Three digits do not pair into bytes, so this fails while the hex is decoded, before any
  // certificate is looked at.
  config.cert_der = "abc";
  auto odd = load_identity(config);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().kind(), HostError::Kind::Proto);
  EXPECT_EQ(odd.error().text(), "malformed message: hex string has an odd length (3)");

  // This hex decodes to four bytes, so the failure comes later, from their use as a certificate.
  // Only the start of the message is fixed here.
  config.cert_der = "00112233";
  auto unusable = load_identity(config);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_TRUE(unusable.error().text().starts_with("stored identity is unusable: ")) << unusable.error().text();
}

TEST(WriteConfig, APathThatIsNotUnicodeCannotBeEncodedAndNothingIsWritten) {
  TempDir t;
  auto config = fresh_config();
  // Linux allows the byte 0xff in a file name, but the config's text has to be UTF-8. The encoding
  // fails before the target file appears.
  config.vault_path = fs::path(std::string("/media/\xff"));
  auto r = write_config(config, t.path / "host.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "could not encode the config: path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(t.path / "host.json"));
}

TEST(WriteConfig, OnlyTheFoldersItMakesBecomeOwnerOnly) {
  TempDir t;
  // The existing folder is opened to 0755 first, so that a write which tightened it to owner-only
  // would show.
  fs::permissions(t.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(write_config(fresh_config(), t.path / "Pellix" / "Host" / "host.json").has_value());
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
  EXPECT_EQ(mode(t.path), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(mode(t.path / "Pellix"), fs::perms::owner_all);
  EXPECT_EQ(mode(t.path / "Pellix" / "Host"), fs::perms::owner_all);
}

TEST(CheckVaultPath, FoldersFilesMissingAndLinks) {
  TempDir t;
  fs::create_directories(t.path / "Media");
  write_file(t.path / "file.txt", "x");
  fs::create_directory_symlink(t.path / "Media", t.path / "link");

  auto ok = check_vault_path(t.path / "link", "My Vault", pellix::platform::system_files());
  ASSERT_TRUE(ok.has_value());
  // The check was given the link, yet the vault shows the folder the link leads to.
  EXPECT_EQ(shown_path(Vault(*ok), ""), fs::canonical(t.path / "Media"));
  EXPECT_EQ(ok->name, "My Vault");
  EXPECT_TRUE(ok->writable);

  auto file = check_vault_path(t.path / "file.txt", "v", pellix::platform::system_files());
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().text(), (t.path / "file.txt").string() + " is not a directory");

  auto missing = check_vault_path(t.path / "gone", "v", pellix::platform::system_files());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), HostError::Kind::NotFound);
  EXPECT_EQ(missing.error().text(), (t.path / "gone").string() + " was not found");
}
