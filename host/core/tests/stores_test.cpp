// The per-vault store files: names from the vault key, loading with defaults, saving.

#include "pellix/host/core/collect_store.h"
#include "pellix/host/core/index_store.h"
#include "pellix/host/core/progress_store.h"
#include "pellix/host/core/quality_store.h"
#include "pellix/host/core/stars_store.h"
#include "pellix/host/core/stores.h"
#include "pellix/host/core/vault_drive.h"
#include "pellix/host/core/limits.h"
#include "pellix/testing/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

using namespace pellix::host;
namespace fs = std::filesystem;
using pellix::testing::read_file;
using pellix::testing::sparse_file;
using pellix::testing::TempDir;
using pellix::testing::write_file;

// Gives each test an empty folder of its own under /tmp and removes it with all it holds
// afterwards.
class StoreFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; root_ is taken from it
    // only after that succeeded.
    char pattern[] = "/tmp/pellix-stores-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the bytes can be read
    // back as soon as put returns.
    std::ofstream(p, std::ios::binary) << text;
  }
  // The way the host saves each store: one saver per store, the host's options for it.
  template <class Record>
  static std::expected<void, pellix::json::SaveError> save(const fs::path& target, Record record,
                                                           pellix::json::StoreOptions options = {}) {
    // The record is moved out inside the callback, which makes the callback good for one snapshot;
    // each save therefore builds its own saver and callback.
    pellix::json::StoreSaver saves(options);
    return saves.save([&] { return pellix::json::StoreSnapshot<Record>{target, std::move(record)}; });
  }
  static std::string contents(const fs::path& p) {
    // A file that cannot be opened gives an empty string rather than an error, so comparing with a
    // text that is not empty also proves the file is there.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
};

// Keys from b3sum over the same texts.
TEST(VaultKey, IsTheStartOfTheBlake3OfThePathText) {
  // The key is 16 hex digits, the first 8 bytes of the hash. Changing how it is made would give
  // every store a new file name, and the files already written would no longer be found.
  EXPECT_EQ(vault_key("/srv/media"), "953e919436d2f8ff");
  EXPECT_EQ(vault_key("D:\\"), "fa62c63e33030184");
  const fs::path folder = "/cfg/Pellix";
  const fs::path vault = "/srv/media";
  // One vault has the same key in all five names; only the prefix tells the stores apart.
  EXPECT_EQ(library_index_path(folder, vault), "/cfg/Pellix/library-953e919436d2f8ff.json");
  EXPECT_EQ(collections_path(folder, vault), "/cfg/Pellix/collections-953e919436d2f8ff.json");
  EXPECT_EQ(resolutions_path(folder, vault), "/cfg/Pellix/resolutions-953e919436d2f8ff.json");
  EXPECT_EQ(progress_path(folder, vault), "/cfg/Pellix/watched-953e919436d2f8ff.json");
  EXPECT_EQ(stars_file(folder, vault), "/cfg/Pellix/stars-953e919436d2f8ff.json");
  // The path as configured, not a canonical form: a final slash is another vault.
  EXPECT_NE(vault_key("/srv/media/"), vault_key("/srv/media"));
}

TEST_F(StoreFiles, MissingUnreadableAndDamagedFilesStartEmpty) {
  const fs::path missing = root_ / "none.json";
  const fs::path folder = root_ / "a-folder.json";
  fs::create_directories(folder);
  const fs::path damaged = root_ / "damaged.json";
  put(damaged, R"({"items":[],"x":[)");  // cut short

  // A folder stands for a path that exists but cannot be read as a file. Like a missing file it
  // gives the empty value and no parse_error, which is kept for text that was read and did not
  // parse.
  for (const fs::path& p : {missing, folder}) {
    auto library = load_library_index(p, 1000);
    EXPECT_EQ(library.value, Library{});
    EXPECT_FALSE(library.parse_error) << p;
    auto progress = load_progress(p);
    EXPECT_EQ(progress.value, Progress{});
    EXPECT_FALSE(progress.parse_error) << p;
    EXPECT_EQ(load_collections(p, 1000), Stored{});
    EXPECT_TRUE(load_picture_sizes(p).empty());
    EXPECT_TRUE(load_stars(p).empty());
  }

  auto library = load_library_index(damaged, 1000);
  EXPECT_EQ(library.value, Library{});
  ASSERT_TRUE(library.parse_error);
  // The text has 17 characters and ends just after the second opening bracket, so the reader runs
  // out inside that list.
  EXPECT_EQ(library.parse_error->message(), "EOF while parsing a list at line 1 column 17");
  auto progress = load_progress(damaged);
  EXPECT_EQ(progress.value, Progress{});
  ASSERT_TRUE(progress.parse_error);
  EXPECT_EQ(progress.parse_error->message(), "EOF while parsing a list at line 1 column 17");
  // These three loaders return the bare value, so a damaged file looks the same to the caller as a
  // missing one.
  EXPECT_EQ(load_collections(damaged, 1000), Stored{});
  EXPECT_TRUE(load_picture_sizes(damaged).empty());
  EXPECT_TRUE(load_stars(damaged).empty());
  // Loading leaves a damaged file as it was.
  EXPECT_EQ(contents(damaged), R"({"items":[],"x":[)");

  const fs::path wrong_item = root_ / "wrong-item.json";
  // Complete JSON this time, but the item lacks a field. Column 20 is the item's closing brace,
  // the first place where the field is known to be missing.
  put(wrong_item, R"({"items":[{"id":"f"}]})");
  EXPECT_EQ(load_library_index(wrong_item, 0).parse_error->message(), "missing field `kind` at line 1 column 20");
}

