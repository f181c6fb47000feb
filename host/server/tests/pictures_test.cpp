// Files no picture library may see, on a real host on loopback: empty pictures and a FIFO seeded in
// the vault, and an empty photo uploaded by a device, leave the host up and every pass finished;
// damaged pictures and videos of many gigabytes hold no permit for long, leave one to another device,
// are decoded once for everyone asking, by any spelling of their path, and then answered at once, and
// keep the host small; a picture a device puts in a photo's place is never served for the photo; and
// host start is where the picture library starts.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "pellix/host/core/registry.h"
#include "pellix/host/media/imaging.h"
#include "pellix/host/media/index.h"
#include "pellix/net/blake3.h"
#include "pellix/net/protocol.h"
#include "pellix/testing/ffmpeg.h"
#include "pellix/testing/vaults.h"
#include "host_process.h"
#include "server_support.h"
#include "media_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using pellix::testing::library_video_bytes;
using namespace std::chrono_literals;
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

void make_photo(const fs::path& file, std::string_view colour = "red") {
  fs::create_directories(file.parent_path());
  auto command = fmt::format(
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c={}:s=64x48 -frames:v 1 '{}' "
      ">/dev/null 2>&1",
      colour, file.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// The colour a thumbnail shows at its centre: 'r' or 'b' where that channel leads, else '?'.
char colour_of(const std::string& jpeg) {
  VipsImage* image = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
  if (!image) return '?';
  double* pixel = nullptr;
  int bands = 0;
  char colour = '?';
  if (vips_getpoint(image, &pixel, &bands, vips_image_get_width(image) / 2, vips_image_get_height(image) / 2,
                    nullptr) == 0 && bands >= 3) {
    if (pixel[0] > pixel[2] + 100) colour = 'r';
    if (pixel[2] > pixel[0] + 100) colour = 'b';
  }
  g_free(pixel);
  g_object_unref(image);
  return colour;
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
        asio::post(pool, [&] { size = dimensions_at(dir / "real.jpg"); });
        pool.join();
        if (size || media::imaging_ready()) std::_Exit(3);

        Host h;
        h.start(fresh_config());
        if (!media::imaging_ready()) std::_Exit(4);
        std::_Exit(dimensions_at(dir / "real.jpg") == media::PictureSize{64, 48} ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

namespace {

const std::string jpeg_start("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);

// A picture of 10 GiB that starts as `start` and goes on in zeros (a damaged copy, an interrupted download).
void damaged_picture(const fs::path& file, const std::string& start) {
  write_file(file, start);
  ASSERT_EQ(::truncate(file.c_str(), 10ll << 30), 0);
}

std::string could_not_make(const fs::path& vault, std::string_view path) {
  return fmt::format("could not make a picture of {}", (fs::canonical(vault) / path).string());
}

}  // namespace

// Damaged pictures of 10 GiB, a JPEG and a WebP that start right and go on in zeros, asked for by one
// device on two connections while another device asks for a real photo: both are answered within the
// decoding time as pictures that could not be made (the WebP before any of it is read whole), the
// photo is made, and the host stays small.
TEST(DamagedPictures, OfManyGigabytesAreGivenUpOnWithinTheirTimeAndLeaveTheHostSmall) {
  TempDir drive;
  fs::path vault = drive.path / "Media";
  fs::create_directories(vault / "Photos");
  make_photo(drive.path / "sample.webp");
  damaged_picture(vault / "Photos" / "a.jpg", jpeg_start);
  damaged_picture(vault / "Photos" / "b.webp", read_file(drive.path / "sample.webp").substr(0, 32));
  make_photo(vault / "Photos" / "real.jpg");
  pellix::host::testing::HostProcess host(fs::canonical(vault));
  DeviceClient phone(host.port, std::chrono::seconds(150)), phone_again(host.port, std::chrono::seconds(150));
  ASSERT_TRUE(phone_again.auth(phone.pair_without_pin("Phone")).ok());
  DeviceClient laptop(host.port, std::chrono::seconds(150));
  laptop.pair_without_pin("Laptop");
  ASSERT_TRUE(phone_again.call(Opcode::Ping).ok());
  ASSERT_TRUE(laptop.call(Opcode::Ping).ok());
  const auto idle = host.resident_bytes();
  std::atomic<bool> watching = true;
  std::atomic<std::size_t> most = idle;
  std::thread watch([&] {
    while (watching) {
      most = std::max(most.load(), host.resident_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const auto started = std::chrono::steady_clock::now();
  phone.send(Opcode::Thumbnail, R"({"path":"Photos/a.jpg","size":300})");
  phone_again.send(Opcode::Thumbnail, R"({"path":"Photos/b.webp","size":300})");
  auto real = laptop.call(Opcode::Thumbnail, R"({"path":"Photos/real.jpg","size":300})");
  expect_error(phone_again.receive(), "not_found", could_not_make(vault, "Photos/b.webp"));
  expect_error(phone.receive(), "not_found", could_not_make(vault, "Photos/a.jpg"));
  const auto took = std::chrono::steady_clock::now() - started;
  watching = false;
  watch.join();
  ASSERT_TRUE(real.ok()) << real.body;
  EXPECT_EQ(colour_of(real.body), 'r');
  // Before, the JPEG was read for a minute or two, and the WebP grew the host by most of a GiB.
  EXPECT_LT(took, picture_decode_time + std::chrono::seconds(20));
  EXPECT_LT(most.load(), idle + (160u << 20)) << "from " << idle;
}

// One device asks for four damaged JPEGs of 10 GiB on four connections, one after the other, and then
// another device for a real photo: the photo is made before the first device's later pictures, though
// it asked after them. (Four blocking threads, as a four-core PC has.)
TEST(DamagedPictures, OneDevicesPicturesLeaveThePermitsToAnotherDeviceThatWaits) {
  TempDir drive;
  fs::path vault = drive.path / "Media";
  fs::create_directories(vault / "Photos");
  const std::vector<std::string> damaged = {"a.jpg", "b.jpg", "c.jpg", "d.jpg"};
  for (const auto& name : damaged) damaged_picture(vault / "Photos" / name, jpeg_start);
  make_photo(vault / "Photos" / "real.jpg");
  auto config = config_without_pin();
  config.vault_path = vault;
  RuntimeThreads threads;
  threads.blocking = 4;
  SharingHost sharing{config, {}, ConverterSetup{}, threads};
  std::vector<std::unique_ptr<DeviceClient>> phones;
  std::string token;
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    phones.push_back(std::make_unique<DeviceClient>(sharing.port, std::chrono::seconds(150)));
    if (i == 0) token = sharing.pair(*phones[0]);
    else ASSERT_TRUE(phones[i]->auth(token).ok());
  }
  DeviceClient laptop(sharing.port, std::chrono::seconds(150));
  sharing.pair(laptop, "Laptop", "laptop-1");
  std::mutex mutex;
  std::vector<std::string> answered;  // in the order the answers came
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    answered.push_back(std::move(what));
  };
  std::vector<std::thread> asking;
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    asking.emplace_back([&, i] {
      auto reply = phones[i]->call(Opcode::Thumbnail, fmt::format(R"({{"path":"Photos/{}","size":300}})", damaged[i]));
      expect_error(reply, "not_found", could_not_make(vault, "Photos/" + damaged[i]));
      note(damaged[i]);
    });
    // In this order: the first takes a permit, the rest wait.
    auto& permits = sharing.state().library.thumbnail_permits;
    ASSERT_TRUE(eventually([&] { return thumbnails_at_once - permits.available() + permits.waiting() == i + 1; }));
  }
  auto real = laptop.call(Opcode::Thumbnail, R"({"path":"Photos/real.jpg","size":300})");
  note("real.jpg");
  for (auto& t : asking) t.join();
  ASSERT_TRUE(real.ok()) << real.body;
  const auto at = [&](const std::string& name) { return std::find(answered.begin(), answered.end(), name) - answered.begin(); };
  EXPECT_LT(at("real.jpg"), at("c.jpg")) << "the other device waited behind every picture of the first";
  EXPECT_LT(at("real.jpg"), at("d.jpg")) << "the other device waited behind every picture of the first";
}

namespace {

// A video of 10 GiB whose first 2 s play and whose rest is zeros (a broken download).
void damaged_video(const fs::path& file) {
  fs::create_directories(file.parent_path());
  ASSERT_TRUE(pellix::testing::ffmpeg(
      fmt::format("-f lavfi -i testsrc=size=640x360:rate=25:duration=2 -pix_fmt yuv420p '{}'", file.string())));
  ASSERT_EQ(::truncate(file.c_str(), 10ll << 30), 0);
}

// A host in a process of its own that tells what its picture work holds in `told`. Four blocking
// threads, as a four-core PC has: the pass that measures the photos' sizes takes one of them for as
// long as a damaged picture's decoding time.
struct PictureHost {
  explicit PictureHost(const fs::path& vault, const fs::path& told_file)
      : told(told_file),
        host(fs::canonical(vault), 0, std::nullopt,
             {"PELLIX_HOST_CHILD_PICTURES=" + told_file.string(), "PELLIX_HOST_CHILD_BLOCKING=4"}) {}
  // Waits until `count` requests have come to the picture work.
  bool asked(std::size_t count) {
    return eventually([&] {
      auto work = read_picture_work(told);
      return work && work->asked() == count;
    });
  }
  fs::path told;
  HostProcess host;
};

using Clock = std::chrono::steady_clock;

// Receives `client`'s answer on a thread of its own, noting when it came.
struct Answer {
  Answer(DeviceClient& client, std::string expected) : thread([&client, this, expected] {
      try {
        expect_error(client.receive(), "not_found", expected);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      at = Clock::now();
    }) {}
  Clock::time_point at;
  std::thread thread;
};

}  // namespace

// One device asks for the pictures of two damaged videos of 10 GiB on two connections, then another
// device for a photo: the photo is made at once on the permit kept for a device that holds none, and
// each video is given up on within the one time of its frame grab, whatever its seek points.
TEST(DamagedMedia, OneDevicesDamagedVideosLeaveAPermitAndAreGivenUpOnWithinTheirTime) {
  TempDir drive;
  fs::path vault = drive.path / "Media";
  damaged_video(vault / "Clips" / "a.mkv");
  damaged_video(vault / "Clips" / "b.mkv");
  make_photo(vault / "Photos" / "real.jpg");
  PictureHost pictures(vault, drive.path / "pictures");
  DeviceClient phone(pictures.host.port, 60s), phone_again(pictures.host.port, 60s);
  ASSERT_TRUE(phone_again.auth(phone.pair_without_pin("Phone")).ok());
  DeviceClient laptop(pictures.host.port, 60s);
  laptop.pair_without_pin("Laptop");

  const auto started = Clock::now();
  phone.send(Opcode::Thumbnail, R"({"path":"Clips/a.mkv","size":300})");
  phone_again.send(Opcode::Thumbnail, R"({"path":"Clips/b.mkv","size":300})");
  Answer a(phone, could_not_make(vault, "Clips/a.mkv"));
  Answer b(phone_again, could_not_make(vault, "Clips/b.mkv"));
  ASSERT_TRUE(pictures.asked(2));
  const auto asked = Clock::now();
  auto real = laptop.call(Opcode::Thumbnail, R"({"path":"Photos/real.jpg","size":300})");
  const auto waited = Clock::now() - asked;
  a.thread.join();
  b.thread.join();
  ASSERT_TRUE(real.ok()) << real.body;
  EXPECT_EQ(colour_of(real.body), 'r');
  // Made at once, the photo takes a fraction of a second; behind the videos' permits it waited for a
  // whole frame grab (15 s, and 75 s when each seek point had a time of its own). 10 s lies between on
  // a loaded two-core machine.
  EXPECT_LT(waited, 10s);
  // The first video had a permit at once, the second after it: each is given up on within its time
  // and some, where each seek point's own time kept the first for 75 s.
  EXPECT_LT(std::min(a.at, b.at) - started, video_frame_time + 15s);
  EXPECT_LT(std::max(a.at, b.at) - started, 2 * video_frame_time + 20s);
}

// Two devices ask for the picture of one damaged JPEG of 64 GiB at once, and a third device for a photo
// meanwhile: the two share one decode, so the photo finds a permit at once; once given up on, the JPEG
// is asked 18 times more on two connections and answered at once every time, its file unchanged.
TEST(DamagedMedia, ADamagedPictureIsDecodedOnceForEveryoneAskingAndRememberedUntilItChanges) {
  TempDir drive;
  fs::path vault = drive.path / "Media";
  fs::create_directories(vault / "Photos");
  // Larger than any decoder reads through within the decoding time, so every decode lasts all of it.
  write_file(vault / "Photos" / "broken.jpg", jpeg_start);
  ASSERT_EQ(::truncate((vault / "Photos" / "broken.jpg").c_str(), 64ll << 30), 0);
  make_photo(vault / "Photos" / "real.jpg");
  const auto broken = could_not_make(vault, "Photos/broken.jpg");
  PictureHost pictures(vault, drive.path / "pictures");
  DeviceClient phone(pictures.host.port, 60s), phone_again(pictures.host.port, 60s);
  ASSERT_TRUE(phone_again.auth(phone.pair_without_pin("Phone")).ok());
  DeviceClient tablet(pictures.host.port, 60s), laptop(pictures.host.port, 60s);
  tablet.pair_without_pin("Tablet");
  laptop.pair_without_pin("Laptop");

  const auto started = Clock::now();
  phone.send(Opcode::Thumbnail, R"({"path":"Photos/broken.jpg","size":300})");
  tablet.send(Opcode::Thumbnail, R"({"path":"Photos/broken.jpg","size":300})");
  Answer first(phone, broken), second(tablet, broken);
  ASSERT_TRUE(pictures.asked(2));
  const auto asked = Clock::now();
  auto real = laptop.call(Opcode::Thumbnail, R"({"path":"Photos/real.jpg","size":300})");
  const auto waited = Clock::now() - asked;
  first.thread.join();
  second.thread.join();
  ASSERT_TRUE(real.ok()) << real.body;
  EXPECT_EQ(colour_of(real.body), 'r');
  // Decoded twice, the JPEG held both permits for the whole decoding time (10 s): 5 s lies between
  // that and the moment the photo takes.
  EXPECT_LT(waited, 5s);
  EXPECT_LT(std::max(first.at, second.at) - started, picture_decode_time + 15s);

  const auto again = Clock::now();
  std::vector<std::thread> asking;
  for (DeviceClient* client : {&phone, &phone_again})
    asking.emplace_back([client, &broken] {
      for (int i = 0; i < 9; ++i)
        expect_error(client->call(Opcode::Thumbnail, R"({"path":"Photos/broken.jpg","size":300})"), "not_found", broken);
    });
  for (auto& t : asking) t.join();
  // Each a decode of its own, the 18 took a minute and more.
  EXPECT_LT(Clock::now() - again, 5s);
}

// Two devices ask for one damaged JPEG of 64 GiB at once, each spelling its path another way, and a
// third device for a photo meanwhile: the two share one decode, so the photo is answered before it ends;
// once given up on, the JPEG asked by two more spellings on both devices is answered with no decode.
TEST(DamagedMedia, ADamagedPictureIsOneFileWhateverTheSpellingOfItsPath) {
  TempDir drive;
  fs::path vault = drive.path / "Media";
  fs::create_directories(vault / "Photos");
  write_file(vault / "bomb.jpg", jpeg_start);
  ASSERT_EQ(::truncate((vault / "bomb.jpg").c_str(), 64ll << 30), 0);
  make_photo(vault / "Photos" / "real.jpg");
  const auto bomb = could_not_make(vault, "bomb.jpg");
  PictureHost pictures(vault, drive.path / "pictures");
  DeviceClient phone(pictures.host.port, 60s), tablet(pictures.host.port, 60s), laptop(pictures.host.port, 60s);
  phone.pair_without_pin("Phone");
  tablet.pair_without_pin("Tablet");
  laptop.pair_without_pin("Laptop");

  std::mutex mutex;
  std::vector<std::string> answered;  // in the order the answers came
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    answered.push_back(std::move(what));
  };
  std::vector<std::thread> asking;
  for (auto [client, spelling] : {std::pair{&phone, "./bomb.jpg"}, std::pair{&tablet, "././bomb.jpg"}})
    asking.emplace_back([&, client, spelling] {
      expect_error(client->call(Opcode::Thumbnail, fmt::format(R"({{"path":"{}","size":300}})", spelling)), "not_found",
                   bomb);
      note(spelling);
    });
  ASSERT_TRUE(pictures.asked(2));
  auto work = read_picture_work(pictures.told);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->sharing, 1u) << "each spelling decoded the picture for itself";
  auto real = laptop.call(Opcode::Thumbnail, R"({"path":"Photos/real.jpg","size":300})");
  note("real.jpg");
  for (auto& t : asking) t.join();
  ASSERT_TRUE(real.ok()) << real.body;
  EXPECT_EQ(colour_of(real.body), 'r');
  EXPECT_EQ(answered.front(), "real.jpg") << "the photo waited for a decode of the damaged picture";

  // A decode of it lasts the whole decoding time; remembered, none is made.
  const auto again = Clock::now();
  asking.clear();
  for (DeviceClient* client : {&phone, &tablet})
    asking.emplace_back([client, &bomb] {
      for (const char* spelling : {".//bomb.jpg", "bomb.jpg/"})
        expect_error(client->call(Opcode::Thumbnail, fmt::format(R"({{"path":"{}","size":300}})", spelling)), "not_found",
                     bomb);
    });
  for (auto& t : asking) t.join();
  EXPECT_LT(Clock::now() - again, picture_decode_time);
}

// A writable device renames the owner's photo away, uploads a picture of its own of the same size and
// modification time at its path, has its thumbnail made, then removes it and renames the photo back:
// a read-only device still gets the owner's picture, for the file at that path is another one.
TEST(ThumbnailCache, APicturePutInAPhotosPlaceIsNeverServedForThePhoto) {
  TempDir drive;
  fs::path vault = drive.path / "Media";
  make_photo(vault / "Photos" / "p.jpg", "red");
  make_photo(drive.path / "own.jpg", "blue");
  std::string owners = read_file(vault / "Photos" / "p.jpg");
  std::string own = read_file(drive.path / "own.jpg");
  // Bytes after a JPEG's end are no part of its picture.
  if (owners.size() < own.size()) owners.resize(own.size(), '\0');
  own.resize(owners.size(), '\0');
  write_file(vault / "Photos" / "p.jpg", owners);
  constexpr std::int64_t taken = 1700000000;
  const auto when = fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(taken)));
  fs::last_write_time(vault / "Photos" / "p.jpg", when);
  auto config = config_without_pin();
  config.vault_path = vault;
  SharingHost sharing{config};
  DeviceClient tablet{sharing.port}, viewer{sharing.port};
  sharing.pair(tablet, "Tablet", "tablet-1");
  sharing.pair(viewer, "Viewer", "viewer-1");
  auto& state = sharing.state();
  const auto viewer_hash = state.devices.registry.lock()->devices.back().token_hash;
  ASSERT_TRUE(set_device_writable(state, viewer_hash, false));

  ASSERT_TRUE(tablet.call(Opcode::Rename, R"({"from":"Photos/p.jpg","to":"Photos/aside.jpg"})").ok());
  auto begun = tablet.call(Opcode::WriteBegin, fmt::format(R"({{"path":"Photos/p.jpg","size":{}}})", own.size()));
  ASSERT_TRUE(begun.ok()) << begun.body;
  auto upload = begun.body.substr(begun.body.find("\"upload\":\"") + 10, 32);
  ASSERT_TRUE(tablet.call(Opcode::WriteChunk, chunk_body(upload, 0, own)).ok());
  auto committed = tablet.call(Opcode::WriteCommit, fmt::format(R"({{"upload":"{}","blake3":"{}","mtime":{}}})", upload,
                                                                pellix::net::blake3_hex(own), taken));
  ASSERT_TRUE(committed.ok()) << committed.body;
  ASSERT_EQ(fs::file_size(vault / "Photos" / "p.jpg"), fs::file_size(vault / "Photos" / "aside.jpg"));
  ASSERT_EQ(fs::last_write_time(vault / "Photos" / "p.jpg"), fs::last_write_time(vault / "Photos" / "aside.jpg"));
  auto planted = tablet.call(Opcode::Thumbnail, R"({"path":"Photos/p.jpg","size":300})");
  ASSERT_TRUE(planted.ok()) << planted.body;
  ASSERT_EQ(colour_of(planted.body), 'b');
  ASSERT_TRUE(tablet.call(Opcode::Remove, R"({"path":"Photos/p.jpg"})").ok());
  ASSERT_TRUE(tablet.call(Opcode::Rename, R"({"from":"Photos/aside.jpg","to":"Photos/p.jpg"})").ok());

  for (int i = 0; i < 2; ++i) {
    auto seen = viewer.call(Opcode::Thumbnail, R"({"path":"Photos/p.jpg","size":300})");
    ASSERT_TRUE(seen.ok()) << seen.body;
    EXPECT_EQ(colour_of(seen.body), 'r') << "the device's picture was served for the owner's photo";
  }
}
