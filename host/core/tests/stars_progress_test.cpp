#include "pellix/host/core/stars.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "host_support.h"
#include "pellix/host/core/progress.h"

using namespace pellix::host;
using namespace pellix::host::testing;
namespace fs = std::filesystem;

namespace {

Watched watched(std::string path, double fraction, double position = 0, double duration = 0) {
  return {std::move(path), fraction, position, duration, 0};
}

// A host started with an empty folder of its own as the vault.
struct VaultHost : Host {
  fs::path vault = dir.path / "Vault";
  VaultHost() {
    fs::create_directories(vault);
    auto config = fresh_config();
    config.vault_path = vault;
    start(config);
  }
};

}  // namespace

TEST(ViewerKey, ProfileThenDeviceIdThenTokenHash) {
  Device with_id{"hash", "n", 0, 0, true, "0123456789abcdef", false};
  Device without_id{"hash", "n", 0, 0, true, "", false};
  EXPECT_EQ(viewer_key(with_id, ProfileSession{"p1", "t"}), "profile:p1");
  EXPECT_EQ(viewer_key(with_id, std::nullopt), "0123456789abcdef");
  EXPECT_EQ(viewer_key(without_id, std::nullopt), "hash");
  EXPECT_EQ(viewer_key(std::nullopt, std::nullopt), std::nullopt);
}

TEST(WatchProgress, StoreRules) {
  Progress p;
  store_watched(p, "v", watched("  ", 0.5), 10);
  EXPECT_TRUE(p.devices.empty());
  store_watched(p, "v", watched("a.mkv", 1.7, -3, 100), 10);
  auto a = p.devices["v"]["a.mkv"];
  EXPECT_EQ(a.fraction.value(), 1.0);
  EXPECT_EQ(a.position.value(), 0.0);
  EXPECT_EQ(a.updatedAt, 10);
  // A report without a duration does not undo a further position.
  store_watched(p, "v", watched("a.mkv", 0.2, 5, 0), 11);
  EXPECT_EQ(p.devices["v"]["a.mkv"].fraction.value(), 1.0);
  store_watched(p, "v", watched("a.mkv", 0.2, 5, 50), 12);
  EXPECT_EQ(p.devices["v"]["a.mkv"].fraction.value(), 0.2);

  for (int i = 0; i < 2005; ++i) store_watched(p, "w", watched("f" + std::to_string(i), 0.1), 100 + i);
  EXPECT_EQ(p.devices["w"].size(), 2000u);
  EXPECT_FALSE(p.devices["w"].contains("f4"));
  EXPECT_TRUE(p.devices["w"].contains("f5"));

  store_watched(p, "x", watched("b", 0.1), 5);
  store_watched(p, "x", watched("a", 0.1), 5);
  store_watched(p, "x", watched("c", 0.1), 6);
  auto listed = list_progress(p, "x");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].path, "c");
  EXPECT_EQ(listed[1].path, "a");
  EXPECT_EQ(listed[2].path, "b");
  EXPECT_TRUE(forget_progress(p, "x", "a"));
  EXPECT_FALSE(forget_progress(p, "x", "a"));
  EXPECT_FALSE(forget_progress(p, "nobody", "a"));
  EXPECT_TRUE(list_progress(p, "nobody").empty());
}

TEST(WatchProgress, RequestsUpdateThenForgetAndSaveTheVaultsFile) {
  VaultHost h;
  auto& s = *h.state;
  EXPECT_TRUE(record_progress(s, watched("a.mkv", 0.5), std::nullopt, std::nullopt).empty());

  auto list = record_progress(s, watched("a.mkv", 0.5), std::nullopt, "dev1");
  ASSERT_EQ(list.size(), 1u);
  auto file = progress_path(h.dir.path / "cfg", h.vault);
  auto stored = parse_progress(read_file(file));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->devices.at("dev1").size(), 1u);

  auto both = record_progress(s, watched("a.mkv", 0.9), std::string("a.mkv"), "dev1");
  EXPECT_TRUE(both.empty());
  EXPECT_TRUE(parse_progress(read_file(file))->devices.at("dev1").empty());
}

