// The library and media kinds end to end: a real vault scanned by the host's own tasks, real TLS on
// loopback and a device that speaks the protocol.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "pellix/host/core/registry.h"
#include "pellix/host/media/art.h"
#include "pellix/host/media/imaging.h"
#include "pellix/host/server/replies.h"
#include "pellix/testing/vaults.h"
#include "server_support.h"
#include "media_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using pellix::testing::library_video_bytes;
using namespace std::chrono_literals;
using pellix::json::read;
namespace fs = std::filesystem;

namespace {

// Looks in the raw reply text, so an omitted key is told apart from one that reads back as an
// empty value. The match needs the colon straight after the closing quote and ignores nesting
// depth.
bool has_key(const std::string& body, std::string_view key) {
  return body.find(fmt::format("\"{}\":", key)) != std::string::npos;
}

// The folder named here need not exist: one test passes a missing one to get a host with no drive
// to serve.
HostConfig media_config_for(const fs::path& vault) {
  auto config = config_without_pin();
  config.vault_path = vault;
  config.vault_name = "Media";
  config.library_enabled = true;
  return config;
}

// A vault with a film and its subtitles, a photo and a song, served and scanned once.
struct MediaVault {
  // Must stay ahead of `vault`, whose initialiser reads `drive.path`; members are initialised in
  // the order they are declared.
  TempDir drive;
  fs::path vault = drive.path / "Media";
  // As a base class this is complete before any member of MediaHost is built, so the files are on
  // disk when the host starts sharing.
  MediaVault() {
    sparse_file(vault / "Films" / "Heat.1995.1080p.mkv", library_video_bytes);
    // Shares the film's whole name up to the extension, which makes it the film's own track; the
    // next file only sits in the same folder and is listed among the others.
    write_file(vault / "Films" / "Heat.1995.1080p.en.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
    write_file(vault / "Films" / "Other.srt", "1\n");
    // Counts as music in the collections but not as a library item, so the index settles at one.
    write_file(vault / "Music" / "song.mp3", "id3");
  }
};

// `sharing` comes before `phone` because the client connects to its port, and is destroyed after
// it.
struct MediaHost : MediaVault {
  SharingHost sharing{media_config_for(vault)};
  DeviceClient phone{sharing.port};
  std::string token;

