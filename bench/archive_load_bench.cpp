// Another device's List and the dashboard's status while twenty devices keep batches building, against
// the same List on the idle host in the same run. The goals: under load, List p99 at most 200 ms and
// its longest at most 1 s, and the status at most 1 s.
//
//   pellix_archive_load_bench [seconds under load, default 15]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include "pellix/host/core/runtime.h"
#include "pellix/host/core/settings.h"
#include "pellix/host/core/state.h"
#include "pellix/host/server/host.h"
#include "pellix/host/server/replies.h"
#include "pellix/host/server/requests.h"
#include "pellix/host/server/server.h"
#include "pellix/host/server/start.h"
#include "pellix/json/json.h"

namespace {

using namespace pellix::host;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const auto loopback = asio::ip::make_address("127.0.0.1");
// The first byte of each frame call() sends; it must match the number the server reads for that
// request.
constexpr std::uint8_t pair_begin_kind = 3, pair_finish_kind = 4, auth_kind = 5, list_kind = 6, batch_kind = 9;
constexpr int batch_devices = 20;
constexpr int batch_files = 320;
constexpr std::size_t file_bytes = 160 * 1024;  // a batch of 50 MiB

// A device on a thread of its own, with blocking calls.
class BenchDevice {
public:
  explicit BenchDevice(std::uint16_t port) : tls_(asio::ssl::context::tls_client), stream_(context_, tls_) {
    tls_.set_verify_mode(asio::ssl::verify_none);
    stream_.lowest_layer().connect({loopback, port});
    // Frames are small, so without this a request could wait in the kernel for more data and add
    // that wait to the measured times.
    stream_.lowest_layer().set_option(tcp::no_delay(true));
    stream_.handshake(asio::ssl::stream_base::client);
  }

  // Sends the kind, the body's length in four bytes and the body, then blocks until the whole
  // answer is in: a status byte, a length in eight bytes, the payload. True means status 0; either
  // way the payload is left in reply, so text() gives the error after a refusal. A broken
  // connection throws.
  bool call(std::uint8_t kind, const std::string& body) {
    std::string frame(5, '\0');
    frame[0] = static_cast<char>(kind);
    // Lowest byte first: a body of 300 bytes is sent as 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>(body.size() >> (8 * i));
    frame += body;
    asio::write(stream_, asio::buffer(frame));
    std::uint8_t top[9];
    asio::read(stream_, asio::buffer(top));
    std::uint64_t length = 0;
    // Widened before the shift, since shifting an int by 32 or more is undefined.
    for (int i = 0; i < 8; ++i) length |= std::uint64_t(top[1 + i]) << (8 * i);
    reply.resize(length);
    if (length) asio::read(stream_, asio::buffer(reply));
    return top[0] == 0;
  }
  std::string text() const { return {reply.begin(), reply.end()}; }

  // Both steps go over one connection, the second naming the request the first was given. An empty
  // string means that either was refused.
  std::string pair() {
    PairBeginRequest begin{std::string(64, 'a'), "Bench", ""};
    if (!call(pair_begin_kind, pellix::json::write(begin))) return {};
    auto began = pellix::json::read<PairBeginReply>(text()).value();
    PairFinishRequest finish{began.request, std::nullopt, ""};
    if (!call(pair_finish_kind, pellix::json::write(finish))) return {};
    return pellix::json::read<PairFinishReply>(text()).value().token;
  }
  bool sign_in(const std::string& token) { return call(auth_kind, pellix::json::write(AuthRequest{token})); }

