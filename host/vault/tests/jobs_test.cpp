/*
 * Exercises the file operations of a vault against real folders: path resolution, name rules,
 * listing, stat, ranged reads, folder creation, move, copy, remove, hidden probing and drive
 * space. Most tests fill a temporary vault, call one operation and compare the refusal's kind and
 * full sentence, then look at the drive to see what was left behind. Helper functions turn results
 * into comparable values, so a job that wrongly succeeds shows up as a mismatch. Links leading out
 * of the vault and a withheld configuration folder recur throughout as the boundaries that must
 * hold. The last group repeats the basic reads with a fixture that builds its own vault, and the
 * JSON shape of replies is checked just before it.
 */
#include "pellix/host/vault/jobs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "pellix/host/vault/vault.h"
#include "vault_support.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::testing;
using Kind = HostError::Kind;

namespace {

// Kind and sentence of a failed job, held apart from the result's value type so that results of
// different types compare the same way.
struct Refusal {
  Kind kind;
  std::string text;
};

// A success becomes Kind::Net with "(succeeded)". No test here expects Net, so an operation that
// should have been refused fails the comparison with a readable text.
template <class T>
Refusal refusal(const std::expected<T, HostError>& r) {
  if (r) return {Kind::Net, "(succeeded)"};
  return {r.error().kind(), r.error().text()};
}

// Where the vault finds an existing entry, and the folder and name of a new one.
std::expected<std::filesystem::path, HostError> files_found_path(const Vault& vault, std::string_view path) {
  auto found = Vault(vault).find(path, LastLink::Follow);
  if (!found) return std::unexpected(std::move(found.error()));
  // The found entry is held relative to the share. shown_path turns it into a full path that tests
  // can compare with one on the drive.
  return shown_path(vault, found->share);
}
std::expected<std::filesystem::path, HostError> files_new_path(const Vault& vault, std::string_view path) {
  auto entry = Vault(vault).find_new(path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return shown_path(vault, entry->share);
}

// The sentence is printed when the kind differs, which usually tells at once which other rule
// answered. The what label identifies the row when the call sits in a loop.
void expect_refused(const auto& result, Kind kind, std::string_view text, std::string_view what = {}) {
  auto got = refusal(result);
  EXPECT_EQ(got.kind, kind) << what << ": " << got.text;
  EXPECT_EQ(got.text, text) << what;
}

// A range as the server sends it: opened, then read in pieces (two here, so one starts inside it).
std::expected<std::string, HostError> read_as_sent(const Vault& vault, std::string_view path, std::uint64_t offset,
                                                   std::uint64_t length) {
  // Opening settles how much can be read: range->length is already cut to the end of the file, so
  // the buffer is sized from it and not from the requested length. Asking for 100 bytes at offset
  // 6 of a ten-byte file gives 4, read as two pieces of 2.
  auto range = Vault(vault).open_range(path, offset, length);
  if (!range) return std::unexpected(std::move(range.error()));
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(range->length));
  const std::span<std::uint8_t> out(bytes);
  const std::size_t half = out.size() / 2;
  for (auto piece : {out.first(half), out.subspan(half)}) {
    // A one-byte range splits into 0 and 1, and an empty range into two empty pieces. Skipping
    // them means an empty range succeeds without any read.
    if (piece.empty()) continue;
    // The position counts from the start of the range, not of the file. For the range at offset 6
    // above, the pieces are read at 0 and 2.
    auto at = static_cast<std::uint64_t>(piece.data() - out.data());
    if (auto read = read_range_piece(*range, path, at, piece); !read) return std::unexpected(std::move(read.error()));
  }
  return std::string(bytes.begin(), bytes.end());
}

// Keeps the order of the listing, so comparing the result also checks the sorting.
std::vector<std::string> names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

}  // namespace