// A stored revision other than zero loads as the larger of itself and now: 5 at 1000 becomes 1000,
// while 5000 stays. Zero is left out of the rule and loads as 0.
TEST_F(StoreFiles, RevisionsBelowNowAreRaisedToNowAndZeroStaysZero) {
  const struct {
    std::uint64_t stored;
    std::uint64_t now;
    std::uint64_t loaded;
  } cases[] = {{0, 1000, 0}, {5, 1000, 1000}, {5000, 1000, 5000}, {1000, 1000, 1000}};
  for (const auto& c : cases) {
    const fs::path library = root_ / "library.json";
    const fs::path collections = root_ / "collections.json";
    // The file holds nothing but the revision, so this also relies on the other fields taking
    // their defaults.
    put(library, R"({"revision":)" + std::to_string(c.stored) + "}");
    put(collections, R"({"revision":)" + std::to_string(c.stored) + "}");
    EXPECT_EQ(load_library_index(library, c.now).value.revision, c.loaded) << c.stored;
    EXPECT_EQ(load_collections(collections, c.now).revision, c.loaded) << c.stored;
  }
}

TEST_F(StoreFiles, EachStoreRoundTripsThroughItsFile) {
  // Two levels are missing, so the first save has to create both; the later saves find them there.
  const fs::path folder = root_ / "cfg" / "Pellix";  // not there yet
  const fs::path vault = "/srv/media";

  Library library;
  library.revision = 7;
  library.items.push_back(LibraryItem{});
  library.items[0].id = "f0000000000000000";
  library.items[0].title = "A";
  ASSERT_TRUE(save(library_index_path(folder, vault), library));
  EXPECT_EQ(load_library_index(library_index_path(folder, vault), 0).value, library);
  // The file holds exactly what library_index_text returns, so the two ways of producing the text
  // have to stay in step.
  EXPECT_EQ(contents(library_index_path(folder, vault)), library_index_text(library));

  Stored stored;
  stored.revision = 9;
  stored.collections.photos.push_back(MediaFile{"p.jpg", 1, 2, 3, 4});
  ASSERT_TRUE(save(collections_path(folder, vault), stored));
  EXPECT_EQ(load_collections(collections_path(folder, vault), 0), stored);
  // No .tmp file may remain beside the target once a save has succeeded.
  EXPECT_FALSE(fs::exists(folder / "collections-953e919436d2f8ff.tmp"));

  // The second entry has a key but no resolution. It has to come back as an entry holding nullopt,
  // since a dropped key would make the maps unequal.
  const PictureSizes sizes{{picture_size_key("a.mkv", 1, 2), Resolution{3, 4}}, {"b\n1\n1", std::nullopt}};
  // Unlike the other stores, this one is handed to the saver as finished text, and the loader has
  // to read it back into the same map.
  ASSERT_TRUE(save(resolutions_path(folder, vault), picture_sizes_text(sizes)));
  EXPECT_EQ(load_picture_sizes(resolutions_path(folder, vault)), sizes);

  Progress progress;
  progress.devices["v"]["a"] = Watched{"a", 0.5, 1, 2, 3};
  ASSERT_TRUE(save(progress_path(folder, vault), progress));
  EXPECT_EQ(load_progress(progress_path(folder, vault)).value, progress);

  const Stars stars{{"p", {Star{"a", "b", "c"}}}};
  ASSERT_TRUE(save(stars_file(folder, vault), stars, stars_store_options));
  EXPECT_EQ(load_stars(stars_file(folder, vault)), stars);
  // The exact text pins the field names and their order as well as the values.
  EXPECT_EQ(contents(stars_file(folder, vault)), R"({"p":[{"path":"a","name":"b","kind":"c"}]})");
}

