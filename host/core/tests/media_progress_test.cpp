#include "pellix/host/core/progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_support.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using pellix::host::testing::TempDir;
using pellix::host::testing::read_file;
using pellix::host::testing::write_file;

namespace {

Watched report(std::string path, double fraction, double position = 10, double duration = 600,
               std::int64_t device_time = 5) {
  Watched w;
  w.path = std::move(path);
  w.fraction = fraction;
  w.position = position;
  w.duration = duration;
  w.updatedAt = device_time;
  return w;
}

const Watched* stored(const Progress& store, const std::string& viewer, const std::string& path) {
  auto v = store.devices.find(viewer);
  if (v == store.devices.end()) return nullptr;
  auto p = v->second.find(path);
  return p == v->second.end() ? nullptr : &p->second;
}

}  // namespace

TEST(WatchProgress, ReportsAreClampedAndStampedWithTheHostClock) {
  Progress store;
  store_watched(store, "phone", report("a.mkv", 1.7, -3, -1, 99), 1000);
  const Watched* a = stored(store, "phone", "a.mkv");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->fraction.value(), 1.0);
  EXPECT_EQ(a->position.value(), 0.0);
  EXPECT_EQ(a->duration.value(), 0.0);
  EXPECT_EQ(a->updatedAt, 1000) << "the device's own time is ignored";

  store_watched(store, "phone", report("b.mkv", std::nan(""), std::numeric_limits<double>::infinity()), 1000);
  EXPECT_EQ(stored(store, "phone", "b.mkv")->fraction.value(), 0.0);

  // A blank path is not recorded; other paths are kept as sent.
  store_watched(store, "phone", report("  \t", 0.5), 1000);
  store_watched(store, "phone", report(" c.mkv", 0.5), 1000);
  EXPECT_EQ(store.devices["phone"].size(), 3u);
  EXPECT_NE(stored(store, "phone", " c.mkv"), nullptr);
}

TEST(WatchProgress, AReportWithoutDurationLosesOnlyToAStoredOneThatGotFurther) {
  struct Case {
    double duration, fraction;
    bool replaces;
  };
  const Case cases[] = {
      {0, 0.2, false},   // no duration, not as far: the stored entry stays
      {0, 0.8, true},    // no duration but further
      {0, 0.5, true},    // equal fraction: the stored one must be strictly further to stay
      {300, 0.1, true},  // any report with a duration wins
  };
  for (const auto& c : cases) {
    Progress store;
    store_watched(store, "tv", report("a.mkv", 0.5, 300, 600), 100);
    store_watched(store, "tv", report("a.mkv", c.fraction, 20, c.duration), 200);
    const Watched* a = stored(store, "tv", "a.mkv");
    EXPECT_EQ(a->updatedAt, c.replaces ? 200 : 100) << c.duration << " " << c.fraction;
    EXPECT_EQ(a->duration.value(), c.replaces ? c.duration : 600.0);
  }
}

TEST(WatchProgress, AViewerKeepsItsNewest2000Positions) {
  Progress store;
  for (int i = 0; i < 2000; ++i) store_watched(store, "tv", report(fmt::format("{:04}.mkv", i), 0.5), 1000 + i);
  EXPECT_EQ(store.devices["tv"].size(), 2000u);
  store_watched(store, "tv", report("new.mkv", 0.5), 5000);
  EXPECT_EQ(store.devices["tv"].size(), 2000u);
  EXPECT_EQ(stored(store, "tv", "0000.mkv"), nullptr) << "the oldest went";
  EXPECT_NE(stored(store, "tv", "0001.mkv"), nullptr);
  EXPECT_NE(stored(store, "tv", "new.mkv"), nullptr);
}

