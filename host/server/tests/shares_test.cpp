// What one device can take of what the household shares: the room for Read replies and the room for
// archives, against a real host in a process of its own over real TLS on loopback.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "pellix/host/core/limits.h"
#include "pellix/testing/vaults.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A vault with a small file and a 16 MiB one of random bytes (so that no link compresses it).
fs::path vault_to_read(const TempDir& files) {
  auto vault = files.path / "Media";
  fs::create_directories(vault);
  std::ofstream(vault / "small.bin", std::ios::binary) << std::string(4096, 's');
  auto bytes = pellix::testing::random_bytes(16u << 20);
  std::ofstream(vault / "large.bin", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return vault;
}

const std::string small_read = R"({"path":"small.bin","offset":0,"length":4096})";
const std::string large_read = R"({"path":"large.bin","offset":0,"length":16777216})";

// The devices of a household, each paired once; their connections come from an address of their own.
struct Household {
  HostProcess& host;
  std::vector<std::string> tokens;

  Household(HostProcess& h, int devices) : host(h) {
    for (int i = 0; i < devices; ++i) {
      DeviceClient pairing(host.port, loopback_at(1 + i));
      tokens.push_back(pairing.pair_without_pin(fmt::format("Device {}", i)));
    }
  }
  std::unique_ptr<DeviceClient> connect(int device, std::chrono::seconds read_limit = 60s) {
    auto client = std::make_unique<DeviceClient>(host.port, loopback_at(1 + device), read_limit);
    EXPECT_TRUE(client->auth(tokens[static_cast<std::size_t>(device)]).ok());
    return client;
  }
  std::vector<std::unique_ptr<DeviceClient>> connect_many(int device, int count) {
    std::vector<std::unique_ptr<DeviceClient>> clients;
    for (int i = 0; i < count; ++i) clients.push_back(connect(device));
    return clients;
  }
};

// The seconds until a small Read of a fresh connection of `device` is answered; none when it is not
// within `limit`, which is far more than it takes whenever there is room for it.
std::optional<double> seconds_to_read(Household& household, int device, std::chrono::seconds limit = 20s) {
  auto client = household.connect(device, limit);
  const auto start = std::chrono::steady_clock::now();
  try {
    auto reply = client->call(Opcode::Read, small_read);
    if (!reply.ok() || reply.body.size() != 4096) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A fair host answers another device's small Read within about a second; the faults these tests are
// for kept it waiting 50 to 92 s, or for as long as the other device's replies last. 10 s tells the
// two apart even on a busy two-core machine.
constexpr double fair_answer_seconds = 10;

::testing::AssertionResult answered_in_time(Household& household, int device) {
  auto answered = seconds_to_read(household, device);
  if (!answered) return ::testing::AssertionFailure() << "not answered";
  if (*answered >= fair_answer_seconds) return ::testing::AssertionFailure() << "answered after " << *answered << " s";
  return ::testing::AssertionSuccess();
}

// Keeps calling `each` over the clients on a thread of its own until it goes.
class KeptBusy {
public:
  KeptBusy(std::vector<std::unique_ptr<DeviceClient>>& clients, std::function<void(DeviceClient&)> each)
      : thread_([this, &clients, each = std::move(each)] {
          while (!stop_)
            for (auto& client : clients)
              if (!stop_) each(*client);
        }) {}
  ~KeptBusy() {
    stop_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

void ping_now_and_then(DeviceClient& client) {
  EXPECT_TRUE(client.call(Opcode::Ping).ok());
  std::this_thread::sleep_for(10ms);
}

// Replies that have begun to come: the device has bytes waiting unread.
std::size_t begun(const std::vector<std::unique_ptr<DeviceClient>>& clients) {
  std::size_t n = 0;
  for (const auto& client : clients) n += client->unread_bytes() > 0;
  return n;
}

}  // namespace

// The connections of one device read once and then only ping (as an app that keeps its connections
// open); those of two devices that fill the room between them alike. Another device's Read is
// answered meanwhile: the connections give their room back as soon as it waits.
TEST(DeviceShares, ConnectionsBetweenTheirReadsLeaveTheReadRoomToAnotherDevice) {
  TempDir files;
  HostProcess host(vault_to_read(files));
  Household household(host, 4);
  {
    auto hog = household.connect_many(0, 32);
    for (auto& client : hog) ASSERT_EQ(client->call(Opcode::Read, small_read).body.size(), 4096u);
    KeptBusy pinging(hog, ping_now_and_then);
    EXPECT_TRUE(answered_in_time(household, 1)) << "while the other device pings";
  }
  {
    auto first = household.connect_many(1, 16);
    auto second = household.connect_many(2, 16);
    for (auto* clients : {&first, &second})
      for (auto& client : *clients) ASSERT_EQ(client->call(Opcode::Read, small_read).body.size(), 4096u);
    KeptBusy first_pinging(first, ping_now_and_then);
    KeptBusy second_pinging(second, ping_now_and_then);
    EXPECT_TRUE(answered_in_time(household, 3)) << "while two devices ping";
  }
}

// A device that downloads at full speed on 32 connections leaves room for another device's Read.
TEST(DeviceShares, ADeviceDownloadingOnManyConnectionsLeavesTheReadRoomToAnotherDevice) {
  TempDir files;
  HostProcess host(vault_to_read(files));
  Household household(host, 2);
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> downloaded = 0;
  std::vector<std::thread> downloads;
  for (int i = 0; i < 32; ++i) {
    downloads.emplace_back([&, client = household.connect(0)] {
      while (!stop) {
        auto reply = client->call(Opcode::Read, large_read);
        EXPECT_EQ(reply.body.size(), 16u << 20);
        downloaded += reply.body.size();
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return downloaded >= (64u << 20); }));
  auto answered = answered_in_time(household, 1);
  stop = true;
  for (auto& t : downloads) t.join();
  EXPECT_TRUE(answered) << "while the other device downloads";
}

// One device's replies, read by nobody, hold at most its part of the room, so another device's Read
// is answered at once. A second device that waits takes room back from the first, whose replies held
// longest are cut, until the two hold even shares; the room never holds more than its bound, and a
// third device, holding none, has its Read answered within seconds though nothing is given back.
TEST(DeviceShares, AFullReadRoomHoldsItsBoundAndADeviceThatWaitsTakesRoomBackFromTheOneHoldingMost) {
  TempDir files;
  HostProcess host(vault_to_read(files), 0, std::chrono::seconds(3600));
  Household household(host, 3);
  {
    auto warm = household.connect(2);
    ASSERT_EQ(warm->call(Opcode::Read, large_read).body.size(), 16u << 20);
  }
  const auto idle = host.resident_bytes();
  constexpr std::size_t replies = read_reply_memory / read_reply_bytes;
  constexpr std::size_t most_for_one = most_for_one_device(read_reply_memory) / read_reply_bytes;

  auto first = household.connect_many(0, static_cast<int>(replies));
  for (auto& client : first) client->send(Opcode::Read, large_read);
  EXPECT_TRUE(eventually([&] { return begun(first) == most_for_one; }, 30s)) << begun(first) << " begun";
  EXPECT_TRUE(answered_in_time(household, 2)) << "beside one device's unread replies";

  auto second = household.connect_many(1, static_cast<int>(replies));
  for (auto& client : second) client->send(Opcode::Read, large_read);
  EXPECT_TRUE(eventually([&] { return begun(second) == replies / 2; }, 60s)) << begun(second) << " begun";
  const auto full = host.resident_bytes();
  EXPECT_LT(full, idle + read_reply_memory + (64u << 20))
      << "grew from " << (idle >> 20) << " MiB to " << (full >> 20) << " MiB";
  auto cut = [&] {
    std::size_t n = 0;
    for (auto& client : first) n += client->reset_by_host();
    return n;
  };
  EXPECT_TRUE(eventually([&] { return cut() == most_for_one - replies / 2; }, 30s)) << cut() << " cut";

  EXPECT_TRUE(answered_in_time(household, 2)) << "while the room is full";
  EXPECT_EQ(begun(second), replies / 2);
  EXPECT_LT(host.resident_bytes(), idle + read_reply_memory + (64u << 20));
}

namespace {

// A device that reads 16 MiB on each of its connections over a slow link: a little of each reply now
// and then, never so long apart that its replies stall, so that they last far longer than any test.
// A connection the host cuts is read no more.
class SlowReader {
public:
  SlowReader(Household& household, int device, int connections) {
    for (int i = 0; i < connections; ++i) {
      clients_.push_back(household.connect(device));
      clients_.back()->limit_receive_buffer(256 << 10);
      clients_.back()->send(Opcode::Read, large_read);
    }
    states_.resize(clients_.size());
    thread_ = std::thread([this] {
      while (!stop_) {
        for (std::size_t i = 0; i < clients_.size() && !stop_; ++i) take_some(i);
        for (int i = 0; i < 20 && !stop_; ++i) std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~SlowReader() {
    stop_ = true;
    thread_.join();
  }
  // Replies whose header has come, cut ones included.
  std::size_t begun() const { return begun_; }
  std::size_t cut() const { return cut_; }

private:
  enum class State { waiting, reading, gone };
  void take_some(std::size_t i) {
    auto& client = *clients_[i];
    auto& state = states_[i];
    try {
      if (state == State::waiting && client.unread_bytes() > 0) {
        auto [reply, length] = client.receive_start();
        EXPECT_TRUE(reply.ok()) << reply.body;
        EXPECT_EQ(length, 16u << 20);
        state = State::reading;
        ++begun_;
      }
      if (state == State::reading) client.skip(64 << 10);
    } catch (const std::exception&) {
      if (state == State::reading) ++cut_;
      state = State::gone;
    }
  }

  std::vector<std::unique_ptr<DeviceClient>> clients_;
  std::vector<State> states_;
  std::atomic<std::size_t> begun_ = 0;
  std::atomic<std::size_t> cut_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace

// Two, three and four devices each read on 24 connections over a slow link: between them they fill the
// Read room with replies that would last for many minutes. A device holding none of it still has its
// small Read answered within seconds, and the room's total stays its bound.
TEST(DeviceShares, SlowReadersOfSeveralDevicesLeaveTheReadRoomToADeviceHoldingNone) {
  TempDir files;
  const auto vault = vault_to_read(files);
  constexpr std::size_t replies = read_reply_memory / read_reply_bytes;
  for (int slow_devices : {2, 3, 4}) {
    SCOPED_TRACE(fmt::format("{} slow devices", slow_devices));
    HostProcess host(vault);
    Household household(host, slow_devices + 1);
    const auto idle = host.resident_bytes();
    std::vector<std::unique_ptr<SlowReader>> slow;
    for (int d = 0; d < slow_devices; ++d) {
      // The first alone takes its most, three quarters of the room; the others share the rest.
      slow.push_back(std::make_unique<SlowReader>(household, d, 24));
      if (d == 0) {
        EXPECT_TRUE(eventually([&] { return slow[0]->begun() == most_for_one_device(read_reply_memory) / read_reply_bytes; }, 30s));
      }
    }
    auto begun = [&] {
      std::size_t n = 0;
      for (auto& reader : slow) n += reader->begun();
      return n;
    };
    ASSERT_TRUE(eventually([&] { return begun() >= replies; }, 30s)) << begun() << " begun";
    EXPECT_TRUE(answered_in_time(household, slow_devices)) << "while " << slow_devices << " devices read slowly";
    const auto full = host.resident_bytes();
    EXPECT_LT(full, idle + read_reply_memory + (64u << 20))
        << "grew from " << (idle >> 20) << " MiB to " << (full >> 20) << " MiB";
  }
}

namespace {

// A folder of 64 text files of 1 MiB: sentences of words drawn at random, as text compresses.
std::vector<std::string> write_text_folder(const fs::path& vault) {
  const char* words[] = {"the ", "host ", "keeps ", "a ", "folder ", "of ", "household ", "files ", "and ",
                         "serves ", "them ", "to ", "every ", "device ", "that ", "asks. ", "\n"};
  fs::create_directories(vault / "Letters");
  std::vector<std::string> paths;
  std::uint64_t x = 0x2545f4914f6cdd1du;
  for (int f = 0; f < 64; ++f) {
    std::string text;
    while (text.size() < (1u << 20)) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      text += words[x % std::size(words)];
      if (x % 11 == 0) text += std::to_string(x % 100000) + " ";
    }
    text.resize(1u << 20);
    auto name = fmt::format("Letters/{:02}.txt", f);
    std::ofstream(vault / name, std::ios::binary) << text;
    paths.push_back(name);
  }
  return paths;
}

std::string batch_of(const std::vector<std::string>& paths, bool compressed) {
  std::string body = R"({"paths":[)";
  for (std::size_t i = 0; i < paths.size(); ++i) body += (i ? ",\"" : "\"") + paths[i] + "\"";
  return body + "]," + (compressed ? R"("accept_compression":true})" : R"("accept_compression":false})");
}

}  // namespace

// Twenty devices each download a folder of text, compressed, and read no further than the start of
// their streams: many more than two are served, each charged what its compressor holds at its level.
// Once the room is full, a batch is told the host is busy, and the device's connection goes on.
TEST(DeviceShares, CompressedBatchesOfSlowDevicesShareTheArchiveRoomAndOneThatFindsNoneHearsTheHostIsBusy) {
  TempDir files;
  auto vault = files.path / "Media";
  fs::create_directories(vault);
  const auto paths = write_text_folder(vault);
  // Sparse: read as zeros, stored plain, 96 MiB held each until its device reads it.
  std::ofstream(vault / "big.bin").close();
  fs::resize_file(vault / "big.bin", 48u << 20);
  // Its slow devices stay slow for the whole test, never stalled long enough to be let go.
  HostProcess host(vault, 0, std::chrono::seconds(3600));
  constexpr int slow_devices = 20;
  constexpr int more_devices = 10;
  Household household(host, slow_devices + more_devices);

  std::vector<std::unique_ptr<DeviceClient>> slow;
  for (int i = 0; i < slow_devices; ++i) {
    slow.push_back(household.connect(i));
    slow.back()->send(Opcode::ReadBatch, batch_of(paths, true));
  }
  std::size_t served = 0;
  std::vector<std::string> refusals;
  auto served_or_refused = [&](DeviceClient& device) {
    auto [reply, length] = device.receive_start();
    if (reply.ok()) {
      EXPECT_GT(length, 0u);
      ++served;
      return true;
    }
    refusals.push_back(reply.code() + ": " + reply.message());
    return false;
  };
  for (auto& device : slow) served_or_refused(*device);
  EXPECT_GT(served, 2u);

  // Plain batches of more devices, held whole, fill the room until one finds none in time.
  const std::string big = R"({"paths":["big.bin","big.bin"],"accept_compression":false})";
  std::unique_ptr<DeviceClient> refused;
  for (int i = 0; i < more_devices && !refused; ++i) {
    auto device = household.connect(slow_devices + i);
    device->send(Opcode::ReadBatch, big);
    if (!served_or_refused(*device)) refused = std::move(device);
    else slow.push_back(std::move(device));
  }
  ASSERT_TRUE(refused) << "the room never filled";
  for (const auto& refusal : refusals)
    EXPECT_EQ(refusal, "unavailable: this host is busy with other folder downloads right now; try again shortly");
  EXPECT_TRUE(refused->call(Opcode::List, R"({"path":""})").ok());
}