// The stars store lies beside "host.json" and does not make its folder.
TEST_F(StoreFiles, TheStarsStoreDoesNotCreateItsFolder) {
  const fs::path target = root_ / "gone" / "stars-953e919436d2f8ff.json";
  // With the default options the same helper creates missing folders, as the round trip above
  // shows; stars_store_options is what turns this save into an I/O error.
  auto saved = save(target, Stars{}, stars_store_options);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is_io());
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

// The record of which drive the vault is: what a start reads from it, and a damaged one kept aside.

const VaultDrive sample{"/media/films", StoredDrive{0xef53, "0a1b", 7, 2049, 2}};

// The sample's text with spaces after it, `size` bytes in all.
std::string padded_to(std::size_t size) {
  // Spaces after a JSON value are allowed, so the padded text still parses and its length alone
  // decides whether it is accepted. The size must not be below the record's own length, or resize
  // would cut the record.
  std::string text = pellix::json::try_write(sample).value();
  text.resize(size, ' ');
  return text;
}

TEST(VaultDriveRecord, AFileThatIsThereButIsNoRecordSaysWhyAndOneThatIsNotThereIsNone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::optional<VaultDrive> read;  // when it reads
    std::string why;                 // when it does not
  };
  // The limit is inclusive: a file of 65536 bytes is read and one of 65537 is refused.
  const std::string too_long = "it is longer than the 65536 bytes such a record takes at most";
  // The 600 MB file is sparse, so it has its length without that much data being written, and it
  // gets the same answer as a file one byte too long. The text cut short has 25 characters, which
  // is the column its error names.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, std::nullopt, ""},
      {"a record", [](const fs::path& f) { write_file(f, pellix::json::try_write(sample).value()); }, sample, ""},
      {"a record of the longest length", [](const fs::path& f) { write_file(f, padded_to(vault_drive_file_bytes)); },
       sample, ""},
      {"a record one byte past it", [](const fs::path& f) { write_file(f, padded_to(vault_drive_file_bytes + 1)); },
       std::nullopt, too_long},
      {"600 MB", [](const fs::path& f) { sparse_file(f, 600'000'000); }, std::nullopt, too_long},
      {"cut short", [](const fs::path& f) { write_file(f, R"({"vault_path":"/media/fil)"); }, std::nullopt,
       "EOF while parsing a string at line 1 column 25"},
      {"empty", [](const fs::path& f) { write_file(f, ""); }, std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, std::nullopt, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const auto file = vault_drive_path(t.path);
    c.make(file);
    auto loaded = load_vault_drive(file);
    // An empty why means the load succeeds. That includes the missing file, whose result is a
    // success holding nullopt, so callers can tell no record from a record that could not be read.
    if (c.why.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ(*loaded, c.read);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.why);
    }
  }
}

TEST(VaultDriveRecord, ADamagedFileIsKeptAsideWithItsBytesAndTheRecordTakesItsPlace) {
  TempDir t;
  const auto file = vault_drive_path(t.path);
  const auto aside = damaged_vault_drive_path(t.path);
  EXPECT_EQ(aside, t.path / "vault-drive.damaged");
  write_file(file, R"({"vault_path":"/media/fil)");
  // The name for the damaged copy is already taken, so setting aside has to replace the older
  // copy; the check of its bytes below would otherwise find this text.
  write_file(aside, "left by an earlier start");
  // The vault's path is known but its drive is not, and a record without a drive has to survive
  // being written and loaded.
  const VaultDrive unknown{"/media/films", std::nullopt};
  ASSERT_TRUE(set_aside_vault_drive(file, aside, unknown));
  EXPECT_EQ(read_file(aside), R"({"vault_path":"/media/fil)");
  EXPECT_EQ(load_vault_drive(file).value(), unknown);

  // A folder at the name cannot be kept aside: it stays, and nothing is written in its place.
  TempDir u;
  // The entry inside shows that the folder's contents were left alone too, not just that some
  // folder still has the name.
  fs::create_directories(vault_drive_path(u.path) / "inside");
  EXPECT_FALSE(set_aside_vault_drive(vault_drive_path(u.path), damaged_vault_drive_path(u.path), unknown));
  EXPECT_TRUE(fs::is_directory(vault_drive_path(u.path) / "inside"));
  EXPECT_FALSE(fs::exists(damaged_vault_drive_path(u.path)));
}

}  // namespace