  MediaHost() {
    token = sharing.pair(phone);
    // All three conditions are needed: the film is filed, a scan has been clocked and none is
    // running. Otherwise a test could note a revision that the scan then changes. A gtest ASSERT
    // cannot be used in a constructor, so a timeout marks the test failed but lets it run on.
    EXPECT_TRUE(eventually([&] {
      auto& s = sharing.state();
      return s.library.index.lock()->items.size() == 1u && s.library.scan_clock.copy().has_value() && !s.library.scanning.load();
    }));
  }
  HostState& state() { return sharing.state(); }
  // A device with no traffic entry yet counts as zero, so the tests need not care whether an entry
  // was made.
  std::uint64_t sent_bytes() {
    auto traffic = traffic_snapshot(state());
    auto found = traffic.find(phone_key());
    return found == traffic.end() ? 0 : found->second.sent;
  }
  // Relies on the phone being the first device listed. The tablets in these tests reuse the
  // phone's token instead of pairing, and `at` throws if the list is empty.
  std::string phone_key() { return devices(state()).at(0).token_hash; }
  // Signs `device` in to a new profile and answers the profile's token.
  static std::string sign_in(DeviceClient& device, std::string_view name) {
    // Doubled braces are fmt's escape for single ones, giving {"name":"Ann","pin":"1234"} for Ann.
    // The name goes in unescaped, so it must hold no quotes. Afterwards the same connection acts
    // for the profile, no longer for the bare device.
    auto created = device.call(Opcode::ProfileCreate, fmt::format(R"({{"name":"{}","pin":"1234"}})", name));
    EXPECT_TRUE(created.ok()) << created.body;
    auto reply = read<SignInReply>(created.body);
    return reply ? reply->token : std::string();
  }
};

}  // namespace

TEST(LibraryKind, AnsweredByRevision) {
  MediaHost h;
  auto revision = h.state().library.index.lock()->revision;
  ASSERT_NE(revision, 0u);
  struct Case {
    std::string body;
    bool items;
  };
  // Only an exact match leaves the items out. At revision 5, a known revision of 5 gets none,
  // while 6 gets the full list, as do an empty body, an unreadable one and one without the key.
  const Case cases[] = {
      {"", true},
      {"not json", true},
      {"{}", true},
      {fmt::format(R"({{"known_revision":{}}})", revision), false},
      {fmt::format(R"({{"known_revision":{}}})", revision + 1), true},
  };
  for (const auto& c : cases) {
    auto reply = h.phone.call(Opcode::Library, c.body);
    ASSERT_TRUE(reply.ok()) << c.body << ": " << reply.body;
    auto library = read<LibraryReply>(reply.body);
    ASSERT_TRUE(library) << reply.body;
    EXPECT_EQ(library->revision, revision) << c.body;
    EXPECT_TRUE(library->enabled);
    EXPECT_FALSE(library->scanning);
    EXPECT_EQ(has_key(reply.body, "items"), c.items) << c.body;
    if (c.items) {
      ASSERT_TRUE(library->items);
      ASSERT_EQ(library->items->size(), 1u);
      EXPECT_EQ(library->items->front().title, "Heat");
    }
  }
  // Lists are not the device's traffic.
  EXPECT_EQ(h.sent_bytes(), 0u);
}

TEST(CollectionsKind, AnsweredByRevisionAndOnlyTheKnownRevisionKeyCounts) {
  MediaHost h;
  auto revision = h.state().library.collections.lock()->revision;
  struct Case {
    std::string body;
    bool collections;
  };
  // Collections reads the key in camel case, where Library reads `known_revision`. The snake case
  // spelling is ignored here, so even the right number brings the full lists.
  const Case cases[] = {
      {"", true},
      {fmt::format(R"({{"knownRevision":{}}})", revision), false},
      {fmt::format(R"({{"known_revision":{}}})", revision), true},
  };
  for (const auto& c : cases) {
    auto reply = h.phone.call(Opcode::Collections, c.body);
    ASSERT_TRUE(reply.ok()) << reply.body;
    auto collections = read<CollectionsReply>(reply.body);
    ASSERT_TRUE(collections) << reply.body;
    EXPECT_EQ(collections->revision, revision);
    EXPECT_EQ(has_key(reply.body, "collections"), c.collections) << c.body;
    if (c.collections) {
      EXPECT_EQ(collections->collections->music.size(), 1u);
    }
  }
}

TEST(LibraryArtKind, ThePosterAsStoredOrNotFound) {
  MediaHost h;
  // Artwork lives beside the host's config file, not in the vault.
  auto poster = pellix::host::media::art_path(h.sharing.host.config_path().parent_path(), "tt0113277");
  fs::create_directories(poster.parent_path());
  // The hex escape stops at the p, which is no hex digit. The text is no real picture, so getting
  // it back equal shows that the bytes are passed on untouched.
  write_file(poster, "\xff\xd8poster bytes");
  auto reply = h.phone.call(Opcode::LibraryArt, R"({"id":"tt0113277"})");
  ASSERT_TRUE(reply.ok()) << reply.body;
  EXPECT_EQ(reply.body, "\xff\xd8poster bytes");

  // An extension, a step to the parent folder, an unknown id and an empty one all get the same
  // answer, which repeats the id as sent. Leaving the key out is a different error, checked after
  // the loop.
  for (std::string id : {"tt0113277.jpg", "../tt0113277", "missing", ""})
    expect_error(h.phone.call(Opcode::LibraryArt, fmt::format(R"({{"id":"{}"}})", id)), "not_found",
                 fmt::format("artwork for {} was not found", id));
  EXPECT_EQ(h.phone.call(Opcode::LibraryArt, "{}").code(), "bad_request");
  EXPECT_EQ(h.sent_bytes(), 0u);
}

TEST(ThumbnailKind, TheEdgeFollowsTheSizeAskedFor) {
  MediaHost h;
  ASSERT_TRUE(pellix::host::media::imaging_ready());
  auto photo = h.vault / "Photos" / "wide.jpg";
  fs::create_directories(photo.parent_path());
  // Draws one red frame 2000 wide, more than the largest edge expected below, so both sizes are
  // real reductions. The test needs ffmpeg on the path, and the single quotes around the file name
  // fail if the path holds one.
  auto command = fmt::format(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=red:s=2000x1000 -frames:v 1 '{}' "
      ">/dev/null 2>&1",
      photo.string());
  ASSERT_EQ(std::system(command.c_str()), 0);

  struct Case {
    std::string body;
    int width;
  };
  // 320 is the default, and 480 is the last size answered with it; one more, 481, moves up to
  // 1600.
  const Case cases[] = {
      {R"({"path":"Photos/wide.jpg"})", 320},
      {R"({"path":"Photos/wide.jpg","size":480})", 320},
      {R"({"path":"Photos/wide.jpg","size":481})", 1600},
  };
  for (const auto& c : cases) {
    auto reply = h.phone.call(Opcode::Thumbnail, c.body);
    ASSERT_TRUE(reply.ok()) << c.body << ": " << reply.body;
    // Written next to the vault and not inside it, so the host does not see the test's own copy as
    // a new photo.
    auto picture = h.drive.path / "got.jpg";
    write_file(picture, reply.body);
    auto image = picture_at(picture);
    ASSERT_TRUE(image) << c.body;
    EXPECT_EQ(vips_image_get_width(image.get()), c.width) << c.body;
  }
  EXPECT_EQ(h.phone.call(Opcode::Thumbnail, R"({"path":"Photos/none.jpg"})").code(), "not_found");
  EXPECT_EQ(h.phone.call(Opcode::Thumbnail, R"({"path":"../outside.jpg"})").ok(), false);
  EXPECT_EQ(h.phone.call(Opcode::Thumbnail, R"({"size":320})").code(), "bad_request");
  EXPECT_EQ(h.sent_bytes(), 0u);
}

TEST(SubtitlesKind, TheVideosTracksAndTheOthersNearIt) {
  MediaHost h;
  auto reply = h.phone.call(Opcode::Subtitles, R"({"path":"Films/Heat.1995.1080p.mkv"})");
  ASSERT_TRUE(reply.ok()) << reply.body;
  auto subtitles = read<SubtitlesReply>(reply.body);
  ASSERT_TRUE(subtitles) << reply.body;
  ASSERT_EQ(subtitles->tracks.size(), 1u);
  EXPECT_EQ(subtitles->tracks.front().path, "Films/Heat.1995.1080p.en.srt");
  ASSERT_EQ(subtitles->others.size(), 1u);
  EXPECT_EQ(subtitles->others.front().path, "Films/Other.srt");

  EXPECT_FALSE(h.phone.call(Opcode::Subtitles, R"({"path":"../Heat.mkv"})").ok());
  // Valid JSON that is not an object is refused here, whereas Progress takes a body it cannot read
  // as a request to list.
  EXPECT_EQ(h.phone.call(Opcode::Subtitles, "[]").code(), "bad_request");
}

TEST(SubtitlesKind, WithoutAServedDriveIsUnavailable) {
  MediaVault media;
  // The host still starts and pairs with its vault folder missing; the refusal comes only when a
  // call needs the drive.
  SharingHost sharing(media_config_for(media.drive.path / "Gone"));
  DeviceClient phone(sharing.port);
  sharing.pair(phone);
  expect_error(phone.call(Opcode::Subtitles, R"({"path":"Films/Heat.1995.1080p.mkv"})"), "unavailable",
               "no drive is being served");
}

TEST(ProgressKind, RecordsForgetsAndListsForTheViewer) {
  MediaHost h;
  auto update = h.phone.call(Opcode::Progress,
                             R"({"update":{"path":"Films/Heat.1995.1080p.mkv","fraction":1.5,"updatedAt":7}})");
  ASSERT_TRUE(update.ok()) << update.body;
  auto entries = read<ProgressReply>(update.body);
  ASSERT_TRUE(entries) << update.body;
  ASSERT_EQ(entries->entries.size(), 1u);
  EXPECT_EQ(entries->entries.front().fraction.value(), 1.0);  // clamped

  // A body that does not read is a plain listing.
  EXPECT_EQ(h.phone.call(Opcode::Progress, "not json").body, update.body);
  // Another viewer of the same device (a profile) has its own positions.
  MediaHost::sign_in(h.phone, "Ann");
  EXPECT_EQ(h.phone.call(Opcode::Progress, "{}").body, R"({"entries":[]})");

  // With the phone's token this is the same device on a fresh connection outside Ann's profile, so
  // it reaches the position recorded before the sign-in, and forgetting it leaves the list empty.
  DeviceClient tablet(h.sharing.port);
  tablet.auth(h.token);
  auto forgot = tablet.call(Opcode::Progress, R"({"forget":"Films/Heat.1995.1080p.mkv"})");
  EXPECT_EQ(forgot.body, R"({"entries":[]})");
}

// Paths no share path can be: refused as a Stat refuses them, before a store holds them; the longest
// share path is stored.
TEST(ProgressKind, APathLongerThanASharePathIsRefusedAsStatRefusesIt) {
  MediaHost h;
  const std::string longest(max_share_path_bytes, 'a');
  const std::string longer = longest + "b";
  // Stat's own answer is kept as the reference for the code and text that the two stores must
  // give.
  auto as_stat = h.phone.call(Opcode::Stat, fmt::format(R"({{"path":"{}"}})", longer));
  ASSERT_EQ(as_stat.message(), "path escapes the share root: " + longer + ": too long");
  auto update = [&](const std::string& path) {
    return h.phone.call(Opcode::Progress,
                        fmt::format(R"({{"update":{{"path":"{}","fraction":0.5,"updatedAt":0}}}})", path));
  };
  expect_error(update(longer), as_stat.code(), as_stat.message());
  EXPECT_EQ(h.phone.call(Opcode::Progress, "{}").body, R"({"entries":[]})");
  auto stored = read<ProgressReply>(update(longest).body);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->entries.size(), 1u);
  EXPECT_EQ(stored->entries.front().path, longest);

