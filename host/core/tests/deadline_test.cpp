// Operations given a time: answered in time, ended by their cancellation slot or by their expiry once
// the time is up, kept alive by a deadline that moves on, and failures handed to the caller.

#include "pellix/host/core/deadline.h"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

using namespace pellix::host;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

enum class Op { Answers, WaitsForever, ReadsQuietSocket, Steps, Throws };
enum class Limit { Ample, Short, MovesOnEveryLook };

struct Case {
  const char* name;
  Op op;
  Limit limit;
  bool by_expire;
  std::optional<int> answer;  // none: the time was up
  std::error_code seen;       // how the operation's own wait ended
  const char* thrown = nullptr;
};

// What the operations work on and what they saw of their end.
struct Fixture {
  asio::io_context& io;
  asio::ip::tcp::socket quiet;  // its peer never writes
  asio::ip::tcp::socket peer;
  std::error_code seen;
  int looks = 0;

  explicit Fixture(asio::io_context& context) : io(context), quiet(context), peer(context) {
    asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
    quiet.connect(listener.local_endpoint());
    listener.accept(peer);
  }
};

asio::awaitable<int> answer() { co_return 7; }

asio::awaitable<int> deadline_wait_forever(Fixture& f) {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(tuple);
  f.seen = ec;
  co_return 0;
}

asio::awaitable<int> read_quiet_socket(Fixture& f) {
  std::array<char, 16> into{};
  auto [ec, n] = co_await f.quiet.async_read_some(asio::buffer(into), tuple);
  f.seen = ec;
  co_return static_cast<int>(n);
}

asio::awaitable<int> steps() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 3; ++i) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return 3;
}

asio::awaitable<int> throws() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("broken");
}

asio::awaitable<int> operation(Op op, Fixture& f) {
  switch (op) {
    case Op::Answers: return answer();
    case Op::WaitsForever: return deadline_wait_forever(f);
    case Op::ReadsQuietSocket: return read_quiet_socket(f);
    case Op::Steps: return steps();
    case Op::Throws: return throws();
  }
  return answer();
}

Deadline limit_of(Limit limit, Fixture& f) {
  switch (limit) {
    case Limit::Ample: return Deadline::after(1h);
    case Limit::Short: return Deadline::after(10ms);
    case Limit::MovesOnEveryLook: break;
  }
  // First due at once; every look moves it a little later, as a frame's bytes move the frame's.
  auto first = Deadline::Clock::now();
  return Deadline([&f, first]() -> std::optional<Deadline::Clock::time_point> { return first + ++f.looks * 2ms; });
}

asio::awaitable<std::optional<int>> run_case(const Case& c, Fixture& f) {
  auto op = operation(c.op, f);
  auto deadline = limit_of(c.limit, f);
  if (!c.by_expire) co_return co_await within(std::move(op), std::move(deadline));
  auto expire = shut_both_ways(f.quiet);
  co_return co_await within(std::move(op), std::move(deadline), expire);
}

TEST(Deadlines, OperationsInTimeTimedOutAndFailing) {
  const std::vector<Case> cases = {
      {"answers in time", Op::Answers, Limit::Ample, false, 7, {}},
      {"a wait ended by its cancel", Op::WaitsForever, Limit::Short, false, std::nullopt, asio::error::operation_aborted},
      {"a socket read ended by its expiry, not a cancel", Op::ReadsQuietSocket, Limit::Short, true, std::nullopt,
       asio::error::eof},
      {"a deadline moved later keeps it going", Op::Steps, Limit::MovesOnEveryLook, false, 3, {}},
      {"its failure goes on", Op::Throws, Limit::Ample, false, std::nullopt, {}, "broken"},
      {"its failure goes on with an expiry too", Op::Throws, Limit::Ample, true, std::nullopt, {}, "broken"},
  };
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  // From a strand, as a connection calls it, and from two threads with none (within brings its own).
  for (bool stranded : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stranded ? " on a strand" : " on no strand"));
      Fixture f(io);
      asio::any_io_executor caller = io.get_executor();
      if (stranded) caller = asio::make_strand(io);
      auto done = asio::co_spawn(caller, run_case(c, f), asio::use_future);
      if (c.thrown) {
        try {
          done.get();
          ADD_FAILURE() << "no failure came through";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), c.thrown);
        }
        continue;
      }
      EXPECT_EQ(done.get(), c.answer);
      EXPECT_EQ(f.seen, c.seen);
      if (c.limit == Limit::MovesOnEveryLook) {
        EXPECT_GT(f.looks, 1);
      }
    }
  }
  work.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