// The vault holds one link leading out, one leading to a folder inside, and a withheld folder with
// a real file in it. Together they separate the three kinds of refusal: a malformed path is Proto,
// a link that leaves is Denied, and a withheld entry is NotFound although it exists.
TEST(VaultPaths, EveryEscapeIsRefusedAndLinksInsideAreFollowed) {
  TempVault v;
  v.put("Films/a.mkv", "film");
  v.put("Films/in/b.txt", "b");
  std::ofstream(v.outside / "secret.txt") << "secret";
  fs::create_symlink(v.outside, v.at("out"));
  fs::create_symlink(v.at("Films/in"), v.at("inside"));
  v.withhold("cfg");
  std::ofstream(v.at("cfg/host.json")) << "{}";

  // Proto sentences quote the path exactly as sent, such as "a\..\b", while later refusals quote
  // the cleaned form: "./Films//missing.mkv" is reported as "Films/missing.mkv". The path is the
  // label on failure.
  struct Case {
    std::string path;
    Kind kind;
    std::string text;
  } cases[] = {
      {"../x", Kind::Proto, "path escapes the share root: ../x: contains '..'"},
      {"Films/../../x", Kind::Proto, "path escapes the share root: Films/../../x: contains '..'"},
      {"a\\..\\b", Kind::Proto, "path escapes the share root: a\\..\\b: contains '..'"},
      {"/etc/passwd", Kind::Proto, "path escapes the share root: /etc/passwd: absolute"},
      {"\\etc", Kind::Proto, "path escapes the share root: \\etc: absolute"},
      {"C:/Windows", Kind::Proto, "path escapes the share root: C:/Windows: drive letter"},
      {"Films/con.txt", Kind::Proto, "path escapes the share root: Films/con.txt: reserved Windows device name"},
      {"LPT9", Kind::Proto, "path escapes the share root: LPT9: reserved Windows device name"},
      {"a.\x01", Kind::Proto, "path escapes the share root: a.\x01: contains a control character"},
      {"name. ", Kind::Proto, "path escapes the share root: name. : segment ends with a dot or space"},
      {"./.", Kind::Proto, "path escapes the share root: ./.: resolves to nothing"},
      {"out/secret.txt", Kind::Denied, "out/secret.txt resolves outside the vault"},
      {"out", Kind::Denied, "out resolves outside the vault"},
      {"./Films//missing.mkv", Kind::NotFound, "Films/missing.mkv was not found"},
      {"cfg/host.json", Kind::NotFound, "cfg/host.json was not found"},
      {"cfg", Kind::NotFound, "cfg was not found"},
  };
  for (const auto& c : cases) expect_refused(files_found_path(v.vault, c.path), c.kind, c.text, c.path);

  // An empty path means the root itself. Backslashes separate segments and "." segments drop out,
  // and a path through an inside link comes back as the link's target, so "inside/b.txt" is shown
  // as Films/in/b.txt.
  EXPECT_EQ(*files_found_path(v.vault, ""), v.root);
  EXPECT_EQ(*files_found_path(v.vault, ".\\Films\\a.mkv"), v.at("Films/a.mkv"));
  EXPECT_EQ(*files_found_path(v.vault, "inside/b.txt"), v.at("Films/in/b.txt"));

  // New entries: the parent must resolve inside; the name itself need not exist.
  EXPECT_EQ(*files_new_path(v.vault, "Films/new.txt"), v.at("Films/new.txt"));
  EXPECT_EQ(*files_new_path(v.vault, "top.txt"), v.at("top.txt"));
  // A new entry needs a name, so the empty path that finds the root above is refused here. The
  // other refusals name the parent, which is the part that failed to resolve: "a/b/c" reports
  // "a/b".
  expect_refused(files_new_path(v.vault, ""), Kind::Proto, "path escapes the share root: : empty");
  expect_refused(files_new_path(v.vault, "out/new.txt"), Kind::Denied, "out resolves outside the vault");
  expect_refused(files_new_path(v.vault, "a/b/c"), Kind::NotFound, "a/b was not found");
  expect_refused(files_new_path(v.vault, "cfg/new.txt"), Kind::NotFound, "cfg was not found");
  expect_refused(files_new_path(v.vault, "cfg"), Kind::NotFound, "cfg was not found");
}

// A plain string prefix test would accept "/v/Media2/a" as lying in "/v/Media". Comparing
// component by component refuses it, while a folder still counts as being within itself.
TEST(VaultPaths, ComponentsAreComparedWhole) {
  EXPECT_TRUE(path_within("/v/Media/a", "/v/Media"));
  EXPECT_TRUE(path_within("/v/Media", "/v/Media"));
  EXPECT_TRUE(path_within("/v/Media", "/"));
  EXPECT_FALSE(path_within("/v/Media2/a", "/v/Media"));
  EXPECT_FALSE(path_within("/v", "/v/Media"));
}