  MediaHost::sign_in(h.phone, "Ann");
  auto set = [&](const std::string& path) {
    // The first star is valid and only the second path varies, so a refusal must cover the whole
    // set: the listing after it is empty, not one star long.
    return h.phone.call(Opcode::Stars, fmt::format(R"({{"set":[{{"path":"Films/Heat.mkv","name":"Heat","kind":"file"}},)"
                                                   R"({{"path":"{}","name":"A","kind":"file"}}]}})",
                                                   path));
  };
  expect_error(set(longer), as_stat.code(), as_stat.message());
  EXPECT_EQ(h.phone.call(Opcode::Stars, "{}").body, R"({"stars":[]})");
  auto starred = read<StarsReply>(set(longest).body);
  ASSERT_TRUE(starred);
  EXPECT_EQ(starred->stars.size(), 2u);
}

TEST(StarsKind, KeptForProfilesOnly) {
  MediaHost h;
  expect_error(h.phone.call(Opcode::Stars, "{}"), "denied", "stars are kept on the host for profiles only");

  auto profile_token = MediaHost::sign_in(h.phone, "Ann");
  std::string set = R"({"set":[)";
  // Sends 6000 stars, more than are kept. The first 5000 stay in the order sent, so the last one
  // is number 4999, and the surplus brings no error.
  for (int i = 0; i < 6000; ++i)
    set += fmt::format(R"({}{{"path":"Films/{}.mkv","name":"{}","kind":"file"}})", i ? "," : "", i, i);
  set += "]}";
  auto stars = read<StarsReply>(h.phone.call(Opcode::Stars, set).body);
  ASSERT_TRUE(stars);
  ASSERT_EQ(stars->stars.size(), 5000u);
  EXPECT_EQ(stars->stars.back().path, "Films/4999.mkv");
  EXPECT_EQ(read<StarsReply>(h.phone.call(Opcode::Stars, "not json").body)->stars.size(), 5000u);

  // Signed out elsewhere: the connection loses its profile.
  DeviceClient tablet(h.sharing.port);
  tablet.auth(h.token);
  // The profile is named by the token in the body, so a connection that never signed in to it can
  // end it.
  ASSERT_TRUE(tablet.call(Opcode::ProfileSignOut, fmt::format(R"({{"token":"{}"}})", profile_token)).ok());
  // The order of these two calls matters: the first is told once that the profile is gone, and
  // from then on the connection is the bare device, which may not keep stars.
  expect_error(h.phone.call(Opcode::Stars, "{}"), "signed_out", "signed out of this profile");
  expect_error(h.phone.call(Opcode::Stars, "{}"), "denied", "stars are kept on the host for profiles only");
}

