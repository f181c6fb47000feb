// The file kinds and the change feed end to end: a paired device over real TLS on loopback, a real
// vault in a temporary folder.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pellix/host/core/registry.h"
#include "pellix/host/server/vault_watch.h"
#include "pellix/host/vault/uploads.h"
#include "pellix/net/blake3.h"
#include "pellix/net/protocol.h"
#include "server_support.h"
#include "vault_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
namespace fs = std::filesystem;

namespace {

// A host that shares a vault folder of its own, and one paired device on its connection.
struct VaultSharing {
  TempDir files;
  fs::path vault;
  std::optional<SharingHost> s;
  std::optional<DeviceClient> phone;
  std::string token;

  explicit VaultSharing(bool with_vault = true) {
    vault = files.path / "Media";
    fs::create_directories(vault);
    vault = fs::canonical(vault);
    auto config = config_without_pin();
    if (with_vault) config.vault_path = vault;
    s.emplace(std::move(config));
    phone.emplace(s->port);
    token = s->pair(*phone);
    // Sharing start scans the vault; a scan that walks files a test makes tells the feeds of them.
    for (int i = 0; with_vault && i < 3000 && (s->state().library.scanning.load() || !s->state().library.scan_clock.copy()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string token_hash() { return s->state().devices.registry.lock()->devices.at(0).token_hash; }
  TrafficCounters traffic() { return s->state().traffic.read()[token_hash()]; }
  Reply call(Opcode kind, std::string_view body = {}) { return phone->call(kind, body); }
};

// The start of a request frame whose body the test sends itself, in parts.
std::string frame_start(Opcode kind, std::size_t body_length) {
  std::string header(1, static_cast<char>(kind));
  for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(body_length >> (8 * i)));
  return header;
}

std::string noise(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return out;
}

std::string upload_of(const Reply& begun) {
  auto at = begun.body.find("\"upload\":\"");
  return begun.body.substr(at + 10, 32);
}

}  // namespace

TEST(FileKinds, ADeviceBrowsesReadsAndChangesTheVault) {
  VaultSharing v;
  write_file(v.vault / "Films" / "a.txt", "hello world");
  write_file(v.vault / "b.txt", "bee");

  auto listed = v.call(Opcode::List, R"({"path":""})");
  ASSERT_TRUE(listed.ok()) << listed.body;
  EXPECT_TRUE(listed.body.starts_with(R"({"entries":[{"name":"b.txt","kind":"file","size":3,"mtime":)")) << listed.body;
  EXPECT_NE(listed.body.find(R"({"name":"Films","kind":"dir","size":0,)"), std::string::npos) << listed.body;
  auto stat = v.call(Opcode::Stat, R"({"path":"Films/a.txt"})");
  ASSERT_TRUE(stat.ok()) << stat.body;
  EXPECT_TRUE(stat.body.starts_with(R"({"entry":{"name":"a.txt","kind":"file","size":11,)")) << stat.body;
  expect_error(v.call(Opcode::Stat, R"({"path":"Films/none"})"), "not_found", "Films/none was not found");
  expect_error(v.call(Opcode::List, R"({"path":"../x"})"), "denied",
               "path escapes the share root: ../x: contains '..'");

  auto read = v.call(Opcode::Read, R"({"path":"Films/a.txt","offset":6,"length":100})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.body, "world");
  EXPECT_EQ(v.call(Opcode::Read, R"({"path":"Films/a.txt","offset":11,"length":16777216})").body, "");
  expect_error(v.call(Opcode::Read, R"({"path":"Films/a.txt","offset":0,"length":16777217})"), "bad_request",
               "a single read is limited to 16777216 bytes");
  // A reply is counted once its last write has completed, which may be just after the device has it.
  eventually([&] { return v.traffic().sent == 5u; });
  EXPECT_EQ(v.traffic().sent, 5u);

  auto batch = v.call(Opcode::ReadBatch, R"({"paths":["b.txt"],"accept_compression":false})");
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch.body.substr(0, 8), std::string("PLLX\x01\x00\x00\x00", 8));
  EXPECT_NE(batch.body.find("bee"), std::string::npos);
  eventually([&] { return v.traffic().sent == 5u + batch.body.size(); });
  EXPECT_EQ(v.traffic().sent, 5u + batch.body.size());

  EXPECT_TRUE(v.call(Opcode::Mkdir, R"({"path":"New"})").ok());
  expect_error(v.call(Opcode::Mkdir, R"({"path":"New"})"), "exists", "New already exists");
  EXPECT_TRUE(v.call(Opcode::Copy, R"({"from":"Films","to":"New/Films"})").ok());
  EXPECT_EQ(read_file(v.vault / "New" / "Films" / "a.txt"), "hello world");
  EXPECT_TRUE(v.call(Opcode::Rename, R"({"from":"b.txt","to":"New/c.txt"})").ok());
  EXPECT_EQ(read_file(v.vault / "New" / "c.txt"), "bee");
  expect_error(v.call(Opcode::Remove, R"({"path":"New"})"), "not_empty", "New is not empty");
  EXPECT_TRUE(v.call(Opcode::Remove, R"({"path":"New","recursive":true})").ok());
  EXPECT_FALSE(fs::exists(v.vault / "New"));
  auto space = v.call(Opcode::Space, "ignored");
  ASSERT_TRUE(space.ok());
  EXPECT_TRUE(space.body.starts_with(R"({"free":)")) << space.body;
}

TEST(FileKinds, AnUploadInChunksIsCountedHiddenWhileOpenAndVerifiedAtTheEnd) {
  VaultSharing v;
  const std::string data(1000, 'u');
  auto begun = v.call(Opcode::WriteBegin, R"({"path":"up.bin","size":1000})");
  ASSERT_TRUE(begun.ok()) << begun.body;
  auto upload = upload_of(begun);
  EXPECT_EQ(begun.body, R"({"upload":")" + upload + R"(","offset":0})");

  EXPECT_TRUE(v.call(Opcode::WriteChunk, chunk_body(upload, 0, data.substr(0, 400))).ok());
  expect_error(v.call(Opcode::WriteChunk, chunk_body(upload, 0, "x")), "bad_request",
               "chunk for up.bin arrived at offset 0, expected 400");
  EXPECT_EQ(v.traffic().received, 400u);
  EXPECT_EQ(v.call(Opcode::List, R"({"path":""})").body, R"({"entries":[]})");
  EXPECT_TRUE(v.call(Opcode::Stat, R"({"path":".pellix-)" + upload + R"(.part"})").ok());

  EXPECT_TRUE(v.call(Opcode::WriteChunk, chunk_body(upload, 400, data.substr(400))).ok());
  EXPECT_EQ(v.traffic().received, 1000u);
  auto commit = R"({"upload":")" + upload + R"(","blake3":")" + pellix::net::blake3_hex(data) + R"(","mtime":null})";
  EXPECT_TRUE(v.call(Opcode::WriteCommit, commit).ok());
  EXPECT_EQ(read_file(v.vault / "up.bin"), data);
  expect_error(v.call(Opcode::WriteCommit, commit), "bad_request", "no such upload");

  expect_error(v.call(Opcode::WriteChunk, "abc"), "bad_request",
               "malformed message: chunk payload is 3 bytes, needs at least 24");
  expect_error(v.call(Opcode::WriteCommit, R"({"upload":")" + std::string(30, 'a') + R"(","blake3":"","mtime":null})"),
               "bad_request", "malformed message: upload id is 15 bytes, expected 16");
  EXPECT_TRUE(v.call(Opcode::WriteAbort, R"({"upload":")" + std::string(32, '0') + R"("})").ok());
}

// Replies sent in pieces and bodies read into the connection's kept buffer carry every byte in its
// place, request after request on one connection, whatever their sizes.
TEST(FileKinds, LargeReadsAndChunksOnOneConnectionKeepEveryByte) {
  VaultSharing v;
  std::string content((16u << 20) + 3 * (1u << 20) + 11, '\0');
  std::uint32_t x = 12345;
  for (auto& c : content) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  write_file(v.vault / "big.bin", content);
  struct Case {
    std::uint64_t offset, length;
  };
  const Case reads[] = {{3, 16u << 20}, {(1u << 20) + 5, (5u << 19) + 1}, {0, 1u << 20}, {content.size() - 7, 100}};
  for (const auto& c : reads) {
    auto read = v.call(Opcode::Read, fmt::format(R"({{"path":"big.bin","offset":{},"length":{}}})", c.offset, c.length));
    ASSERT_TRUE(read.ok()) << read.body;
    EXPECT_TRUE(read.body == content.substr(c.offset, c.length)) << c.offset << " " << c.length;
  }

  auto begun = v.call(Opcode::WriteBegin, fmt::format(R"({{"path":"up.bin","size":{}}})", content.size()));
  ASSERT_TRUE(begun.ok()) << begun.body;
  auto upload = upload_of(begun);
  const std::size_t cuts[] = {0, (17u << 20), (17u << 20) + 1000, content.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
    ASSERT_TRUE(v.call(Opcode::WriteChunk, chunk_body(upload, cuts[i], content.substr(cuts[i], cuts[i + 1] - cuts[i]))).ok());
  auto commit = R"({"upload":")" + upload + R"(","blake3":")" + pellix::net::blake3_hex(content) + R"(","mtime":null})";
  EXPECT_TRUE(v.call(Opcode::WriteCommit, commit).ok());
  EXPECT_TRUE(read_file(v.vault / "up.bin") == content);
  auto again = v.call(Opcode::Read, R"({"path":"up.bin","offset":0,"length":10})");
  EXPECT_EQ(again.body, content.substr(0, 10));
}

// A device that stops reading a reply leaves the socket full; the host waits for it without holding
// a thread of its file work (the test host has two), so other devices' requests are answered
// meanwhile, and the stalled replies still come whole once their devices read on.
TEST(FileKinds, RepliesThatDevicesStopReadingHoldUpNoOtherRequestAndComeWholeLater) {
  VaultSharing v;
  const std::string content = noise(17u << 20, 777);
  write_file(v.vault / "big.bin", content);
  constexpr std::uint64_t length = 16u << 20;
  std::vector<std::unique_ptr<DeviceClient>> stalled;
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto device = std::make_unique<DeviceClient>(v.s->port);
    ASSERT_TRUE(device->auth(v.token).ok());
    device->send(Opcode::Read, fmt::format(R"({{"path":"big.bin","offset":{},"length":{}}})", i * 1000, length));
    stalled.push_back(std::move(device));
  }
  write_file(v.vault / "small.txt", "s");
  for (int round = 0; round < 20; ++round) {
    auto listed = v.call(Opcode::List, R"({"path":""})");
    ASSERT_TRUE(listed.ok()) << listed.body;
    auto read = v.call(Opcode::Read, R"({"path":"small.txt","offset":0,"length":10})");
    ASSERT_EQ(read.body, "s");
  }
  for (std::uint64_t i = 0; i < stalled.size(); ++i) {
    auto reply = stalled[i]->receive();
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply.body == content.substr(i * 1000, length)) << i;
  }
}

TEST(FileKinds, AReadOnlyDeviceReadsButChangesNothing) {
  VaultSharing v;
  write_file(v.vault / "keep.txt", "k");
  ASSERT_TRUE(set_device_writable(v.s->state(), v.token_hash(), false));
  const std::string read_only = "this device is paired read-only";
  expect_error(v.call(Opcode::WriteChunk, "abc"), "denied", read_only);
  EXPECT_EQ(v.call(Opcode::WriteBegin, "not json").code(), "bad_request");
  for (auto [kind, body] : std::initializer_list<std::pair<Opcode, const char*>>{
           {Opcode::WriteBegin, R"({"path":"n.txt","size":1})"},
           {Opcode::Mkdir, R"({"path":"New"})"},
           {Opcode::Rename, R"({"from":"keep.txt","to":"moved.txt"})"},
           {Opcode::Remove, R"({"path":"keep.txt"})"},
           {Opcode::Copy, R"({"from":"keep.txt","to":"copy.txt"})"},
           {Opcode::WriteAbort, R"({"upload":"00000000000000000000000000000000"})"}}) {
    expect_error(v.call(kind, body), "denied", read_only);
  }
  EXPECT_EQ(read_file(v.vault / "keep.txt"), "k");
  EXPECT_EQ(v.call(Opcode::Read, R"({"path":"keep.txt","offset":0,"length":1})").body, "k");
}

TEST(FileKinds, WithoutAVaultTheKindsAreRefused) {
  VaultSharing v(false);
  const std::string none = "this host has not been given a drive to share yet";
  expect_error(v.call(Opcode::Read, R"({"path":"a","offset":0,"length":1})"), "denied", none);
  expect_error(v.call(Opcode::List, R"({"path":""})"), "denied", none);
  expect_error(v.call(Opcode::Space), "denied", none);
  expect_error(v.call(Opcode::Watch), "denied", none);
  EXPECT_TRUE(v.call(Opcode::Ping).ok());
}

// Waits until `count` goes above `before`: the feed has subscribed.
template <class F>
bool grows(F count, std::size_t before) {
  for (int i = 0; i < 1000; ++i) {
    if (count() > before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {

// Commits the upload with the hash of `content`, which `file` must then hold to the byte.
void expect_committed(DeviceClient& device, const std::string& upload, const std::string& content, const fs::path& file) {
  auto commit = R"({"upload":")" + upload + R"(","blake3":")" + pellix::net::blake3_hex(content) + R"(","mtime":null})";
  auto committed = device.call(Opcode::WriteCommit, commit);
  EXPECT_TRUE(committed.ok()) << committed.body;
  EXPECT_TRUE(read_file(file) == content);
}

}  // namespace

// A large chunk reaches the temporary file while its body still arrives. Cut off half-way, it leaves
// the file as the last whole chunk left it, and the upload goes on from there on a new connection.
TEST(FileKinds, AChunkCutOffWhileItIsWrittenLeavesThePartFileAsItWas) {
  VaultSharing v;
  const std::string content = noise(1000 + (8u << 20), 7);
  auto begun = v.call(Opcode::WriteBegin, fmt::format(R"({{"path":"up.bin","size":{}}})", content.size()));
  ASSERT_TRUE(begun.ok()) << begun.body;
  auto upload = upload_of(begun);
  ASSERT_TRUE(v.call(Opcode::WriteChunk, chunk_body(upload, 0, content.substr(0, 1000))).ok());
  const auto part = v.vault / (".pellix-" + upload + ".part");

  auto body = chunk_body(upload, 1000, content.substr(1000));
  v.phone->send_raw(frame_start(Opcode::WriteChunk, body.size()) + body.substr(0, 24 + (5u << 20)));
  ASSERT_TRUE(grows([&] { return fs::file_size(part); }, 1000));
  v.phone.reset();

  DeviceClient laptop(v.s->port);
  ASSERT_TRUE(laptop.auth(v.token).ok());
  auto resumed = laptop.call(Opcode::WriteBegin, fmt::format(R"({{"path":"up.bin","size":{},"resume":"{}"}})",
                                                             content.size(), upload));
  EXPECT_EQ(resumed.body, R"({"upload":")" + upload + R"(","offset":1000})");
  EXPECT_EQ(fs::file_size(part), 1000u);
  ASSERT_TRUE(laptop.call(Opcode::WriteChunk, body).ok());
  expect_committed(laptop, upload, content, v.vault / "up.bin");
}

// A chunk that another connection overtakes while its body arrives is answered as if it had not yet
// begun: refused once it is in, with none of its bytes left in the file.
TEST(FileKinds, AChunkOvertakenWhileItArrivesIsRefusedOnceItIsIn) {
  VaultSharing v;
  const std::string content = noise(8u << 20, 11);
  auto begun = v.call(Opcode::WriteBegin, fmt::format(R"({{"path":"up.bin","size":{}}})", content.size()));
  ASSERT_TRUE(begun.ok()) << begun.body;
  auto upload = upload_of(begun);
  const auto part = v.vault / (".pellix-" + upload + ".part");

  auto late = chunk_body(upload, 0, std::string(content.size(), 'p'));
  v.phone->send_raw(frame_start(Opcode::WriteChunk, late.size()) + late.substr(0, 24 + (5u << 20)));
  ASSERT_TRUE(grows([&] { return fs::file_size(part); }, 0));

  DeviceClient laptop(v.s->port);
  ASSERT_TRUE(laptop.auth(v.token).ok());
  const std::size_t first = 2u << 20;
  ASSERT_TRUE(laptop.call(Opcode::WriteChunk, chunk_body(upload, 0, content.substr(0, first))).ok());
  EXPECT_EQ(fs::file_size(part), first);

  v.phone->send_raw(late.substr(24 + (5u << 20)));
  expect_error(v.phone->receive(), "bad_request", fmt::format("chunk for up.bin arrived at offset 0, expected {}", first));
  EXPECT_EQ(fs::file_size(part), first);
  ASSERT_TRUE(laptop.call(Opcode::WriteChunk, chunk_body(upload, first, content.substr(first))).ok());
  expect_committed(*v.phone, upload, content, v.vault / "up.bin");
}

// The device's access as it stands once a chunk's body is in decides the chunk, also for a large one
// whose data already went into the temporary file while it arrived: none of it stays.
TEST(FileKinds, AnAccessChangedWhileAChunkArrivesRefusesTheChunkOnceItIsIn) {
  struct Case {
    const char* what;
    bool revoke;  // else made read-only
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"revoked", true, "unauthenticated", "present a device token first"},
      {"made read-only", false, "denied", "this device is paired read-only"},
  };
  for (const auto& c : cases) {
    VaultSharing v;
    const std::string content = noise(8u << 20, 13);
    auto begun = v.call(Opcode::WriteBegin, fmt::format(R"({{"path":"up.bin","size":{}}})", content.size()));
    ASSERT_TRUE(begun.ok()) << begun.body;
    auto upload = upload_of(begun);
    const auto part = v.vault / (".pellix-" + upload + ".part");

    auto body = chunk_body(upload, 0, content);
    v.phone->send_raw(frame_start(Opcode::WriteChunk, body.size()) + body.substr(0, 24 + (5u << 20)));
    ASSERT_TRUE(grows([&] { return fs::file_size(part); }, 0)) << c.what;
    auto& state = v.s->state();
    const auto device = v.token_hash();
    if (c.revoke)
      ASSERT_TRUE(revoke_device(state, device));
    else
      ASSERT_TRUE(set_device_writable(state, device, false));
    v.phone->send_raw(body.substr(24 + (5u << 20)));
    expect_error(v.phone->receive(), c.code, c.message);
    EXPECT_EQ(fs::file_size(part), 0u) << c.what;
  }
}

namespace {

std::uint64_t offset_of(const Reply& begun) {
  auto at = begun.body.find("\"offset\":");
  return std::stoull(begun.body.substr(at + 9));
}

std::string commit_body(const std::string& upload, const std::string& hash) {
  return R"({"upload":")" + upload + R"(","blake3":")" + hash + R"(","mtime":null})";
}

}  // namespace

// Two connections of one device take one upload over from each other before every chunk, each
// resuming and sending the next chunk from where the host says, for a few chunks each; then one of
// them finishes it alone. Whatever the interleaving, a resume never answers more than the part file
// holds, and a commit answered ok holds exactly what was sent.
TEST(FileKinds, AnUploadResumedOnTwoConnectionsAtOnceCommitsOnlyWhatWasSent) {
  VaultSharing v;
  DeviceClient laptop(v.s->port);
  ASSERT_TRUE(laptop.auth(v.token).ok());
  const std::size_t size = 16u << 20;
  const std::string content = noise(size, 21);
  const std::string hash = pellix::net::blake3_hex(content);
  // Racing, each may take the upload from the other mid-chunk as often as it likes: a busy machine
  // makes that the rule, and the two would go on for ever. Alone, a chunk of at least 1 MiB a step
  // reaches the end.
  constexpr int racing_steps = 15;
  constexpr int finishing_steps = static_cast<int>(size >> 20) + 1;
  // A resume that read the length before the entry it replaced had let go was caught in about one
  // round of five: forty rounds miss it about once in ten thousand runs.
  for (int rounds = 0; rounds < 40; ++rounds) {
    const std::string path = fmt::format("race-{}.bin", rounds);
    auto begun = v.call(Opcode::WriteBegin, fmt::format(R"({{"path":"{}","size":{}}})", path, size));
    ASSERT_TRUE(begun.ok()) << begun.body;
    const auto upload = upload_of(begun);
    const auto part = v.vault / (".pellix-" + upload + ".part");
    const auto resume = fmt::format(R"({{"path":"{}","size":{},"resume":"{}"}})", path, size, upload);
    std::atomic<bool> done{false};
    std::atomic<int> committed{0};
    std::mutex faults_lock;
    std::vector<std::string> faults;
    auto fault = [&](std::string what) {
      std::lock_guard hold(faults_lock);
      faults.push_back(std::move(what));
    };
    // One resume and the chunk from where it says, or the commit; false once the upload is no more.
    auto step = [&](DeviceClient& device, std::uint32_t& pick) {
      auto resumed = device.call(Opcode::WriteBegin, resume);
      // Once the other connection has committed, the file is there and a resume is refused; a commit
      // that lands between the resume's look at the target and its opening of the part file leaves
      // no part file to open.
      if (resumed.code() == "exists" || resumed.code() == "not_found") return false;
      if (!resumed.ok()) {
        fault("resume refused: " + resumed.body);
        return false;
      }
      const auto offset = offset_of(resumed);
      std::error_code missing;
      // Gone only once the other connection has committed it.
      if (auto holds = fs::file_size(part, missing); !missing && offset > holds)
        fault(fmt::format("a resume answered offset {} over the {} bytes the part file holds", offset, holds));
      if (offset == size) {
        if (!device.call(Opcode::WriteCommit, commit_body(upload, hash)).ok()) return true;
        done = true;
        ++committed;
        if (read_file(v.vault / path) != content) fault("a commit answered ok holds other bytes");
        return false;
      }
      pick = pick * 1103515245u + 12345u;
      const std::size_t length = std::min<std::size_t>(size - offset, ((1 + (pick >> 16) % 4) << 20) + 4099);
      (void)device.call(Opcode::WriteChunk, chunk_body(upload, offset, content.substr(offset, length)));
      return true;
    };
    auto race = [&](DeviceClient& device, std::uint32_t pick) {
      for (int s = 0; s < racing_steps && !done && step(device, pick); ++s) {
      }
    };
    std::thread other([&] { race(laptop, 2 * rounds + 1); });
    race(*v.phone, 2 * rounds);
    other.join();
    std::uint32_t pick = rounds;
    for (int s = 0; s < finishing_steps && !done && step(*v.phone, pick); ++s) {
    }
    for (const auto& f : faults) ADD_FAILURE() << "round " << rounds << ": " << f;
    EXPECT_EQ(committed.load(), 1) << "round " << rounds;
    ASSERT_TRUE(v.call(Opcode::WriteAbort, R"({"upload":")" + upload + R"("})").ok());
  }
}

// Two devices create the same new file at the same moment: one of them gets it, the other is told
// that it already exists, and the file is the first one's to the byte.
TEST(FileKinds, TwoDevicesCreatingOneNewFileAtOnceNeverBothSucceed) {
  VaultSharing v;
  DeviceClient tablet(v.s->port);
  v.s->pair(tablet, "Tablet", "tablet-1");
  DeviceClient* devices[] = {&*v.phone, &tablet};
  const std::string contents[] = {noise(64 * 1024, 1), noise(64 * 1024, 2)};
  const std::string hashes[] = {pellix::net::blake3_hex(contents[0]), pellix::net::blake3_hex(contents[1])};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int rounds = 0;
  for (; rounds < 150 && std::chrono::steady_clock::now() < until; ++rounds) {
    const std::string path = fmt::format("same-{}.bin", rounds);
    std::string uploads[2];
    for (int d = 0; d < 2; ++d) {
      auto begun = devices[d]->call(Opcode::WriteBegin, fmt::format(R"({{"path":"{}","size":{}}})", path, contents[d].size()));
      ASSERT_TRUE(begun.ok()) << begun.body;
      uploads[d] = upload_of(begun);
      ASSERT_TRUE(devices[d]->call(Opcode::WriteChunk, chunk_body(uploads[d], 0, contents[d])).ok());
    }
    Reply replies[2];
    std::atomic<int> ready{0};
    auto commit = [&](int d) {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      replies[d] = devices[d]->call(Opcode::WriteCommit, commit_body(uploads[d], hashes[d]));
    };
    std::thread other(commit, 1);
    commit(0);
    other.join();
    ASSERT_NE(replies[0].ok(), replies[1].ok()) << "round " << rounds << ": " << replies[0].body << " / " << replies[1].body;
    const int winner = replies[0].ok() ? 0 : 1;
    expect_error(replies[1 - winner], "exists", path + " already exists");
    EXPECT_TRUE(read_file(v.vault / path) == contents[winner]) << "round " << rounds;
    EXPECT_FALSE(fs::exists(v.vault / (".pellix-" + uploads[1 - winner] + ".part")));
  }
  EXPECT_GE(rounds, 10);
}

TEST(ChangeFeed, ChangesArePushedUntilTheDevicesAccessChanges) {
  VaultSharing v;
  auto& state = v.s->state();
  auto watcher = run(*v.s->host.runtime, wait_change_sender(state));
  ASSERT_NE(watcher, nullptr);
  auto feeds = [&] { return watcher->changes().receiver_count(); };
  auto kicks = [&] { return state.devices.kicks.receiver_count(); };

  auto before = feeds();
  v.phone->send(Opcode::Watch);
  ASSERT_TRUE(grows(feeds, before));
  write_file(v.vault / "new.txt", "n");
  auto first = v.phone->receive();
  EXPECT_EQ(first.body, R"({"change":{"kind":"created","path":"new.txt"}})");
  notify_change(*watcher, Change::library_changed());
  EXPECT_EQ(v.phone->receive().body, R"({"change":{"kind":"library_changed"}})");

  // Another device's access does not matter; this one's ends the feed.
  state.devices.kicks.send("someone else");
  notify_change(*watcher, Change::resynchronise());
  EXPECT_EQ(v.phone->receive().body, R"({"change":{"kind":"resynchronise"}})");
  ASSERT_TRUE(set_device_writable(state, v.token_hash(), false));
  expect_error(v.phone->receive(), "unavailable", "the access of this device has changed; connect again");
  expect_error(v.call(Opcode::Mkdir, R"({"path":"x"})"), "denied", "this device is paired read-only");

  before = kicks();
  v.phone->send(Opcode::Watch);
  ASSERT_TRUE(grows(kicks, before));
  ASSERT_TRUE(revoke_device(state, v.token_hash()));
  expect_error(v.phone->receive(), "unauthenticated", "this host has removed this device");
  expect_error(v.call(Opcode::List, R"({"path":""})"), "unauthenticated", "present a device token first");
}

namespace {

// Starts the device's feed; answers the vault's watcher once the feed has joined its broadcast, none
// where it never does.
auto feed_started(VaultSharing& v) {
  auto watcher = run(*v.s->host.runtime, wait_change_sender(v.s->state()));
  if (!watcher) return watcher;
  auto before = watcher->changes().receiver_count();
  v.phone->send(Opcode::Watch);
  if (!grows([&] { return watcher->changes().receiver_count(); }, before)) watcher.reset();
  return watcher;
}

}  // namespace

TEST(ChangeFeed, AFeedThatFallsBehindIsToldToLookAgain) {
  VaultSharing v;
  auto watcher = feed_started(v);
  ASSERT_NE(watcher, nullptr) << "the feed never joined the watcher's broadcast";
  // Far more than the broadcast keeps, faster than a feed can push them.
  const std::string padding(200, 'p');
  for (int i = 0; i < 5000; ++i) notify_change(*watcher, Change::modified("f" + std::to_string(i) + "-" + padding));
  bool told = false;
  int last = -1;
  for (;;) {
    auto frame = v.phone->receive();
    ASSERT_TRUE(frame.ok()) << frame.body;
    if (frame.body == R"({"change":{"kind":"resynchronise"}})") {
      told = true;
      continue;
    }
    auto at = frame.body.find("\"path\":\"f");
    ASSERT_NE(at, std::string::npos) << frame.body;
    last = std::stoi(frame.body.substr(at + 9));
    if (last == 4999) break;
  }
  EXPECT_TRUE(told);
}

TEST(ChangeFeed, AFeedWhoseWatcherStopsEndsWithoutAWord) {
  VaultSharing v;
  auto& state = v.s->state();
  auto watcher = feed_started(v);
  ASSERT_NE(watcher, nullptr) << "the feed never joined the watcher's broadcast";

  // The vault goes away: the host stops serving it and lets its watcher go.
  fs::rename(v.vault, v.files.path / "Gone");
  run(*v.s->host.runtime, vault_watch_cycle(state));
  watcher.reset();
  // The next answer is the ping's own: the feed wrote nothing when it ended.
  auto pong = v.call(Opcode::Ping);
  EXPECT_TRUE(pong.ok()) << pong.body;
  EXPECT_EQ(pong.body, "");
}

// The user shares another folder while a device watches: the feed goes on with the new vault's
// watcher, tells the device to look again, and from then on brings the new vault's changes and none
// of the old one's. Its device's access still ends it.
TEST(ChangeFeed, AFeedGoesOnIntoTheVaultChosenInstead) {
  VaultSharing v;
  auto& state = v.s->state();
  auto watcher = feed_started(v);
  ASSERT_NE(watcher, nullptr) << "the feed never joined the watcher's broadcast";
  watcher.reset();

  const auto other = fs::canonical(fs::path(v.files.path)) / "Other";
  fs::create_directories(other);
  ASSERT_TRUE(run(*v.s->host.runtime, choose_vault(v.s->host.state, other.string(), "Other")));
  // Served only once the feed is over: a feed that ended with the old watcher answers it at once.
  v.phone->send(Opcode::Ping);
  const std::string look_again = R"({"change":{"kind":"resynchronise"}})";
  ASSERT_EQ(v.phone->receive().body, look_again);

  auto newer = run(*v.s->host.runtime, wait_change_sender(state));
  ASSERT_NE(newer, nullptr);
  ASSERT_TRUE(wait_walked(*newer));
  newer.reset();
  write_file(v.vault / "old.txt", "o");
  write_file(other / "fresh.txt", "f");
  for (;;) {
    auto frame = v.phone->receive();
    ASSERT_TRUE(frame.ok()) << frame.body;
    if (frame.body == look_again || frame.body == R"({"change":{"kind":"library_changed"}})") continue;
    EXPECT_EQ(frame.body, R"({"change":{"kind":"created","path":"fresh.txt"}})");
    break;
  }

  ASSERT_TRUE(set_device_writable(state, v.token_hash(), false));
  for (;;) {
    auto frame = v.phone->receive();
    if (frame.ok() && frame.body != "") continue;  // changes the scan of the new vault may still tell
    expect_error(frame, "unavailable", "the access of this device has changed; connect again");
    break;
  }
  auto pong = v.phone->receive();
  EXPECT_TRUE(pong.ok()) << pong.body;
  EXPECT_EQ(pong.body, "");
}

// An upload over the owner's link that leads out of the vault replaces the link, whatever it leads
// to: the answers are the same for a link to an outside file and to an outside folder, so none tells
// what lies outside, and nothing outside is written.
TEST(FileKinds, AnUploadOverALinkLeadingOutGivesOneAnswerWhateverItLeadsTo) {
  VaultSharing v;
  const fs::path outside = fs::canonical(v.files.path) / "outside";
  fs::create_directories(outside / "dir");
  write_file(outside / "file.txt", "the owner's");
  fs::create_directory_symlink(outside / "dir", v.vault / "l_dir");
  fs::create_symlink(outside / "file.txt", v.vault / "l_file");
  for (const char* link : {"l_dir", "l_file"}) {
    SCOPED_TRACE(link);
    auto begun = v.call(Opcode::WriteBegin, fmt::format(R"({{"path":"{}","size":3,"overwrite":true}})", link));
    ASSERT_TRUE(begun.ok()) << begun.body;
    const auto upload = upload_of(begun);
    ASSERT_TRUE(v.call(Opcode::WriteChunk, chunk_body(upload, 0, "new")).ok());
    auto committed = v.call(Opcode::WriteCommit, fmt::format(R"({{"upload":"{}","blake3":"{}","mtime":null}})", upload,
                                                             pellix::net::blake3_hex("new")));
    ASSERT_TRUE(committed.ok()) << committed.body;
    EXPECT_FALSE(fs::is_symlink(v.vault / link));
    EXPECT_EQ(read_file(v.vault / link), "new");
  }
  EXPECT_EQ(read_file(outside / "file.txt"), "the owner's");
  EXPECT_TRUE(fs::is_empty(outside / "dir"));
}

// An upload over the owner's link is followed beneath the vault: a link to a folder of the vault is
// that folder, refused, and stays as it was; a link to a file of the vault, out of it or to nothing is
// replaced by the file uploaded, and what it led to is left alone.
TEST(FileKinds, AnUploadOverALinkToAFolderOfTheVaultIsRefused) {
  VaultSharing v;
  const fs::path outside = fs::canonical(v.files.path) / "outside";
  write_file(outside / "file.txt", "the owner's");
  write_file(v.vault / "Photos/2020/a.jpg", "picture");
  write_file(v.vault / "Photos/cover.jpg", "cover");
  struct Case {
    std::string link;
    fs::path leads_to;
    bool refused;
  };
  const Case cases[] = {
      {"Album", "Photos/2020", true},
      {"Photos/Latest", "2020", true},
      {"Written", v.vault / "Photos/2020", true},
      {"Cover", "Photos/cover.jpg", false},
      {"Away", outside / "file.txt", false},
      {"Gone", "Photos/nothing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    fs::create_symlink(c.leads_to, v.vault / c.link);
    const auto begin = fmt::format(R"({{"path":"{}","size":3,"overwrite":true}})", c.link);
    if (c.refused) {
      expect_error(v.call(Opcode::WriteBegin, begin), "denied", c.link + " is a directory");
      EXPECT_TRUE(fs::is_symlink(v.vault / c.link));
      EXPECT_EQ(fs::read_symlink(v.vault / c.link), c.leads_to);
      continue;
    }
    auto begun = v.call(Opcode::WriteBegin, begin);
    ASSERT_TRUE(begun.ok()) << begun.body;
    const auto upload = upload_of(begun);
    ASSERT_TRUE(v.call(Opcode::WriteChunk, chunk_body(upload, 0, "new")).ok());
    auto committed = v.call(Opcode::WriteCommit, fmt::format(R"({{"upload":"{}","blake3":"{}","mtime":null}})", upload,
                                                             pellix::net::blake3_hex("new")));
    ASSERT_TRUE(committed.ok()) << committed.body;
    EXPECT_FALSE(fs::is_symlink(v.vault / c.link));
    EXPECT_EQ(read_file(v.vault / c.link), "new");
  }
  EXPECT_EQ(read_file(v.vault / "Photos/2020/a.jpg"), "picture");
  EXPECT_EQ(std::distance(fs::directory_iterator(v.vault / "Photos/2020"), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(v.vault / "Photos/cover.jpg"), "cover");
  EXPECT_EQ(read_file(outside / "file.txt"), "the owner's");
}
