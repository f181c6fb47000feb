// An upload belongs to the device that began it: its temporary file, whose name carries the upload's
// id, reaches no other device through the change feed or a read, no other device can go on with it
// or end it, and a commit is on the drive before it is answered. Real TLS on loopback, a real vault.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "pellix/host/core/limits.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/vault/uploads.h"
#include "pellix/host/vault/watch.h"
#include "pellix/net/blake3.h"
#include "pellix/net/protocol.h"
#include "pellix/platform/disk_sync.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
namespace fs = std::filesystem;

namespace {

// A host sharing a vault, and a device on its own connection that uploads.
struct Uploading {
  TempDir files;
  fs::path vault;
  std::optional<SharingHost> s;
  std::optional<DeviceClient> phone;
  std::string token;  // the phone's

  Uploading() {
    vault = files.path / "Media";
    fs::create_directories(vault);
    vault = fs::canonical(vault);
    auto config = config_without_pin();
    config.vault_path = vault;
    s.emplace(std::move(config));
    phone.emplace(s->port);
    token = s->pair(*phone);
    // The scan at sharing start would tell the feeds of the files a test makes.
    for (int i = 0; i < 3000 && (s->state().library.scanning.load() || !s->state().library.scan_clock.copy()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Another device, paired on its own connection; read-only when `writable` is false.
  std::unique_ptr<DeviceClient> other(std::string_view name, bool writable) {
    auto device = std::make_unique<DeviceClient>(s->port);
    s->pair(*device, name);
    if (!writable) {
      auto hash = s->state().devices.registry.lock()->devices.back().token_hash;
      EXPECT_TRUE(set_device_writable(s->state(), hash, false));
    }
    return device;
  }

  fs::path part(const std::string& upload) const { return vault / (".pellix-" + upload + ".part"); }
};

std::string own_upload_of(const Reply& begun) {
  auto at = begun.body.find("\"upload\":\"");
  return at == std::string::npos ? std::string() : begun.body.substr(at + 10, 32);
}

std::string own_commit_body(std::string_view upload, std::string_view content) {
  return fmt::format(R"({{"upload":"{}","blake3":"{}","mtime":null}})", upload, pellix::net::blake3_hex(content));
}

// Frames of the feed until one holds `wanted`; false when one names an upload's temporary file first.
bool feed_shows_before_any_part_file(DeviceClient& watcher, std::string_view wanted, std::vector<std::string>& seen) {
  for (;;) {
    auto frame = watcher.receive();
    if (!frame.ok()) return false;
    seen.push_back(frame.body);
    if (frame.body.find(".pellix-") != std::string::npos) return false;
    if (frame.body.find(wanted) != std::string::npos) return true;
  }
}

}  // namespace

TEST(OwnUploads, TheFeedOfAnotherDeviceShowsTheUploadOnlyOnceItIsCommitted) {
  Uploading u;
  auto viewer = u.other("Viewer", false);
  auto watcher = run(*u.s->host.runtime, wait_change_sender(u.s->state()));
  ASSERT_NE(watcher, nullptr);
  const auto before = watcher->changes().receiver_count();
  viewer->send(Opcode::Watch);
  for (int i = 0; i < 1000 && watcher->changes().receiver_count() <= before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(watcher->changes().receiver_count(), before);

  const std::string content(5000, 'c');
  auto begun = u.phone->call(Opcode::WriteBegin, R"({"path":"up.bin","size":5000})");
  ASSERT_TRUE(begun.ok()) << begun.body;
  const auto upload = own_upload_of(begun);
  ASSERT_TRUE(u.phone->call(Opcode::WriteChunk, chunk_body(upload, 0, content.substr(0, 2000))).ok());
  // A change of the device's own, so the feed has something to show after the part file's.
  write_file(u.vault / "marker.txt", "m");
  std::vector<std::string> seen;
  EXPECT_TRUE(feed_shows_before_any_part_file(*viewer, R"("path":"marker.txt")", seen)) << fmt::format("{}", fmt::join(seen, "\n"));

  ASSERT_TRUE(u.phone->call(Opcode::WriteChunk, chunk_body(upload, 2000, content.substr(2000))).ok());
  ASSERT_TRUE(u.phone->call(Opcode::WriteCommit, own_commit_body(upload, content)).ok());
  seen.clear();
  EXPECT_TRUE(feed_shows_before_any_part_file(*viewer, R"("path":"up.bin")", seen)) << fmt::format("{}", fmt::join(seen, "\n"));
}

// The temporary file can still be described, but not read, and no other device, writable or not, can
// take the upload over or end it: to them it is an upload that does not exist. The one that began it
// goes on, also on a new connection.
TEST(OwnUploads, OnlyTheDeviceThatBeganAnUploadGoesOnWithItAndNoneReadsItsPartFile) {
  Uploading u;
  auto viewer = u.other("Viewer", false);
  auto tablet = u.other("Tablet", true);
  const std::string content = std::string(3000, 'a') + std::string(3u << 20, 'b');
  auto begun = u.phone->call(Opcode::WriteBegin, fmt::format(R"({{"path":"up.bin","size":{}}})", content.size()));
  ASSERT_TRUE(begun.ok()) << begun.body;
  const auto upload = own_upload_of(begun);
  ASSERT_TRUE(u.phone->call(Opcode::WriteChunk, chunk_body(upload, 0, content.substr(0, 3000))).ok());
  const auto part_name = ".pellix-" + upload + ".part";
  // A link the vault's owner made, under a name that is no part file's.
  fs::create_symlink(part_name, u.vault / "alias.bin");

  // Nor does any device copy it out or move it where its name would no longer keep it.
  for (DeviceClient* device : {tablet.get(), &*u.phone}) {
    for (const auto& path : {part_name, std::string("alias.bin")})
      expect_error(device->call(Opcode::Copy, fmt::format(R"({{"from":"{}","to":"copy.bin"}})", path)), "denied",
                   path + ": permission denied");
    expect_error(device->call(Opcode::Rename, fmt::format(R"({{"from":"{}","to":"moved.bin"}})", part_name)), "denied",
                 part_name + ": permission denied");
  }
  EXPECT_FALSE(fs::exists(u.vault / "copy.bin"));
  EXPECT_FALSE(fs::exists(u.vault / "moved.bin"));
  EXPECT_EQ(fs::file_size(u.part(upload)), 3000u);

  for (DeviceClient* device : {viewer.get(), tablet.get(), &*u.phone}) {
    EXPECT_TRUE(device->call(Opcode::Stat, fmt::format(R"({{"path":"{}"}})", part_name)).ok());
    for (const auto& path : {part_name, std::string("alias.bin")}) {
      expect_error(device->call(Opcode::Read, fmt::format(R"({{"path":"{}","offset":0,"length":100}})", path)), "denied",
                   path + ": permission denied");
      auto batch = device->call(Opcode::ReadBatch, fmt::format(R"({{"paths":["{}"],"accept_compression":false}})", path));
      ASSERT_TRUE(batch.ok()) << batch.body;
      EXPECT_NE(batch.body.find(path + ": permission denied"), std::string::npos) << batch.body;
      // Longer than the upload's id, whose hex digits are in the answer's path and can hold a run of "a".
      EXPECT_EQ(batch.body.find(std::string(64, 'a')), std::string::npos);
    }
  }

  struct Case {
    const char* what;
    Opcode kind;
    std::string body;
  };
  const Case refused[] = {
      {"a resume", Opcode::WriteBegin,
       fmt::format(R"({{"path":"up.bin","size":{},"resume":"{}"}})", content.size(), upload)},
      {"a resume elsewhere", Opcode::WriteBegin, fmt::format(R"({{"path":"other.bin","size":10,"resume":"{}"}})", upload)},
      {"a chunk", Opcode::WriteChunk, chunk_body(upload, 3000, "x")},
      // Large enough to be written into the file while it arrives.
      {"a large chunk", Opcode::WriteChunk, chunk_body(upload, 3000, content.substr(3000))},
      {"a commit", Opcode::WriteCommit, own_commit_body(upload, content.substr(0, 3000))},
  };
  for (const auto& c : refused) {
    expect_error(tablet->call(c.kind, c.body), "bad_request", "no such upload");
    EXPECT_EQ(fs::file_size(u.part(upload)), 3000u) << c.what;
  }
  // An abort of an upload it does not know is no error, and leaves the upload alone.
  EXPECT_TRUE(tablet->call(Opcode::WriteAbort, fmt::format(R"({{"upload":"{}"}})", upload)).ok());
  EXPECT_TRUE(fs::exists(u.part(upload)));
  expect_error(viewer->call(Opcode::WriteAbort, fmt::format(R"({{"upload":"{}"}})", upload)), "denied",
               "this device is paired read-only");

  DeviceClient again(u.s->port);
  ASSERT_TRUE(again.auth(u.token).ok());
  auto resumed = again.call(Opcode::WriteBegin,
                            fmt::format(R"({{"path":"up.bin","size":{},"resume":"{}"}})", content.size(), upload));
  EXPECT_EQ(resumed.body, fmt::format(R"({{"upload":"{}","offset":3000}})", upload));
  ASSERT_TRUE(again.call(Opcode::WriteChunk, chunk_body(upload, 3000, content.substr(3000))).ok());
  ASSERT_TRUE(again.call(Opcode::WriteCommit, own_commit_body(upload, content)).ok());
  EXPECT_TRUE(read_file(u.vault / "up.bin") == content);
}

// The commit syncs the file before it moves it into place and the folder after, and answers only
// then: a sync that fails is the commit's failure.
TEST(OwnUploads, ACommitIsAnsweredOnlyOnceTheFileAndItsFolderAreOnTheDrive) {
  using pellix::platform::SyncKind;
  struct Case {
    const char* what;
    SyncKind failing;
    int error_number;  // 0: none fails
    bool committed;    // the file is in place afterwards
  };
  const Case cases[] = {
      {"no failure", SyncKind::File, 0, true},
      {"the file's sync fails", SyncKind::File, EIO, false},
      {"the folder's sync fails", SyncKind::Folder, EIO, true},
  };
  Uploading u;
  fs::create_directories(u.vault / "In");
  int round = 0;
  for (const auto& c : cases) {
    const auto name = fmt::format("In/up-{}.bin", round++);
    const auto target = u.vault / name;
    const std::string content(1000, 'z');
    auto begun = u.phone->call(Opcode::WriteBegin, fmt::format(R"({{"path":"{}","size":1000}})", name));
    ASSERT_TRUE(begun.ok()) << begun.body;
    const auto upload = own_upload_of(begun);
    const auto part = u.vault / "In" / (".pellix-" + upload + ".part");
    ASSERT_TRUE(u.phone->call(Opcode::WriteChunk, chunk_body(upload, 0, content)).ok());

    struct Seen {
      SyncKind kind;
      fs::path path;
      bool target_there;
    };
    std::mutex lock;
    std::vector<Seen> seen;
    Reply committed;
    {
      pellix::platform::WatchedSyncs watching([&](SyncKind kind, const fs::path& path) {
        std::lock_guard held(lock);
        seen.push_back({kind, path, fs::exists(target)});
        return kind == c.failing ? c.error_number : 0;
      });
      committed = u.phone->call(Opcode::WriteCommit, own_commit_body(upload, content));
    }
    std::lock_guard held(lock);
    if (c.error_number == 0) {
      EXPECT_TRUE(committed.ok()) << c.what << ": " << committed.body;
    } else {
      expect_error(committed, "io", "io: Input/output error");
    }
    EXPECT_EQ(fs::exists(target), c.committed) << c.what;
    EXPECT_FALSE(fs::exists(part)) << c.what;
    const std::size_t syncs = c.failing == SyncKind::File && c.error_number != 0 ? 1 : 2;
    ASSERT_EQ(seen.size(), syncs) << c.what;
    EXPECT_EQ(seen[0].kind, SyncKind::File);
    EXPECT_EQ(seen[0].path, part);
    EXPECT_FALSE(seen[0].target_there) << c.what;
    if (syncs == 2) {
      EXPECT_EQ(seen[1].kind, SyncKind::Folder);
      EXPECT_EQ(seen[1].path, u.vault / "In");
      EXPECT_TRUE(seen[1].target_there) << c.what;
    }
  }
}

// A device that abandoned as many uploads as it may (an app that lost their ids) still begins
// another: its upload whose temporary file has gone unwritten longest, and long enough, is aborted
// to make room, as an abort would. Recent uploads keep their places, and the bound stays.
TEST(OwnUploads, ADeviceThatAbandonedItsUploadsBeginsAnotherInPlaceOfTheIdlest) {
  Uploading u;
  auto begin = [&](const std::string& path) {
    return u.phone->call(Opcode::WriteBegin, fmt::format(R"({{"path":"{}","size":10}})", path));
  };
  std::vector<std::string> begun;
  for (std::size_t i = 0; i < uploads_per_device; ++i) {
    auto reply = begin(fmt::format("f{}.bin", i));
    ASSERT_TRUE(reply.ok()) << i << ": " << reply.body;
    begun.push_back(own_upload_of(reply));
  }
  expect_error(begin("recent.bin"), "bad_request", too_many_uploads_text("recent.bin"));

  auto written_ago = [&](const std::string& upload, std::chrono::minutes ago) {
    fs::last_write_time(u.part(upload), fs::file_time_type::clock::now() - ago);
  };
  for (const auto& upload : begun) written_ago(upload, abandoned_upload_idle + std::chrono::minutes(5));
  written_ago(begun[7], std::chrono::minutes(60));
  auto more = begin("one-more.bin");
  ASSERT_TRUE(more.ok()) << more.body;
  EXPECT_FALSE(fs::exists(u.part(begun[7])));
  expect_error(u.phone->call(Opcode::WriteChunk, chunk_body(begun[7], 0, "x")), "bad_request", "no such upload");
  EXPECT_TRUE(fs::exists(u.part(begun[8])));

  auto another = begin("two-more.bin");
  ASSERT_TRUE(another.ok()) << another.body;
  std::size_t parts = 0;
  for (const auto& item : fs::directory_iterator(u.vault)) parts += item.path().filename().string().starts_with(".pellix-");
  EXPECT_EQ(parts, uploads_per_device);
  // The one begun last goes on as any other.
  const auto upload = own_upload_of(another);
  ASSERT_TRUE(u.phone->call(Opcode::WriteChunk, chunk_body(upload, 0, "0123456789")).ok());
  ASSERT_TRUE(u.phone->call(Opcode::WriteCommit, own_commit_body(upload, "0123456789")).ok());
  EXPECT_EQ(read_file(u.vault / "two-more.bin"), "0123456789");
}