TEST(ChangeFeedOfTheLibrary, AScanThatFindsAFilmTellsTheWatchingDevice) {
  MediaHost h;
  auto& state = h.state();
  auto watcher = run(*h.sharing.host.runtime, wait_change_sender(state));
  ASSERT_NE(watcher, nullptr);
  // Counted before the watch is sent, as the feed may already have receivers; only a rise shows
  // that the tablet has subscribed. A film added sooner could be announced before it listens.
  auto before = watcher->changes().receiver_count();
  DeviceClient tablet(h.sharing.port);
  ASSERT_TRUE(tablet.auth(h.token).ok());
  tablet.send(Opcode::Watch, "not json");
  ASSERT_TRUE(eventually([&] { return watcher->changes().receiver_count() > before; }));

  sparse_file(h.vault / "Films" / "Alien.1979.mkv", library_video_bytes);
  request_scan(h.sharing.host.state);
  // The folder's own changes come first; the notice follows once the film is filed.
  bool told = false;
  // The notice must be the entire frame, and other frames may come before it, so up to 20 are read
  // before giving up.
  for (int frame = 0; frame < 20 && !told; ++frame) {
    auto got = tablet.receive();
    ASSERT_TRUE(got.ok()) << got.body;
    told = got.body == R"({"change":{"kind":"library_changed"}})";
  }
  EXPECT_TRUE(told);
  // Needs no waiting, because the notice is sent only after the film is in the index.
  EXPECT_EQ(state.library.index.lock()->items.size(), 2u);
}