// An empty optional means the name is allowed. Forbidden characters are reported by the first one
// in the name, so x|" names the bar and not the quote. Device names are matched without regard to
// case on the part before the dot, with trailing spaces ignored, including a no-break space: "con
// .txt" is refused. The match is on the whole part, so "console.txt" and "lpt10" pass, and so does
// "com0.txt".
TEST(WindowsNames, TheFirstRuleThatFailsDecides) {
  struct Case {
    std::string name;
    std::optional<std::string> sentence;
  } cases[] = {
      {"report?.txt",
       "\u201creport?.txt\u201d cannot be used as a name on the host's drive: Windows does not allow \u201c?\u201d in a "
       "name. Rename it and try again."},
      {"a<b>c",
       "\u201ca<b>c\u201d cannot be used as a name on the host's drive: Windows does not allow \u201c<\u201d in a name. "
       "Rename it and try again."},
      {"x|\"", "\u201cx|\"\u201d cannot be used as a name on the host's drive: Windows does not allow \u201c|\u201d in a "
               "name. Rename it and try again."},
      {"tab\there",
       "\u201ctab\there\u201d cannot be used as a name on the host's drive: Windows does not allow a control character "
       "in a name. Rename it and try again."},
      {"ends.", "\u201cends.\u201d cannot be used as a name on the host's drive: Windows does not allow a name to end in "
                "a dot or a space."},
      {"con .txt", "\u201ccon .txt\u201d is a name Windows keeps for itself, so it cannot be used on the host's drive. "
                   "Rename it and try again."},
      {"nul\u00a0.log", "\u201cnul\u00a0.log\u201d is a name Windows keeps for itself, so it cannot be used on the "
                        "host's drive. Rename it and try again."},
      {"Com7", "\u201cCom7\u201d is a name Windows keeps for itself, so it cannot be used on the host's drive. Rename it "
               "and try again."},
      {"com0.txt", std::nullopt},
      {"console.txt", std::nullopt},
      {"lpt10", std::nullopt},
      {".hidden", std::nullopt},
      {"Café ünïcode.mkv", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_windows_name(c.name), c.sentence) << c.name;
}

// Eight entries are made at the top level and six are expected back. The name that is not valid
// Unicode and the withheld folder are left out without failing the listing.
TEST(FileJobs, ListingIsSortedByLowerCaseNameFromTheListingAlone) {
  TempVault v;
  v.put("b.txt", "bb");
  v.put("A.txt", "a");
  v.put(".hidden", "h");
  v.put("c/inner.txt", "x");
  v.put(".pellix-00112233445566778899aabbccddeeff.part", "part");
  fs::create_symlink(v.at("c"), v.at("Link"));
  v.put("bad\xff.txt", "not unicode");
  v.withhold("config");
  ::chmod(v.at("b.txt").c_str(), 0444);

  auto listed = Vault(v.vault).list("");
  ASSERT_TRUE(listed) << listed.error().text();
  // Compared in lower case, "Link" sorts after "c" and "A.txt" before "b.txt". Plain byte order
  // would put "Link" ahead of "b.txt".
  EXPECT_EQ(names(*listed), (std::vector<std::string>{".hidden", ".pellix-00112233445566778899aabbccddeeff.part",
                                                      "A.txt", "b.txt", "c", "Link"}));
  for (const auto& e : *listed) {
    if (e.name == "c") {
      EXPECT_EQ(e.kind, EntryKind::Dir);
      EXPECT_EQ(e.size, 0u);
    }
    if (e.name == "Link") {
      EXPECT_EQ(e.kind, EntryKind::File);  // links are not followed
    }
    if (e.name == "b.txt") {
      EXPECT_EQ(e.size, 2u);
      // Follows from the 0444 mode set above, which has no write bit.
      EXPECT_TRUE(e.readonly);
    }
    // The .pellix part file starts with a dot too, yet must not be marked hidden.
    EXPECT_EQ(e.hidden, e.name == ".hidden") << e.name;
  }
  expect_refused(Vault(v.vault).list("missing"), Kind::NotFound, "missing was not found");
  // Listing a file is an Io error with the system's text. It is not reported as missing, because
  // the entry itself was found.
  expect_refused(Vault(v.vault).list("b.txt"), Kind::Io, "io: Not a directory");
}

// The entry's name comes from what the path resolves to, not from the path sent. That is why the
// empty path can yield "vault" and "shortcut" yields "Films".
TEST(FileJobs, StatFollowsLinksAndNamesTheRootAfterItsFolder) {
  TempVault v;
  v.put("Films/x.mkv", "12345");
  fs::create_symlink(v.at("Films"), v.at("shortcut"));
  auto root = Vault(v.vault).stat("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "vault");
  EXPECT_EQ(root->kind, EntryKind::Dir);
  auto link = Vault(v.vault).stat("shortcut");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->name, "Films");  // the name stored on the drive
  EXPECT_EQ(link->kind, EntryKind::Dir);
  auto file = Vault(v.vault).stat("Films\\x.mkv");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 5u);

  // The filesystem root has no last component to take a name from, so the vault's own name is
  // used.
  EXPECT_EQ(vault_of("/", "Whole Drive").stat("")->name, "Whole Drive");
  EXPECT_EQ(seconds_toward_zero(1, 900'000'000), 1);
  // Nanoseconds count forward from the second, so -2 s plus 0.1 s is -1.9 s, which cuts to -1.
  // Rounding down would give -2.
  EXPECT_EQ(seconds_toward_zero(-2, 100'000'000), -1);  // 1.9 s before 1970
}