TEST(WatchProgress, DevicesChangingTheirIdsNeverPushOutAProfileOrAPairedDevice) {
  VaultHost h;
  auto& s = *h.state;
  Profile ann;
  ann.id = "00000000000000a1";
  ann.name = "Ann";
  s.profiles.accounts.lock()->profiles.push_back(ann);
  s.devices.registry.lock()->devices.push_back(Device{"hash-tv", "TV", 0, 0, true, "", false});

  // The idle profile and the paired device reported first; then a phone under ever new ids.
  auto report = [&](const std::string& viewer) {
    record_progress(s, watched("a.mkv", 0.5), std::nullopt, viewer);
    h.clock.unix_seconds += 1;
  };
  report("profile:00000000000000a1");
  report("hash-tv");
  for (int i = 0; i < 63; ++i) report(fmt::format("phone-id-{:02}", i));

  auto stored = s.profiles.progress.lock()->store.devices;
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_TRUE(stored.contains("profile:00000000000000a1"));
  EXPECT_TRUE(stored.contains("hash-tv"));
  EXPECT_FALSE(stored.contains("phone-id-00"));
  EXPECT_TRUE(stored.contains("phone-id-62"));
}

TEST(Stars, ExchangeReplacesTheWholeListKeepsTheFirst5000AndSaves) {
  VaultHost h;
  auto& s = *h.state;
  auto file = stars_file(h.dir.path / "cfg", h.vault);

  EXPECT_TRUE(exchange_stars(s, "p1", std::nullopt).empty());
  EXPECT_FALSE(fs::exists(file));  // reading writes nothing

  std::vector<Star> many;
  for (int i = 0; i < 6000; ++i) many.push_back({"f" + std::to_string(i), "F", "video"});
  auto kept = exchange_stars(s, "p1", many);
  ASSERT_EQ(kept.size(), 5000u);
  EXPECT_EQ(kept.back().path, "f4999");
  EXPECT_EQ(parse_stars(read_file(file))->at("p1").size(), 5000u);

  EXPECT_TRUE(exchange_stars(s, "p2", std::vector<Star>{}).empty());
  EXPECT_TRUE(parse_stars(read_file(file))->at("p2").empty());
  EXPECT_EQ(exchange_stars(s, "p1", std::nullopt).size(), 5000u);
}

// A list keeps its first stars that fit its bytes, however few; a file's stars whose paths no share path
// can be are dropped as it loads.
TEST(Stars, AListKeepsTheFirstStarsThatFitItsBytes) {
  VaultHost h;
  auto& s = *h.state;
  const std::string name(8u << 20, 'n');
  std::vector<Star> large(6, Star{"a.mkv", name, "video"});
  const auto fit = stars_list_bytes / (name.size() + 10 + star_fixed_bytes);
  ASSERT_LT(fit, large.size());
  EXPECT_EQ(exchange_stars(s, "p1", large).size(), fit);

  auto file = stars_file(h.dir.path / "cfg", h.vault);
  const std::string longer(max_share_path_bytes + 1, 'a');
  write_file(file, fmt::format(R"({{"p1":[{{"path":"{}","name":"A","kind":"video"}},{{"path":"b","name":"B","kind":"video"}}]}})",
                               longer));
  auto loaded = load_stars(file);
  ASSERT_EQ(loaded.at("p1").size(), 1u);
  EXPECT_EQ(loaded.at("p1").front().path, "b");
}

// One profile's list fills the store's bytes; another profile's list is then kept whole, and the first,
// holding most, gives up its last stars for it. The file stays within the bytes, and a file past them
// is cut the same way as it loads.
TEST(Stars, PastTheStoresBytesTheListHoldingMostGivesUpItsLastStars) {
  VaultHost h;
  auto& s = *h.state;
  auto file = stars_file(h.dir.path / "cfg", h.vault);
  auto long_star = [](int i) {
    auto path = fmt::format("{:04}/", i);
    path.resize(max_share_path_bytes, 'p');
    return Star{path, "Name", "video"};
  };
  std::vector<Star> hoard, few;
  for (int i = 0; i < 1500; ++i) hoard.push_back(long_star(i));
  for (int i = 0; i < 50; ++i) few.push_back(long_star(5000 + i));
  const auto filled = exchange_stars(s, "p1", hoard);
  ASSERT_GT(filled.size(), 400u);
  ASSERT_LT(filled.size(), hoard.size());
  EXPECT_TRUE(std::equal(filled.begin(), filled.end(), hoard.begin())) << "its first stars";

  EXPECT_EQ(exchange_stars(s, "p2", few), few);
  const auto cut = exchange_stars(s, "p1", std::nullopt);
  EXPECT_LT(cut.size(), filled.size());
  EXPECT_TRUE(std::equal(cut.begin(), cut.end(), hoard.begin()));
  EXPECT_LE(read_file(file).size(), stars_store_bytes + 64) << "beside the stars, two ids";

  // Both lists at twice the bound in the file.
  Stars written{{"p1", hoard}, {"p2", few}};
  write_file(file, pellix::json::write(written));
  auto loaded = load_stars(file);
  EXPECT_EQ(loaded.at("p2"), few);
  EXPECT_EQ(loaded.at("p1"), cut);
}

