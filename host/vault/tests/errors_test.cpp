/*
 * Pins the exact wording and classification of host errors, so a changed sentence fails here
 * first. HostError values are built through their factories and compared as plain text, debug text
 * and formatted output, then asked for the operating system error behind them. A separate table
 * feeds errno values through io_error_to_host_error and checks kind and sentence together. The
 * last test starts a folder watcher and checks both a delivered change and the refusal of a
 * missing folder.
 */
#include "pellix/host/core/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "host_support.h"
#include "pellix/host/vault/watch.h"
#include "vault_support.h"

using namespace pellix::host;
using pellix::net::ProtoError;

// The plain factories build a sentence around a name, so "Films/a.mkv" gains " was not found",
// while the _sentence variants show their argument unchanged. Both share one kind, and the debug
// form keeps only the raw argument: NotFound("Films/a.mkv") carries no added words.
TEST(HostError, ShowsItsSentences) {
  struct Case {
    HostError error;
    const char* text;
    const char* debug;
  } cases[] = {
      {HostError::not_found("Films/a.mkv"), "Films/a.mkv was not found", "NotFound(\"Films/a.mkv\")"},
      {HostError::not_found_sentence("this host has not been given a drive to share yet"),
       "this host has not been given a drive to share yet", "NotFound(\"this host has not been given a drive to share yet\")"},
      {HostError::exists("b"), "b already exists", "Exists(\"b\")"},
      {HostError::exists_sentence("there is already a profile called Anna"), "there is already a profile called Anna",
       "Exists(\"there is already a profile called Anna\")"},
      {HostError::not_empty("c"), "c is not empty", "NotEmpty(\"c\")"},
      {HostError::denied("that PIN is not right"), "that PIN is not right", "Denied(\"that PIN is not right\")"},
      {HostError::bad_request("a host needs a name"), "a host needs a name", "BadRequest(\"a host needs a name\")"},
      {HostError::pairing_refused("x"), "x", "PairingRefused(\"x\")"},
      {HostError::unavailable("no drive is being served"), "no drive is being served", "Unavailable(\"no drive is being served\")"},
      {HostError::unauthenticated(), "not authenticated", "Unauthenticated"},
      {HostError::signed_out(), "signed out of this profile", "SignedOut"},
      {HostError::io(std::error_code(ENOENT, std::generic_category())), "io: No such file or directory",
       "Io(\"No such file or directory\")"},
      {HostError::io(pellix::platform::IoError::with_text("could not open the startup list (5)")),
       "io: could not open the startup list (5)", "Io(\"could not open the startup list (5)\")"},
      {HostError::proto(ProtoError(ProtoError::Malformed{"hex string has an odd length (3)"})),
       "malformed message: hex string has an odd length (3)", "Proto(\"malformed message: hex string has an odd length (3)\")"},
  };
  // Formatting through fmt has to give the same sentence as text(), not the debug form.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

// The cause is reached through a wrapper too: EPIPE sits inside a ProtoError inside a HostError
// and still comes out. A refusal with no system error behind it gives a null pointer, so callers
// must test before dereferencing.
TEST(HostError, CauseIsTheOperatingSystemError) {
  auto io = HostError::io(std::error_code(EACCES, std::generic_category()));
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->code.value(), EACCES);
  EXPECT_EQ(HostError::denied("x").cause(), nullptr);
  auto wrapped = HostError::proto(ProtoError(ProtoError::Io{pellix::platform::IoError::from_errno(EPIPE)}));
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->code.value(), EPIPE);
}

TEST(IoErrorMapping, TableOfOperatingSystemErrors) {
  struct Case {
    int number;
    HostError::Kind kind;
    const char* text;
  } cases[] = {
      {EBUSY, HostError::Kind::Denied, "a.txt is open in another program on the host. Close it there and try again."},
      {ETXTBSY, HostError::Kind::Denied, "a.txt is open in another program on the host. Close it there and try again."},
      {ENOSPC, HostError::Kind::Denied, "The drive is full, so a.txt could not be written. Free some space on it and try again."},
      {EDQUOT, HostError::Kind::Denied, "The drive is full, so a.txt could not be written. Free some space on it and try again."},
      {EINVAL, HostError::Kind::BadRequest, "a.txt cannot be used as a name on the host's drive. Rename it and try again."},
      {ENOENT, HostError::Kind::NotFound, "a.txt was not found"},
      {ENOTDIR, HostError::Kind::NotFound, "a.txt was not found"},
      {EACCES, HostError::Kind::Denied, "a.txt: permission denied"},
      {EPERM, HostError::Kind::Denied, "a.txt: permission denied"},
      {EEXIST, HostError::Kind::Exists, "a.txt already exists"},
      {EIO, HostError::Kind::Io, "io: Input/output error"},
  };
  // The name passed in appears in each sentence except the EIO one, which falls through to the
  // generic "io: " form with the system's own text. The errno is printed on failure because
  // several rows share a sentence.
  for (const auto& c : cases) {
    auto e = io_error_to_host_error("a.txt", std::error_code(c.number, std::generic_category()));
    EXPECT_EQ(e.kind(), c.kind) << c.number;
    EXPECT_EQ(e.text(), c.text) << c.number;
  }
}

TEST(Watcher, StartsOnAFolderAndRefusesWhatCannotBeWatched) {
  pellix::host::testing::TempDir folder;
  auto w = start_watcher(pellix::host::testing::vault_of(folder.path));
  ASSERT_TRUE(w.has_value());
  // Subscribing comes before notifying, and try_recv does not wait, so the change has to be queued
  // by the time notify_change returns.
  auto rx = subscribe_changes(**w);
  notify_change(**w, Change::resynchronise());
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<Change>(got->value), Change::resynchronise());

  auto missing = start_watcher(pellix::host::testing::vault_of("/nonexistent/pellix-vault"));
  ASSERT_FALSE(missing.has_value());
  // The refusal names the full folder path and ends with the system's reason, without the "io: "
  // prefix.
  EXPECT_EQ(missing.error().text(), "could not watch /nonexistent/pellix-vault: No such file or directory");
}