// An offset at or past the end is a success with no bytes, not an error, so a reader can ask
// beyond the end: offsets 10 and 50 in a ten-byte file both give an empty result.
TEST(FileJobs, ReadRangeCutsAtTheEnd) {
  TempVault v;
  v.put("f.bin", "0123456789");
  struct Case {
    std::uint64_t offset, length;
    std::string bytes;
  } cases[] = {{0, 4, "0123"}, {6, 100, "6789"}, {10, 5, ""}, {50, 5, ""}, {3, 0, ""}};
  for (const auto& c : cases) {
    auto got = read_as_sent(v.vault, "f.bin", c.offset, c.length);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.bytes) << c.offset;
  }
  // The empty path resolves to the root folder, so the refusal comes from treating a folder as a
  // file and not from the path rules.
  expect_refused(read_as_sent(v.vault, "", 0, 1), Kind::Io, "io: Is a directory");
  expect_refused(read_as_sent(v.vault, "nope.bin", 0, 1), Kind::NotFound, "nope.bin was not found");
}

// Only the last segment is created; missing parents are refused. The sentence for a missing parent
// uses the cleaned path, "a/b" for "./a//b/c", but an existing target is quoted as sent,
// "./x.txt".
TEST(FileJobs, MakeFolderNamesTheCleanedParentOrThePathAsSent) {
  TempVault v;
  v.put("x.txt", "x");
  ASSERT_TRUE(Vault(v.vault).make_folder("New"));
  EXPECT_TRUE(fs::is_directory(v.at("New")));
  expect_refused(Vault(v.vault).make_folder("./a//b/c"), Kind::NotFound, "a/b was not found");
  expect_refused(Vault(v.vault).make_folder("./x.txt"), Kind::Exists, "./x.txt already exists");
  expect_refused(Vault(v.vault).make_folder("New"), Kind::Exists, "New already exists");
  expect_refused(Vault(v.vault).make_folder(""), Kind::Proto, "path escapes the share root: : empty");
  // The Windows name rules apply whatever filesystem the vault is on, so "?" is refused even where
  // the drive would take it. Only the kind is checked, as the sentences have their own table
  // above.
  auto odd = Vault(v.vault).make_folder("report?.txt");
  EXPECT_EQ(refusal(odd).kind, Kind::BadRequest);
}

