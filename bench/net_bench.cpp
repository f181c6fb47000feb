// Frame encode/decode throughput against bare Asio reads and writes of the same bytes through the
// same stream, and the pairing proof against OpenSSL's raw PBKDF2 with the same iteration count.
// Each pair is printed as a ratio at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include <openssl/evp.h>

#include "../net/tests/test_support.h"
#include "pellix/net/framing.h"
#include "pellix/net/pairing.h"

namespace {

using namespace pellix::net;

std::string request_bytes(std::size_t body, int frames) {
  std::string one(1, '\x06');
  for (int i = 0; i < 4; ++i) one.push_back(static_cast<char>(body >> (8 * i)));
  one.append(body, 'b');
  std::string all;
  for (int i = 0; i < frames; ++i) all += one;
  return all;
}

// About 4 MiB of frames per iteration, whatever the body size.
int frames_for(std::size_t body) { return static_cast<int>(std::max<std::size_t>(1, (4u << 20) / (body + 5))); }

// Reads every frame of `input` through the memory stream, either with the frame reader or, as
// the reference, with bare async_reads of the header and of the body into a buffer of the declared size.
template <bool raw>
void read_frames(benchmark::State& state) {
  auto body = static_cast<std::size_t>(state.range(0));
  int frames = frames_for(body);
  auto input = request_bytes(body, frames);
  asio::io_context ctx;
  for (auto _ : state) {
    test::MemoryStream stream(ctx.get_executor(), input);
    stream.read_piece = 16 * 1024;  // what a TLS record hands out at most
    auto n = test::run(ctx, [&]() -> asio::awaitable<int> {
      int count = 0;
      if constexpr (raw) {
        std::array<std::uint8_t, 5> header;
        constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
        for (int i = 0; i < frames; ++i) {
          co_await asio::async_read(stream, asio::buffer(header), tuple);
          Bytes buffer(body);  // the declared size at once, as a reader without the growth would
          co_await asio::async_read(stream, asio::buffer(buffer), tuple);
          benchmark::DoNotOptimize(buffer.data());
          ++count;
        }
      } else {
        while (auto frame = co_await read_request_frame(stream)) {
          benchmark::DoNotOptimize(frame->body.data());
          ++count;
        }
      }
      co_return count;
    }());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

template <bool raw>
void write_frames(benchmark::State& state) {
  auto body = static_cast<std::size_t>(state.range(0));
  int frames = frames_for(body);
  Bytes payload(body, 'r');
  asio::io_context ctx;
  test::MemoryStream stream(ctx.get_executor(), "");
  for (auto _ : state) {
    stream.written.clear();
    auto ok = test::run(ctx, [&]() -> asio::awaitable<bool> {
      for (int i = 0; i < frames; ++i) {
        if constexpr (raw) {
          std::array<std::uint8_t, 9> header{};
          std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(payload)};
          co_await asio::async_write(stream, buffers, asio::experimental::as_tuple(asio::use_awaitable));
        } else {
          if (!co_await write_reply_frame(stream, ByteView(payload))) co_return false;
        }
      }
      co_return true;
    }());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frames * (body + 9)));
}

void BM_ReadRequestFrames(benchmark::State& state) { read_frames<false>(state); }
void BM_RawReads(benchmark::State& state) { read_frames<true>(state); }
void BM_WriteReplyFrames(benchmark::State& state) { write_frames<false>(state); }
void BM_RawWrites(benchmark::State& state) { write_frames<true>(state); }

const std::string test_host_id(64, 'a');
const std::string nonce_a(64, 'b');
const std::string nonce_b(64, 'c');

void BM_PinProof(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pin_proof("123456", test_host_id, nonce_a, nonce_b));
}

void BM_RawPbkdf2(benchmark::State& state) {
  auto salt = hex_decode(test_host_id).value();
  unsigned char key[32];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC("123456", 6, salt.data(), static_cast<int>(salt.size()), pin_proof_iterations, EVP_sha256(),
                      sizeof key, key);
    benchmark::DoNotOptimize(key);
  }
}

BENCHMARK(BM_ReadRequestFrames)->Arg(256)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawReads)->Arg(256)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_WriteReplyFrames)->Arg(256)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_RawWrites)->Arg(256)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_PinProof)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawPbkdf2)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> seconds;
  // Processor time, which the other work on a shared machine disturbs less than wall time; the
  // median when repetitions are asked for.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") seconds[name] = run.GetAdjustedCPUTime();
      } else if (!seconds.contains(name)) {
        seconds[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& ours, const std::string& reference) {
    auto a = reporter.seconds.find(ours);
    auto b = reporter.seconds.find(reference);
    if (a == reporter.seconds.end() || b == reporter.seconds.end() || b->second == 0) return;
    std::printf("%-32s / %-32s = %.2f\n", ours.c_str(), reference.c_str(), a->second / b->second);
  };
  for (const char* size : {"256", "65536", "1048576"}) {
    ratio(std::string("BM_ReadRequestFrames/") + size, std::string("BM_RawReads/") + size);
    ratio(std::string("BM_WriteReplyFrames/") + size, std::string("BM_RawWrites/") + size);
  }
  ratio("BM_PinProof", "BM_RawPbkdf2");
  benchmark::Shutdown();
  return 0;
}