TEST(Stars, WithoutAVaultNothingIsWrittenAndADamagedFileStartsEmpty) {
  Host h;
  h.start(fresh_config());
  EXPECT_EQ(exchange_stars(*h.state, "p1", std::vector<Star>{{"a", "A", "film"}}).size(), 1u);
  for (const auto& e : fs::directory_iterator(h.dir.path / "cfg"))
    EXPECT_FALSE(e.path().filename().string().starts_with("stars-")) << e.path();

  Host h2;
  auto vault = h2.dir.path / "Vault";
  fs::create_directories(vault);
  write_file(stars_file(h2.dir.path / "cfg", vault), R"({"p":[{"path":"a","name":"A"}]})");
  auto config = fresh_config();
  config.vault_path = vault;
  clear_log();
  h2.start(config);
  EXPECT_TRUE(h2.state->profiles.stars.copy().store.empty());
  for (const auto& l : log_lines()) EXPECT_EQ(l.text.find("stars"), std::string::npos) << l.text;
}

// A guest device's ten profiles hold more stars between them than the store does, each list less than
// the home device's profile: the guest's party gives way and the home list is kept whole.
TEST(Stars, ADeviceAndTheProfilesItMadeGiveWayAsOneParty) {
  ProfileMakers makers{{"home000000000000", "home"}};
  auto star = [](std::string_view who, int i) {
    auto path = fmt::format("{}/{:04}/", who, i);
    path.resize(200, 's');
    return Star{path, "Name", "video"};
  };
  Stars stars;
  for (int i = 0; i < 300; ++i) stars["home000000000000"].push_back(star("home", i));
  for (int profile = 0; profile < 10; ++profile) {
    const auto id = fmt::format("guest{:011}", profile);
    makers[id] = "guest";
    for (int i = 0; i < 100; ++i) stars[id].push_back(star(id, i));
  }
  const auto home = stars.at("home000000000000");
  EXPECT_GT(keep_stars_within(stars, 150u << 10, {}, makers), 0u);
  EXPECT_EQ(stars.at("home000000000000"), home);
  EXPECT_LE(pellix::json::write(stars).size(), (150u << 10) + 11 * 32) << "beside the stars, eleven ids";
}

// Stores written past their bound (by a host from before it held them to it) are cut as the host
// starts, the host says once how much went, and the cut stores are written back, so the next start
// has nothing to cut.
TEST(ViewerStoresFile, StoresPastTheirBoundAreCutAsTheHostStartsToldOnceAndWrittenBack) {
  Host h;
  const fs::path vault = h.dir.path / "Vault";
  fs::create_directories(vault);
  fs::create_directories(h.dir.path / "cfg");
  const auto progress_file = progress_path(h.dir.path / "cfg", vault);
  const auto stars_file_path = stars_file(h.dir.path / "cfg", vault);
  Progress progress;
  Stars stars;
  for (int i = 0; i < 1500; ++i) {
    auto path = fmt::format("{:04}/", i);
    path.resize(max_share_path_bytes, 'p');
    progress.devices["phone"][path] = {path, 0.5, 10, 600, i};
    stars["p1"].push_back({path, "Name", "video"});
  }
  write_file(progress_file, *pellix::json::try_write(progress));
  write_file(stars_file_path, pellix::json::write(stars));
  auto cut_progress = progress;
  const auto positions_gone = keep_progress_within(cut_progress);
  auto cut_stars = stars;
  const auto stars_gone = keep_stars_within(cut_stars, stars_store_bytes);
  ASSERT_GT(positions_gone, 0u);
  ASSERT_GT(stars_gone, 0u);

  clear_log();
  auto config = fresh_config();
  config.vault_path = vault;
  h.start(config);
  EXPECT_EQ(count_lines("info", fmt::format("let go of {} watch positions past the store's bound", positions_gone)), 1u);
  EXPECT_EQ(count_lines("info", fmt::format("let go of {} stars past the store's bound", stars_gone)), 1u);
  EXPECT_EQ(parse_progress(read_file(progress_file)), cut_progress);
  EXPECT_EQ(parse_stars(read_file(stars_file_path)), cut_stars);
}