TEST(FileJobs, RenameMovesTheEntryItselfAndRefusesToOverwrite) {
  TempVault v;
  v.put("report.txt", "r");
  v.put("other.txt", "o");
  v.put("Folder/inner.txt", "i");
  // A rename that changes nothing but case must not trip the check for an existing target. On a
  // filesystem that ignores case, the new name already finds the old entry.
  ASSERT_TRUE(Vault(v.vault).move("report.txt", "Report.TXT"));
  EXPECT_EQ(v.get("Report.TXT"), "r");
  expect_refused(Vault(v.vault).move("Report.TXT", "other.txt"), Kind::Exists, "other.txt already exists");
  expect_refused(Vault(v.vault).move("gone.txt", "x.txt"), Kind::NotFound, "gone.txt was not found");
  ASSERT_TRUE(Vault(v.vault).move("Folder", "Moved"));
  EXPECT_EQ(v.get("Moved/inner.txt"), "i");

  // A link is renamed as itself; what it points to stays where it is.
  fs::create_symlink(v.at("Moved"), v.at("link"));
  ASSERT_TRUE(Vault(v.vault).move("link", "link2"));
  EXPECT_TRUE(fs::is_symlink(v.at("link2")));
  EXPECT_TRUE(fs::is_directory(v.at("Moved")));
  fs::create_symlink(v.outside, v.at("away"));
  // Resolving "away" would be refused for leading outside the vault. Moving it is allowed because
  // the link itself lies inside and its target is not touched.
  ASSERT_TRUE(Vault(v.vault).move("away", "away2"));
  EXPECT_TRUE(fs::is_symlink(v.at("away2")));
  EXPECT_TRUE(fs::is_directory(v.outside));
}

// A file used as a folder on the way reads as a missing entry, not as a "Not a directory" error.
// As elsewhere, creating a folder names the parent that failed, here "a.txt/b".
TEST(FileJobs, AFileOnTheWayIsNotFoundAndAFolderStaysOutOfItself) {
  TempVault v;
  v.put("a.txt", "a");
  v.put("A/B/inner.txt", "i");
  expect_refused(Vault(v.vault).stat("a.txt/b"), Kind::NotFound, "a.txt/b was not found");
  expect_refused(read_as_sent(v.vault, "a.txt/b", 0, 1), Kind::NotFound, "a.txt/b was not found");
  expect_refused(Vault(v.vault).make_folder("a.txt/b/c"), Kind::NotFound, "a.txt/b was not found");
  // One target lies deeper inside the moved folder and one directly in it. Neither exists yet and
  // both parents do, so only the containment rule can refuse them.
  for (const char* into : {"A/B/A", "A/C"}) {
    expect_refused(Vault(v.vault).move("A", into), Kind::Denied,
                   std::string(into) + " is inside A, and a folder cannot be moved into itself", into);
  }
  EXPECT_EQ(v.get("A/B/inner.txt"), "i");
  // A file beside the folder may still move into it.
  ASSERT_TRUE(Vault(v.vault).move("a.txt", "A/a.txt"));
  EXPECT_EQ(v.get("A/a.txt"), "a");
}

// Copying follows links while moving and removing do not. Every link met inside the source
// therefore has to be resolved and checked again, not just the path that was sent.
TEST(FileJobs, CopyRefusesItselfAndLinksLeadingOut) {
  TempVault v;
  v.put("A/one.txt", "1");
  v.put("A/sub/two.txt", "2");
  fs::create_symlink(v.at("A/one.txt"), v.at("A/sub/alias.txt"));
  ASSERT_TRUE(Vault(v.vault).copy("A", "B"));
  EXPECT_EQ(v.get("B/one.txt"), "1");
  EXPECT_EQ(v.get("B/sub/two.txt"), "2");
  EXPECT_EQ(v.get("B/sub/alias.txt"), "1");  // a link inside the vault is copied as what it leads to
  EXPECT_FALSE(fs::is_symlink(v.at("B/sub/alias.txt")));
  ASSERT_TRUE(Vault(v.vault).copy("A/one.txt", "single.txt"));
  EXPECT_EQ(v.get("single.txt"), "1");

  // "A/B" does not exist, so the containment rule answers. "A/sub" lies inside A as well but
  // exists, and that is reported first, which fixes the order of the two checks.
  expect_refused(Vault(v.vault).copy("A", "A/B"), Kind::Denied, "A/B is inside A, so copying would never finish");
  expect_refused(Vault(v.vault).copy("A", "A/sub"), Kind::Exists, "A/sub already exists");
  expect_refused(Vault(v.vault).copy("A", "B"), Kind::Exists, "B already exists");

  std::ofstream(v.outside / "secret.txt") << "secret";
  fs::create_symlink(v.outside / "secret.txt", v.at("A/sub/leak.txt"));
  // The refusal names the link deep inside the source and not the folder "A" that was asked for.
  // The check after it makes sure the outside file's content did not reach the copy.
  expect_refused(Vault(v.vault).copy("A", "C"), Kind::Denied, "A/sub/leak.txt resolves outside the vault");
  EXPECT_FALSE(fs::exists(v.at("C/sub/leak.txt")));
}