TEST(WatchProgress, ANewViewerBeyond64TakesThePlaceOfTheLongestQuiet) {
  Progress store;
  store.devices["empty"] = {};  // an empty history counts as time 0
  for (int i = 1; i < 64; ++i) store_watched(store, fmt::format("v{:02}", i), report("a.mkv", 0.5), 100 + i);
  ASSERT_EQ(store.devices.size(), 64u);

  store_watched(store, "v05", report("b.mkv", 0.5), 9000);
  EXPECT_EQ(store.devices.size(), 64u) << "a known viewer removes nobody";

  store_watched(store, "new1", report("a.mkv", 0.5), 9001);
  EXPECT_EQ(store.devices.size(), 64u);
  EXPECT_FALSE(store.devices.contains("empty"));
  store_watched(store, "new2", report("a.mkv", 0.5), 9002);
  EXPECT_FALSE(store.devices.contains("v01"));
  EXPECT_TRUE(store.devices.contains("v02"));

  // Equal times: the smaller key goes first.
  Progress tied;
  for (int i = 0; i < 64; ++i) store_watched(tied, fmt::format("t{:02}", 63 - i), report("a.mkv", 0.5), 100);
  store_watched(tied, "late", report("a.mkv", 0.5), 200);
  EXPECT_FALSE(tied.devices.contains("t00"));
  EXPECT_TRUE(tied.devices.contains("t01"));

  // A store loaded with more viewers is brought below the limit before the new one is added.
  Progress crowded;
  for (int i = 0; i < 70; ++i) crowded.devices[fmt::format("c{:02}", i)][fmt::format("{}.mkv", i)] = report("", 0, 0, 0, i);
  store_watched(crowded, "fresh", report("a.mkv", 0.5), 500);
  EXPECT_EQ(crowded.devices.size(), 64u);
  EXPECT_FALSE(crowded.devices.contains("c06"));
  EXPECT_TRUE(crowded.devices.contains("c07"));
}

TEST(WatchProgress, RoomIsMadeOnlyFromViewersThatAreNobodyReal) {
  const ViewerKeys real = {"profile:p1", "phone-now"};
  // The profile is the longest quiet, the device next; then 62 keys the devices no longer use.
  Progress store;
  store_watched(store, "profile:p1", report("a.mkv", 0.5), 1);
  store_watched(store, "phone-now", report("a.mkv", 0.5), 2);
  for (int i = 0; i < 62; ++i) store_watched(store, fmt::format("phone-old-{:02}", i), report("a.mkv", 0.5), 10 + i);
  ASSERT_EQ(store.devices.size(), 64u);

  store_watched(store, "phone-newer", report("a.mkv", 0.5), 100, real);
  EXPECT_EQ(store.devices.size(), 64u);
  EXPECT_TRUE(store.devices.contains("profile:p1"));
  EXPECT_TRUE(store.devices.contains("phone-now"));
  EXPECT_FALSE(store.devices.contains("phone-old-00"));
  EXPECT_TRUE(store.devices.contains("phone-newer"));

  // Every stored viewer is real: the new one is added all the same.
  Progress household;
  ViewerKeys everyone;
  for (int i = 0; i < 65; ++i) everyone.insert(fmt::format("profile:{:02}", i));
  for (int i = 0; i < 64; ++i) store_watched(household, fmt::format("profile:{:02}", i), report("a.mkv", 0.5), i, everyone);
  store_watched(household, "profile:64", report("a.mkv", 0.5), 100, everyone);
  EXPECT_EQ(household.devices.size(), 65u);

  // A crowded store gives up only what is not real, oldest first.
  Progress crowded;
  for (int i = 0; i < 70; ++i) crowded.devices[fmt::format("c{:02}", i)]["a.mkv"] = report("a.mkv", 0, 0, 0, i);
  store_watched(crowded, "fresh", report("a.mkv", 0.5), 500, {"c00", "c01", "c02", "c03", "c04", "c05", "c06", "c07"});
  EXPECT_EQ(crowded.devices.size(), 64u);
  EXPECT_TRUE(crowded.devices.contains("c07"));
  EXPECT_FALSE(crowded.devices.contains("c14"));
  EXPECT_TRUE(crowded.devices.contains("c15"));
}