  std::vector<char> reply;

private:
  // Declared before stream_, which is built on both and must be destroyed before them.
  asio::io_context context_;
  asio::ssl::context tls_;
  asio::ssl::stream<tcp::socket> stream_;
};

struct Figures {
  std::size_t count = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

// Takes its own copy, as it sorts. An empty run gives zeros.
Figures figures(std::vector<double> ms) {
  Figures f;
  f.count = ms.size();
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.p50_ms = ms[ms.size() / 2];
  // For 300 samples this is index 297, the third longest. Up to 100 samples it is the last index,
  // so p99 equals the maximum, as in the short status runs.
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max_ms = ms.back();
  return f;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Lists the folder of the batches' files for `how_long`, one request after another.
std::vector<double> list_for(std::uint16_t port, const std::string& token, Clock::duration how_long) {
  BenchDevice device(port);
  device.sign_in(token);
  std::vector<double> ms;
  const std::string body = R"({"path":"batch"})";
  for (auto end = Clock::now() + how_long; Clock::now() < end;) {
    auto start = Clock::now();
    if (!device.call(list_kind, body)) std::fprintf(stderr, "a List failed: %s\n", device.text().c_str());
    ms.push_back(ms_since(start));
    // Outside the timed part. It holds the rate below about 100 Lists a second, so three idle
    // seconds give at most about 300 samples.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ms;
}

// The dashboard's status every quarter second for `how_long`.
std::vector<double> status_for(const HostRef& host, Clock::duration how_long) {
  std::vector<double> ms;
  for (auto end = Clock::now() + how_long; Clock::now() < end;) {
    auto start = Clock::now();
    auto done = asio::co_spawn(Runtime::shared().executor(), dashboard::status_json(host, true, std::nullopt),
                               asio::use_future);
    done.get();
    ms.push_back(ms_since(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return ms;
}

void print(const char* what, const Figures& f) {
  std::printf("%-28s n=%5zu  p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms\n", what, f.count, f.p50_ms, f.p99_ms, f.max_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number counts as 0 and so becomes 3 seconds.
  const int loaded_seconds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  const fs::path folder = fs::temp_directory_path() / fmt::format("pellix-archive-load-{}", ::getpid());
  const fs::path vault = folder / "vault";
  fs::create_directories(vault / "batch");
  std::string content(file_bytes, '\0');
  // A fixed seed gives the same files in every run. It must not be zero, or the shifts below would
  // yield only zeros.
  std::uint64_t x = 0x9e3779b97f4a7c15;
  std::vector<std::string> paths;
  for (int i = 0; i < batch_files; ++i) {
    for (auto& c : content) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // Six of eight bits vary, so 160 KiB can shrink to about 120 KiB at best.
      c = static_cast<char>(x & 0x3f);  // compresses somewhat, as documents do
    }
    auto rel = fmt::format("batch/file-{:04}.bin", i);
    std::ofstream(vault / rel, std::ios::binary) << content;
    paths.push_back(std::move(rel));
  }

  auto config = new_config("Bench").value();
  // pair() runs unattended and has no PIN to give.
  config.require_pin = false;
  config.vault_path = vault;
  const auto config_path = folder / "host.json";
  (void)write_config(config, config_path);
  HostRef host = start_host(config, config_path).value();
  // Port 0 lets the system choose a free one, which is read back before bound is moved away.
  auto bound = bind_server(host, 0, loopback).value();
  const std::uint16_t port = bound.local_address.port();
  SharingOptions sharing;
  sharing.bind_address = loopback;
  sharing.discovery = std::nullopt;
  // Passed as parameters, which the coroutine keeps; captures would die with the lambda at the end
  // of this statement.
  spawn(Runtime::shared().executor(), [](BoundServer b, SharingOptions o) -> asio::awaitable<void> {
    co_await run_server(std::move(b), std::move(o));
  }(std::move(bound), std::move(sharing)));

  std::string token = BenchDevice(port).pair();
  if (token.empty()) {
    std::fprintf(stderr, "could not pair\n");
    return 1;
  }

  // The reference: the same Lists and status on the idle host.
  auto idle_list = figures(list_for(port, token, std::chrono::seconds(3)));
  auto idle_status = figures(status_for(host, std::chrono::seconds(2)));

  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> batches = 0, refused = 0;
  // Signed in one after another: the host lets go of the oldest of many connections from one address
  // that have not signed in yet.
  std::vector<std::unique_ptr<BenchDevice>> devices;
  for (int d = 0; d < batch_devices; ++d) {
    // Held by pointer because a device's io_context cannot be moved when the vector grows.
    devices.push_back(std::make_unique<BenchDevice>(port));
    if (!devices.back()->sign_in(token)) std::fprintf(stderr, "a device could not sign in\n");
  }
  std::vector<std::thread> loaders;
  for (int d = 0; d < batch_devices; ++d) {
    // d is copied because the loop changes it. Each thread uses only its own device, so no lock is
    // needed.
    loaders.emplace_back([&, d] {
      BenchDevice& device = *devices[static_cast<std::size_t>(d)];
      // Even devices ask for one form and odd ones for the other, ten of each.
      BatchRequest request{paths, d % 2 == 0, 1};
      const std::string body = pellix::json::write(request);
      // Looked at only between batches, so the join below waits for each device's current batch.
      while (!stop) {
        if (device.call(batch_kind, body))
          ++batches;
        else
          ++refused;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // every batch under way
  // Forced onto its own thread; a deferred task would start only at get(), after the Lists had
  // ended.
  auto status_run = std::async(std::launch::async, [&] { return status_for(host, std::chrono::seconds(loaded_seconds)); });
  auto loaded_list = figures(list_for(port, token, std::chrono::seconds(loaded_seconds)));
  auto loaded_status = figures(status_run.get());
  // Only now, so the load lasts until both measurements are complete.
  stop = true;
  for (auto& t : loaders) t.join();

  std::printf("%d devices reading batches of %d files (%zu KiB each), half compressed; %d s under load\n",
              batch_devices, batch_files, file_bytes / 1024, loaded_seconds);
  print("List, idle host", idle_list);
  print("List, batches building", loaded_list);
  print("status, idle host", idle_status);
  print("status, batches building", loaded_status);
  std::printf("batches served %llu, refused %llu\n", static_cast<unsigned long long>(batches.load()),
              static_cast<unsigned long long>(refused.load()));
  // The lower bound on the divisor avoids dividing by zero if the idle run gave no samples.
  std::printf("List p99 loaded/idle %.1fx; goals: List p99 <= 200 ms: %s, List max <= 1 s: %s, status max <= 1 s: %s\n",
              loaded_list.p99_ms / std::max(idle_list.p99_ms, 0.001), loaded_list.p99_ms <= 200 ? "met" : "MISSED",
              loaded_list.max_ms <= 1000 ? "met" : "MISSED", loaded_status.max_ms <= 1000 ? "met" : "MISSED");
  // _Exit does not flush stdio, so output going to a pipe or a file would be lost.
  std::fflush(stdout);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // The status is 0 even when a goal is missed; only the printed line tells.
  std::_Exit(0);  // the host's tasks run on; nothing of them needs to end first
}