TEST(FileJobs, RemoveActsOnTheEntryItselfAndKeepsTheRoot) {
  TempVault v;
  v.put("Full/a.txt", "a");
  v.put("Keep/k.txt", "k");
  fs::create_directory(v.at("Empty"));
  // The empty path names the root and is refused by the rule that protects it. "./" never gets
  // that far: it cleans to nothing and fails as a malformed path.
  expect_refused(Vault(v.vault).remove("", true), Kind::Denied, "the vault root cannot be removed");
  expect_refused(Vault(v.vault).remove("./", true), Kind::Proto, "path escapes the share root: ./: resolves to nothing");
  expect_refused(Vault(v.vault).remove("Full", false), Kind::NotEmpty, "Full is not empty");
  ASSERT_TRUE(Vault(v.vault).remove("Empty", false));
  ASSERT_TRUE(Vault(v.vault).remove("Full", true));
  EXPECT_FALSE(fs::exists(v.at("Full")));
  expect_refused(Vault(v.vault).remove("Full", true), Kind::NotFound, "Full was not found");

  // Removing a link, even recursively, leaves what it leads to.
  fs::create_symlink(v.at("Keep"), v.at("keep-link"));
  ASSERT_TRUE(Vault(v.vault).remove("keep-link", true));
  EXPECT_EQ(v.get("Keep/k.txt"), "k");
  std::ofstream(v.outside / "precious.txt") << "p";
  fs::create_symlink(v.outside, v.at("out-link"));
  ASSERT_TRUE(Vault(v.vault).remove("out-link", true));
  EXPECT_TRUE(fs::exists(v.outside / "precious.txt"));
  fs::create_symlink(v.at("nowhere"), v.at("dangling"));
  ASSERT_TRUE(Vault(v.vault).remove("dangling", false));
  // The test uses is_symlink because fs::exists follows links. It would say false for a dangling
  // link even if the link were still there.
  EXPECT_FALSE(fs::is_symlink(v.at("dangling")));
  // A link to the root is removed; the root stays.
  fs::create_symlink(v.root, v.at("root-link"));
  ASSERT_TRUE(Vault(v.vault).remove("root-link", true));
  EXPECT_TRUE(fs::exists(v.at("Keep/k.txt")));
}