// Viewers past 64 (all real) cannot take the store past its bytes: its oldest positions go first,
// from any viewer, and never the report just stored.
TEST(WatchProgress, PastItsBytesTheStoreGivesUpItsOldestPositions) {
  ViewerKeys everyone;
  for (int i = 0; i < 66; ++i) everyone.insert(fmt::format("profile:{:02}", i));
  // What one more viewer of one position adds to the file as written.
  Progress two;
  store_watched(two, "profile:00", report("a.mkv", 0.5), 100);
  const auto one_viewer = pellix::json::try_write(two)->size();
  store_watched(two, "profile:01", report("a.mkv", 0.5), 101);
  const std::uint64_t one = pellix::json::try_write(two)->size() - one_viewer;
  // A viewer that gave up its one position is still written, with none.
  Progress emptied;
  emptied.devices["profile:00"];
  const std::uint64_t none = pellix::json::try_write(emptied)->size() - pellix::json::try_write(Progress{})->size() + 1;
  Progress store;
  for (int i = 0; i < 66; ++i)
    store_watched(store, fmt::format("profile:{:02}", i), report("a.mkv", 0.5), 100 + i, everyone, 64 * one + 2 * none);
  EXPECT_EQ(store.devices.size(), 66u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(stored(store, fmt::format("profile:{:02}", i), "a.mkv"), nullptr) << i;
  for (int i = 2; i < 66; ++i) EXPECT_NE(stored(store, fmt::format("profile:{:02}", i), "a.mkv"), nullptr) << i;

  // Within its bytes the store keeps what the counts keep; a report larger than the whole bound stays
  // alone.
  Progress roomy;
  for (int i = 0; i < 66; ++i) store_watched(roomy, fmt::format("profile:{:02}", i), report("a.mkv", 0.5), i, everyone);
  EXPECT_EQ(roomy.devices.size(), 66u);
  store_watched(roomy, "profile:00", report(std::string(200, 'p'), 0.5), 500, everyone, one);
  EXPECT_NE(stored(roomy, "profile:00", std::string(200, 'p')), nullptr);
  std::size_t left = 0;
  for (const auto& [_, positions] : roomy.devices) left += positions.size();
  EXPECT_EQ(left, 1u);
}

// One viewer (a read-only device) reports the longest paths without end, half of them made of
// characters the file escapes: the store stays within its bytes as written, that viewer's oldest go
// first, and another viewer holding less keeps every position.
TEST(WatchProgress, AtItsBytesTheViewerHoldingMostGivesUpItsOldestFirst) {
  Progress store;
  for (int i = 0; i < 20; ++i) store_watched(store, "tv", report(fmt::format("Films/{:02}.mkv", i), 0.5), i);
  auto long_path = [](int i) {
    auto path = fmt::format("{:05}/", i);
    path.resize(max_share_path_bytes, i % 2 ? '\x01' : 'p');
    return path;
  };
  std::int64_t now = 1000;
  for (int i = 0; i < 200; ++i) store_watched(store, "phone", report(long_path(i), 0.5), now++);
  EXPECT_LE(pellix::json::write(store).size(), progress_store_bytes + 64) << "beside the positions, two keys";
  EXPECT_EQ(store.devices.at("tv").size(), 20u);
  const auto& phone = store.devices.at("phone");
  ASSERT_GT(phone.size(), 100u);
  ASSERT_LT(phone.size(), 200u);
  // What is left is the newest, every one of them.
  for (int i = 200 - static_cast<int>(phone.size()); i < 200; ++i) EXPECT_TRUE(phone.contains(long_path(i))) << i;

  // The tv reports again: the phone, still holding most, gives up its oldest for it.
  const auto before = phone.size();
  for (int i = 0; i < 20; ++i) store_watched(store, "tv", report(long_path(10'000 + i), 0.5), now++);
  EXPECT_EQ(store.devices.at("tv").size(), 40u);
  EXPECT_LT(store.devices.at("phone").size(), before);
  EXPECT_FALSE(store.devices.at("phone").contains(long_path(200 - static_cast<int>(before))));
  EXPECT_LE(pellix::json::write(store).size(), progress_store_bytes + 64);
}

TEST(WatchProgress, ForgettingAndListing) {
  Progress store;
  store_watched(store, "tv", report("b.mkv", 0.5), 100);
  store_watched(store, "tv", report("a.mkv", 0.5), 100);
  store_watched(store, "tv", report("c.mkv", 0.5), 300);

  std::vector<std::string> order;
  for (const auto& w : list_progress(store, "tv")) order.push_back(w.path);
  EXPECT_EQ(order, (std::vector<std::string>{"c.mkv", "a.mkv", "b.mkv"}));

  EXPECT_TRUE(list_progress(store, "nobody").empty());
  EXPECT_FALSE(store.devices.contains("nobody")) << "listing creates no history";
  EXPECT_FALSE(forget_progress(store, "nobody", "a.mkv"));
  EXPECT_FALSE(forget_progress(store, "tv", "z.mkv"));
  EXPECT_TRUE(forget_progress(store, "tv", "a.mkv"));
  EXPECT_TRUE(forget_progress(store, "tv", "b.mkv"));
  EXPECT_TRUE(forget_progress(store, "tv", "c.mkv"));
  EXPECT_TRUE(store.devices.contains("tv")) << "an emptied history stays";
}

TEST(WatchProgressFile, RoundTripsAndKeepsEntriesAsRead) {
  TempDir dir;
  fs::path file = progress_path(dir.path, "/media/vault");
  EXPECT_EQ(file.parent_path(), dir.path);
  EXPECT_TRUE(file.filename().string().starts_with("watched-"));

  write_file(file, R"({"devices":{"tv":{"a.mkv":{"path":"a.mkv","fraction":0.5,"position":1,"duration":2,"updatedAt":3}}}})");
  auto loaded = load_progress(file);
  EXPECT_FALSE(loaded.parse_error);
  EXPECT_TRUE(loaded.value.entries.empty());
  ASSERT_NE(stored(loaded.value, "tv", "a.mkv"), nullptr);

  loaded.value.entries["old.mkv"] = report("old.mkv", 0.25, 1, 2, 3);
  pellix::json::StoreSaver saves;  // as the host saves it
  ASSERT_TRUE(saves.save([&] { return pellix::json::StoreSnapshot<Progress>{file, loaded.value}; }));
  EXPECT_FALSE(fs::exists(dir / fmt::format("{}.tmp", file.stem().string())));
  std::string text = read_file(file);
  EXPECT_TRUE(text.starts_with(R"({"entries":{"old.mkv":{"path":"old.mkv","fraction":0.25)")) << text;
  EXPECT_EQ(load_progress(file).value, loaded.value);

  write_file(file, "{not json");
  auto damaged = load_progress(file);
  EXPECT_TRUE(damaged.parse_error);
  EXPECT_TRUE(damaged.value.devices.empty());
  EXPECT_FALSE(load_progress(dir / "missing.json").parse_error) << "a missing file is silent";
}

// A position no share path can name was stored before such reports were refused: loading drops it, and
// only it.
TEST(WatchProgressFile, LoadingDropsPositionsWhosePathsNoSharePathCanBe) {
  TempDir dir;
  fs::path file = progress_path(dir.path, "/media/vault");
  const std::string longest(max_share_path_bytes, 'a'), longer = longest + "a";
  auto position = [](const std::string& path) {
    return fmt::format(R"("{0}":{{"path":"{0}","fraction":0.5,"updatedAt":3}})", path);
  };
  write_file(file, fmt::format(R"({{"entries":{{{}}},"devices":{{"tv":{{{},{}}}}}}})", position(longer), position(longest),
                               position(longer)));
  auto loaded = load_progress(file);
  ASSERT_FALSE(loaded.parse_error);
  EXPECT_EQ(loaded.value.entries.size(), 1u) << "entries are written back as read";
  EXPECT_EQ(loaded.value.devices.at("tv").size(), 1u);
  EXPECT_NE(stored(loaded.value, "tv", longest), nullptr);
}

// A file past the store's bytes (written before the bound was as low) is cut as it loads, as a report
// would cut it: the viewer holding most gives up its oldest, the others and `entries` keep theirs.
TEST(WatchProgressFile, AFilePastTheStoresBytesIsCutAsItLoads) {
  TempDir dir;
  fs::path file = progress_path(dir.path, "/media/vault");
  Progress written;
  const std::string tail(max_share_path_bytes - 8, 'x');
  for (int i = 0; i < 1200; ++i) {
    auto path = fmt::format("{:04}/{}", i, tail);
    written.devices["old-phone"][path] = report(path, 0.5, 1, 2, 100 + i);
  }
  for (int i = 0; i < 30; ++i) {
    auto path = fmt::format("Films/{:02}.mkv", i);
    written.devices["tv"][path] = report(path, 0.5, 1, 2, i);
    written.entries[path] = report(path, 0.5, 1, 2, i);
  }
  write_file(file, pellix::json::write(written));
  ASSERT_GT(fs::file_size(file), 2 * progress_store_bytes);

  auto loaded = load_progress(file);
  ASSERT_FALSE(loaded.parse_error);
  EXPECT_LE(pellix::json::write(loaded.value).size(), progress_store_bytes + 64);
  EXPECT_EQ(loaded.value.entries, written.entries);
  EXPECT_EQ(loaded.value.devices.at("tv"), written.devices.at("tv"));
  const auto& phone = loaded.value.devices.at("old-phone");
  ASSERT_GT(phone.size(), 400u);
  ASSERT_LT(phone.size(), 1200u);
  for (const auto& [path, held] : written.devices.at("old-phone"))
    EXPECT_EQ(phone.contains(path), held.updatedAt >= 100 + 1200 - static_cast<std::int64_t>(phone.size())) << path.substr(0, 4);
}

TEST(WatchProgressFile, ClearsOnlyTheHistoriesFromBeforeProfiles) {
  TempDir dir;
  for (const char* name : {"progress-phone.json", "progress-phone.bak", "progress.json", "progress-phone.txt",
                           "Progress-phone.json", "host.json"})
    write_file(dir / name, "{}");
  EXPECT_EQ(clear_legacy_progress(dir.path), 2u);
  for (const char* name : {"progress.json", "progress-phone.txt", "Progress-phone.json", "host.json"})
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_FALSE(fs::exists(dir / "progress-phone.json"));
  EXPECT_EQ(clear_legacy_progress(dir / "missing"), 0u);
}

// A family's five profiles, all made on one tablet, with 2,000 positions each in a NAS-style tree
// (paths of 132 bytes): about 3.6 MB as written, within the bound, so not one position goes. Counted
// at 160 bytes a position beside its path twice, the store lost 110 of its oldest.
TEST(WatchProgress, AFamilysProfilesWithinTheBoundAsWrittenKeepEveryPosition) {
  ProfileMakers makers;
  Progress store;
  std::int64_t now = 1'700'000'000;
  for (int profile = 0; profile < 5; ++profile) {
    const auto id = fmt::format("{:016x}", profile);
    makers[id] = "tablet";
    auto& positions = store.devices["profile:" + id];
    for (int i = 0; i < 2000; ++i) {
      auto path = fmt::format("volume1/Family Media/Series/Show {:04} (20{:02})/Season 01/Show {:04} - S01E{:02} - ",
                              i, i % 25, i, i % 24);
      path.resize(132, 'x');
      positions[path] = {path, 0.4321, 1234.567, 2583.125, now++};
    }
  }
  ASSERT_LE(pellix::json::try_write(store)->size(), progress_store_bytes);
  EXPECT_EQ(keep_progress_within(store, progress_store_bytes, makers), 0u);
  // And as reports come: one more of a profile's watches replaces its position.
  const auto first = store.devices.at("profile:0000000000000000").begin()->first;
  store_watched(store, "profile:0000000000000000", report(first, 0.9, 2000, 2583.125), now, {}, progress_store_bytes, makers);
  std::size_t kept = 0;
  for (const auto& [_, positions] : store.devices) kept += positions.size();
  EXPECT_EQ(kept, 10'000u);
}

// A guest device makes ten profiles and fills them past the bound; a home device holds more than any
// one of the guest's profiles: the guest's party (the device and its profiles) gives way, its profile
// holding most first, and the home device keeps every position. The store ends within its bound as
// written.
TEST(WatchProgress, ADeviceAndTheProfilesItMadeGiveWayAsOneParty) {
  ProfileMakers makers;
  Progress store;
  std::int64_t now = 1000;
  auto path = [](std::string_view who, int i) {
    auto text = fmt::format("{}/{:04}/", who, i);
    text.resize(100, 'p');
    return text;
  };
  for (int i = 0; i < 200; ++i) store_watched(store, "home", report(path("home", i), 0.5), now++, {}, 1u << 20, makers);
  for (int profile = 0; profile < 10; ++profile) {
    const auto id = fmt::format("{:016x}", profile);
    makers[id] = "guest";
    for (int i = 0; i < 100 + profile; ++i)
      store_watched(store, "profile:" + id, report(path(id, i), 0.5), now++, {}, 1u << 20, makers);
  }
  ASSERT_GT(pellix::json::try_write(store)->size(), 200u << 10);
  EXPECT_GT(keep_progress_within(store, 200u << 10, makers), 0u);
  EXPECT_EQ(store.devices.at("home").size(), 200u);
  EXPECT_LT(store.devices.at("profile:0000000000000009").size(), store.devices.at("profile:0000000000000000").size() + 9)
      << "the guest's profile holding most gave first";
  EXPECT_LE(pellix::json::try_write(store)->size(), 200u << 10);
}

namespace {

// The store's kept count of what it holds, against the same store counted afresh. A store no report
// has counted yet is counted at its first.
void expect_counted_as_afresh(const Progress& store, const std::string& after) {
  if (!store.bytes.counted) return;
  Progress afresh = store;
  keep_progress_within(afresh, std::numeric_limits<std::uint64_t>::max());
  ASSERT_EQ(afresh, store);
  EXPECT_EQ(store.bytes.held, afresh.bytes.held) << after;
  EXPECT_EQ(store.bytes.entries, afresh.bytes.entries) << after;
  EXPECT_EQ(store.bytes.viewers, afresh.bytes.viewers) << after;
}

}  // namespace

// Reports, replacements, reports that lose to what is stored, forgets, whole viewers forgotten, new
// viewers making room among 64, cuts at a small bound from viewers and from `entries`, a viewer past
// 2,000 positions: after each, what the store keeps counted is what counting it afresh gives.
TEST(WatchProgress, WhatTheStoreHoldsIsKeptCountedAsPositionsComeAndGo) {
  constexpr std::uint64_t bound = 48u << 10;
  const ProfileMakers makers{{"p1", "tablet"}, {"p2", "tablet"}};
  // A store read from a file: `entries` as read, and a viewer that no longer reports.
  Progress written;
  for (int i = 0; i < 40; ++i) {
    auto path = fmt::format("old/{:02}/{}", i, std::string(300, 'e'));
    written.entries[path] = report(path, 0.5, 1, 2, i);
    written.devices["gone"][path] = report(path, 0.5, 1, 2, i);
  }
  auto store = parse_progress(pellix::json::write(written)).value();
  ASSERT_FALSE(store.bytes.counted);

  const std::vector<std::string> viewers = {"tablet", "profile:p1", "profile:p2", "tv", "gone"};
  std::uint64_t seed = 7;
  auto next = [&](std::uint64_t below) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return (seed >> 33) % below;
  };
  std::int64_t now = 1000;
  for (int step = 0; step < 700; ++step) {
    const auto what = next(100);
    const auto& viewer = viewers[next(viewers.size())];
    const auto n = next(40);
    auto path = fmt::format("{}/{:02}/", viewer, n);
    path.resize(path.size() + n * 53 % 600, n % 3 == 0 ? '\x01' : 'p');
    std::string did;
    if (what < 70) {
      const double duration = next(4) == 0 ? 0 : 600;
      store_watched(store, viewer, report(path, static_cast<double>(next(100)) / 100, 10, duration), now++, {}, bound, makers);
      did = "report";
    } else if (what < 85) {
      forget_progress(store, viewer, path);
      did = "forget";
    } else if (what < 90) {
      forget_viewer(store, viewer);
      did = "forget the viewer";
    } else {
      store_watched(store, fmt::format("passing-{:03}", step), report(path, 0.5), now++, {}, bound, makers);
      did = "a new viewer";
    }
    expect_counted_as_afresh(store, fmt::format("{} at step {}", did, step));
    if (::testing::Test::HasFailure()) return;
  }
  ASSERT_TRUE(store.bytes.counted);
  EXPECT_TRUE(store.entries.size() < written.entries.size()) << "`entries` gave too";
  EXPECT_LE(pellix::json::write(store).size(), bound + 64);

  for (int i = 0; i < 2010; ++i) store_watched(store, "tv", report(fmt::format("{:04}", i), 0.5), now++);
  EXPECT_EQ(store.devices.at("tv").size(), 2000u);
  expect_counted_as_afresh(store, "past 2,000 positions");
}
