// Files no picture library may see, on a real host on loopback: empty pictures and a FIFO seeded in
// the vault, and an empty photo uploaded by a device, leave the host up and every pass finished; and
// host start is where the picture library starts.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"
#include "pellix/net/blake3.h"
#include "pellix/testing/vaults.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using pellix::testing::library_video_bytes;
namespace fs = std::filesystem;

namespace {

constexpr const char* empty_photos[] = {"x.jpg", "x.jpeg", "x.JPG", "x.png", "x.gif",
                                         "x.webp", "x.tif", "x.heic", "x.bmp"};

HostConfig library_config(const fs::path& vault) {
  auto config = config_without_pin();
  config.vault_path = vault;
  config.vault_name = "Media";
  config.library_enabled = true;
  return config;
}

bool passes_done(HostState& state) {
  return state.library.scan_clock.copy().has_value() && !state.library.scanning.load() &&
         !state.library.sizing.load();
}

// The collections' photo of that path, when it is listed.
std::optional<MediaFile> listed_photo(HostState& state, std::string_view path) {
  auto collections = state.library.collections.lock();
  for (const auto& photo : collections->collections.photos)
    if (photo.path == path) return photo;
  return std::nullopt;
}

void make_photo(const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto command = fmt::format(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=red:s=64x48 -frames:v 1 '{}' "
      ">/dev/null 2>&1",
      file.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace

TEST(UnreadablePictures, SeededInTheVaultLeaveTheHostUpAndEveryPassFinished) {
  TempDir drive;
  fs::path vault = drive.path / "Media";
  for (const char* name : empty_photos) write_file(vault / "Photos" / name, "");
  write_file(vault / "Clips" / "empty.mp4", "");
  // A FIFO would hold its reader, and with it the pass, forever.
  ASSERT_EQ(::mkfifo((vault / "Photos" / "fifo.jpg").c_str(), 0600), 0);
  make_photo(vault / "Photos" / "real.jpg");
  // A film for the picture-size pass, which then measures it (and finds no size in its zeros).
  sparse_file(vault / "Films" / "Heat.1995.1080p.mkv", library_video_bytes);

  SharingHost sharing{library_config(vault)};
  DeviceClient phone{sharing.port};
  sharing.pair(phone);
  auto& state = sharing.state();
  ASSERT_TRUE(eventually([&] { return passes_done(state) && !state.library.picture_sizes.lock()->empty(); }));

  // The walk skips what is not a file at all; a picture of it is refused all the same.
  EXPECT_FALSE(listed_photo(state, "Photos/fifo.jpg"));
  expect_error(phone.call(Opcode::Thumbnail, R"({"path":"Photos/fifo.jpg"})"), "not_found",
               fmt::format("could not make a picture of {}", (fs::canonical(vault) / "Photos" / "fifo.jpg").string()));
  std::vector<std::string> unreadable(std::begin(empty_photos), std::end(empty_photos));
  for (const auto& name : unreadable) {
    SCOPED_TRACE(name);
    auto photo = listed_photo(state, fmt::format("Photos/{}", name));
    ASSERT_TRUE(photo) << "listed, without a size";
    EXPECT_FALSE(photo->width);
    EXPECT_FALSE(photo->height);
    expect_error(phone.call(Opcode::Thumbnail, fmt::format(R"({{"path":"Photos/{}"}})", name)), "not_found",
                 fmt::format("could not make a picture of {}", (fs::canonical(vault) / "Photos" / name).string()));
  }
  expect_error(phone.call(Opcode::Thumbnail, R"({"path":"Clips/empty.mp4"})"), "not_found",
               fmt::format("could not make a picture of {}", (fs::canonical(vault) / "Clips" / "empty.mp4").string()));
  auto real = listed_photo(state, "Photos/real.jpg");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->width, 64u);
  EXPECT_EQ(real->height, 48u);
  EXPECT_TRUE(phone.call(Opcode::Thumbnail, R"({"path":"Photos/real.jpg"})").ok());
  EXPECT_TRUE(phone.call(Opcode::Ping).ok());
}

TEST(UnreadablePictures, AnEmptyPhotoUploadedByADeviceIsFiledAndTheHostStaysUp) {
  TempDir drive;
  fs::path vault = drive.path / "Media";
  make_photo(vault / "real.jpg");
  SharingHost sharing{library_config(vault)};
  DeviceClient phone{sharing.port};
  sharing.pair(phone);
  auto& state = sharing.state();
  ASSERT_TRUE(eventually([&] { return passes_done(state); }));

  auto begun = phone.call(Opcode::WriteBegin, R"({"path":"x.jpg","size":0})");
  ASSERT_TRUE(begun.ok()) << begun.body;
  auto upload = begun.body.substr(begun.body.find("\"upload\":\"") + 10, 32);
  auto committed = phone.call(Opcode::WriteCommit, fmt::format(R"({{"upload":"{}","blake3":"{}","mtime":null}})",
                                                               upload, pellix::net::blake3_hex("")));
  ASSERT_TRUE(committed.ok()) << committed.body;

  // Filed by the arrivals task once the vault has been quiet for a while.
  ASSERT_TRUE(eventually([&] { return listed_photo(state, "x.jpg").has_value(); }));
  EXPECT_FALSE(listed_photo(state, "x.jpg")->width);
  EXPECT_TRUE(phone.call(Opcode::Ping).ok());

  // And a whole pass over it.
  request_scan(sharing.host.state);
  ASSERT_TRUE(state.library.scanning.load()) << "no other pass was running";
  ASSERT_TRUE(eventually([&] { return passes_done(state); }));
  ASSERT_TRUE(listed_photo(state, "x.jpg"));
  EXPECT_FALSE(listed_photo(state, "x.jpg")->width);
  EXPECT_EQ(listed_photo(state, "real.jpg")->width, 64u);
  EXPECT_TRUE(phone.call(Opcode::Ping).ok());
}

// A zero-filled photo of 10 GiB (a preallocated download) asked for by two devices at once, and
// another photo by a third meanwhile: the zeros reach no picture reader and hold no permit, so both
// are answered at once as a picture that could not be made, and the other photo's picture is made.
TEST(UnreadablePictures, AZeroFilledPhotoOfManyGigabytesHoldsNoPermit) {
  TempDir drive;
  fs::path vault = drive.path / "Media";
  fs::create_directories(vault / "Photos");
  sparse_file(vault / "Photos" / "download.jpg", 10ull << 30);
  make_photo(vault / "Photos" / "real.jpg");
  auto config = config_without_pin();
  config.vault_path = vault;
  SharingHost sharing{config};
  DeviceClient phone{sharing.port}, tablet{sharing.port}, laptop{sharing.port};
  sharing.pair(phone);
  sharing.pair(tablet, "Tablet", "tablet-1");
  sharing.pair(laptop, "Laptop", "laptop-1");
  const auto refusal = fmt::format("could not make a picture of {}", (fs::canonical(vault) / "Photos" / "download.jpg").string());

  const auto started = std::chrono::steady_clock::now();
  phone.send(Opcode::Thumbnail, R"({"path":"Photos/download.jpg","size":300})");
  tablet.send(Opcode::Thumbnail, R"({"path":"Photos/download.jpg","size":300})");
  EXPECT_TRUE(laptop.call(Opcode::Thumbnail, R"({"path":"Photos/real.jpg","size":300})").ok());
  expect_error(phone.receive(), "not_found", refusal);
  expect_error(tablet.receive(), "not_found", refusal);
  // Answered, both take about a second; held, the picture library reads the zeros to their end and
  // keeps both permits for minutes. 30 s lies far from both, a loaded two-core machine's answer too.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// The picture library's first start changes the environment, so it must not run while another
// thread starts a child process: host start runs it, and a first picture read elsewhere never does.
// In a process of its own, so that nothing has started the library before.
TEST(HostStartDeathTest, StartsThePictureLibraryAndNoPictureReadDoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TempDir dir;
        make_photo(dir / "real.jpg");
        if (media::imaging_ready()) std::_Exit(2);
        // A picture read on a pool thread before host start: unreadable, and the library not started.
        asio::thread_pool pool(1);
        std::optional<media::PictureSize> size{media::PictureSize{}};
        asio::post(pool, [&] { size = media::image_dimensions(dir / "real.jpg"); });
        pool.join();
        if (size || media::imaging_ready()) std::_Exit(3);

        Host h;
        h.start(fresh_config());
        if (!media::imaging_ready()) std::_Exit(4);
        std::_Exit(media::image_dimensions(dir / "real.jpg") == media::PictureSize{64, 48} ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}