// The withheld folder lies two levels down, so the rule has to hold for the folder, for what is in
// it, and for folders above it. Direct access is answered as NotFound, the same as for an entry
// that does not exist.
TEST(FileJobs, TheConfigurationFolderIsOutOfEveryDevicesReach) {
  TempVault v;
  v.withhold("home/.config/Pellix");
  v.put("home/.config/Pellix/host.json", "{\"key_der\":\"secret\"}");
  v.put("home/.config/other.conf", "o");
  v.put("home/notes.txt", "n");

  auto listed = Vault(v.vault).list("home/.config");
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"other.conf"}));
  expect_refused(Vault(v.vault).stat("home/.config/Pellix/host.json"), Kind::NotFound,
                 "home/.config/Pellix/host.json was not found");
  expect_refused(read_as_sent(v.vault, "home/.config/Pellix/host.json", 0, 100), Kind::NotFound,
                 "home/.config/Pellix/host.json was not found");
  expect_refused(Vault(v.vault).make_folder("home/.config/Pellix/x"), Kind::NotFound, "home/.config/Pellix was not found");
  expect_refused(Vault(v.vault).remove("home/.config/Pellix", true), Kind::NotFound,
                 "home/.config/Pellix was not found");
  expect_refused(Vault(v.vault).move("home/.config/Pellix", "exposed"), Kind::NotFound,
                 "home/.config/Pellix was not found");
  expect_refused(Vault(v.vault).copy("home/.config/Pellix", "exposed"), Kind::NotFound,
                 "home/.config/Pellix was not found");
  // Moving or removing a folder that holds it would carry it along.
  expect_refused(Vault(v.vault).move("home", "exposed"), Kind::Denied, "home: permission denied");
  // A folder above the withheld one is visible, so it cannot be called missing. The refusal is
  // Denied and covers the whole removal, even though other.conf alone could have been deleted.
  expect_refused(Vault(v.vault).remove("home/.config", true), Kind::Denied, "home/.config: permission denied");
  // A copy of such a folder leaves it out.
  ASSERT_TRUE(Vault(v.vault).copy("home", "copy"));
  EXPECT_EQ(v.get("copy/notes.txt"), "n");
  EXPECT_EQ(v.get("copy/.config/other.conf"), "o");
  EXPECT_FALSE(fs::exists(v.at("copy/.config/Pellix")));
  // Links into it are not a way round.
  fs::create_symlink(v.at("home/.config/Pellix/host.json"), v.at("home/key"));
  expect_refused(read_as_sent(v.vault, "home/key", 0, 100), Kind::NotFound, "home/key was not found");
  // The earlier copy of "home" succeeded because the withheld folder is skipped by itself. A link
  // pointing into it is not skipped but fails the whole copy, so the link had to be made after
  // that first copy.
  expect_refused(Vault(v.vault).copy("home", "copy2"), Kind::NotFound, "home/key was not found");
  // The refused moves and removals above must also have left the file on the drive.
  EXPECT_TRUE(fs::exists(v.at("home/.config/Pellix/host.json")));
}

// The path is walked from the left and ends at the first hidden or missing part.
// ".Photos/missing/a.jpg" is hidden because the dot folder comes first, while
// "Photos/missing/.a.jpg" is not, since the walk ends at "missing" before it reaches the dot file.
TEST(FileJobs, ProbeTestsEveryFolderOnTheWay) {
  TempVault v;
  v.put(".Photos/2019/a.jpg", "x");
  v.put("Photos/2019/.a.jpg", "x");
  v.put("Photos/2019/b.jpg", "x");
  EXPECT_TRUE(Vault(v.vault).probe(".Photos/2019/a.jpg"));
  EXPECT_TRUE(Vault(v.vault).probe(".Photos/missing/a.jpg"));  // the hidden folder is tested first
  EXPECT_TRUE(Vault(v.vault).probe("Photos/2019/.a.jpg"));
  EXPECT_FALSE(Vault(v.vault).probe("Photos/2019/b.jpg"));
  EXPECT_FALSE(Vault(v.vault).probe("Photos/missing/.a.jpg"));
  EXPECT_FALSE(Vault(v.vault).probe(""));
}

// The figures depend on the machine running the test, so only their relation is checked. For a
// folder that is not there the sentence uses the vault's name, "x", and not its path.
TEST(FileJobs, SpaceOfTheVaultsDrive) {
  TempVault v;
  auto space = Vault(v.vault).space();
  ASSERT_TRUE(space);
  auto [free, total] = *space;
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
  auto none = vault_of(v.root / "missing", "x").space();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "x is not connected to the host right now");
}

// Whole strings are compared, so the order of the keys is fixed as well. "hidden" is left out when
// false, while "readonly" is always written, and an empty listing still carries its "entries"
// array. Times before 1970 are written as negative numbers.
TEST(FileReplies, EntriesWriteHiddenOnlyWhenTrue) {
  DirEntry file{"a.txt", EntryKind::File, 5, -2, false, false};
  DirEntry folder{".cache", EntryKind::Dir, 0, 1'700'000'000, true, true};
  EXPECT_EQ(pellix::json::write(StatReply{file}),
            R"({"entry":{"name":"a.txt","kind":"file","size":5,"mtime":-2,"readonly":false}})");
  EXPECT_EQ(pellix::json::write(ListReply{{folder}}),
            R"({"entries":[{"name":".cache","kind":"dir","size":0,"mtime":1700000000,"readonly":true,"hidden":true}]})");
  EXPECT_EQ(pellix::json::write(ListReply{}), R"({"entries":[]})");
}
// The reads the vault walk relies on, in a vault of their own.
namespace {


// Keeps the vault as a subfolder of a directory it owns, so tests have a place just outside the
// vault to put files and links. The process id in the name keeps test processes running side by
// side apart.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = std::filesystem::temp_directory_path() / ("pellix-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "vault");
    // canonical needs an existing path, so the folders are created first. It also resolves links
    // in the temporary directory's own path, without which the comparisons with root_ could fail.
    root_ = std::filesystem::canonical(dir / "vault");
    outside_ = std::filesystem::canonical(dir);
  }
  // The vault lies inside outside_, so one removal takes both. The next test in the same process
  // uses the same folder name and depends on finding it gone.
  void TearDown() override { std::filesystem::remove_all(outside_); }

  // Creates the folders on the way, so "Zebra/x" is enough to make both the folder and the file.
  void add(const std::string& path, const std::string& text = "") {
    auto file = root_ / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  Vault vault() const { return vault_of(root_); }

  std::filesystem::path root_;
  std::filesystem::path outside_;
};

TEST_F(Files, ListingFromTheListingAlone) {
  add("Zebra/x");
  add("apple", "12345");
  add(".hidden");
  add(".pellix-1.part");
  add("Éclair");
  std::filesystem::create_symlink(root_ / "Zebra", root_ / "link");
  add(std::string("bad-\xff-name"));
  auto entries = vault().list("");
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // "Éclair" comes after "Zebra" because its accented letter sorts behind the ASCII ones, even in
  // lower case. The checks by index below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", ".pellix-1.part", "apple", "link", "Zebra", "Éclair"}));
  EXPECT_TRUE((*entries)[0].hidden);
  EXPECT_FALSE((*entries)[1].hidden);  // the host's own upload file stays visible
  EXPECT_EQ((*entries)[2].size, 5u);
  EXPECT_EQ((*entries)[3].kind, EntryKind::File);  // a link counts as a file and is not followed
  EXPECT_EQ((*entries)[4].kind, EntryKind::Dir);
  EXPECT_EQ((*entries)[4].size, 0u);

  auto linked = vault().stat("link");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->kind, EntryKind::Dir);  // followed here
  EXPECT_EQ(linked->name, "Zebra");
  EXPECT_EQ(vault().stat("")->name, "vault");
  EXPECT_EQ(vault().list("missing").error().text(), "missing was not found");
}

// Here the outside folder is the vault's direct parent. "../vault" would lead back to the vault
// itself, yet it is refused for its form before anything is looked up.
TEST_F(Files, ResolutionNeverLeavesTheVault) {
  add("a/b.txt");
  std::ofstream(outside_ / "secret") << "x";
  std::filesystem::create_symlink(outside_, root_ / "out");
  EXPECT_EQ(*files_found_path(vault(), "a//b.txt"), root_ / "a/b.txt");
  EXPECT_EQ(files_found_path(vault(), "out/secret").error().text(), "out/secret resolves outside the vault");
  EXPECT_EQ(files_found_path(vault(), "../vault").error().kind(), HostError::Kind::Proto);
  EXPECT_EQ(files_found_path(vault(), "nothing").error().kind(), HostError::Kind::NotFound);
}

// Covers a hidden folder, a hidden file and a path with neither. The empty path is the root, which
// is never reported as hidden.
TEST_F(Files, ProbeFindsAHiddenFolderOnTheWay) {
  add(".dots/a.jpg");
  add("Photos/2019/a.jpg");
  add("Photos/.b.jpg");
  EXPECT_TRUE(vault().probe(".dots/a.jpg"));
  EXPECT_TRUE(vault().probe("Photos/.b.jpg"));
  EXPECT_FALSE(vault().probe("Photos/2019/a.jpg"));
  EXPECT_FALSE(vault().probe("Photos/gone/.x"));  // stops at the part that does not resolve
  EXPECT_FALSE(vault().probe(""));
}

}  // namespace
