// The doorbell every waiting primitive rests on: kept rings, completions posted to the waiter's
// executor, cancellation that completes a wait once, and bells and contexts that go away while a
// wait is pending. The races are run for a bounded time from several threads.

#include "pellix/host/core/sync.h"
#include "pellix/host/core/watch_channel.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

using namespace pellix::host;
using namespace std::chrono_literals;
using detail::Bell;
using detail::make_bell;

namespace {

using Clock = std::chrono::steady_clock;

// How one wait ended, as its handler saw it.
struct Outcome {
  std::atomic<int> calls{0};
  std::error_code ec;  // written before calls is raised
  std::thread::id thread;

  auto handler() {
    return [this](std::error_code e) {
      ec = e;
      thread = std::this_thread::get_id();
      calls.fetch_add(1, std::memory_order_release);
    };
  }
  bool ended() const { return calls.load(std::memory_order_acquire) > 0; }
};

// Runs `ctx` on `n` threads until it is told to stop.
struct Workers {
  asio::io_context& ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  Workers(asio::io_context& c, int n) : ctx(c) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Workers() {
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

template <class F>
bool spin_until(F done, std::chrono::milliseconds limit = 10s) {
  auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

struct Counted {
  std::atomic<int>* alive;
  explicit Counted(std::atomic<int>* a) : alive(a) { ++*alive; }
  Counted(const Counted&) = delete;
  ~Counted() { --*alive; }
};

// Coroutine functions rather than capturing coroutine lambdas (the coroutine rule in runtime.h).
asio::awaitable<void> wait_on_own_bell(std::atomic<int>* alive) {
  Counted counted(alive);
  auto bell = make_bell(co_await asio::this_coro::executor);
  co_await bell->async_receive(asio::use_awaitable);
}

asio::awaitable<void> watch_forever(std::atomic<int>* alive, Watch<int>::Receiver rx) {
  Counted counted(alive);
  for (;;) co_await rx.changed();
}

asio::awaitable<void> wait_forever(std::shared_ptr<Bell> bell) {
  for (;;) co_await bell->async_receive(asio::use_awaitable);
}

struct RaceCounts {
  std::atomic<int> done{0};
  std::atomic<int> on_second_permit{0};  // past the raced waits on the stop watch
  std::atomic<long> timer_wins{0};
};

// Follows `rx` until it reads `last`, then `stop` through 1 (racing timers) and 2 (plainly).
asio::awaitable<void> follow_then_stop(int w, int last, Watch<int>::Receiver rx, Watch<int>::Receiver stop,
                                       RaceCounts* counts) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  while (rx.borrow() < last) {
    if (w % 2 == 0) {
      asio::steady_timer timer(ex, std::chrono::microseconds(w * 20));
      auto got = co_await (rx.changed() || timer.async_wait(asio::use_awaitable));
      if (got.index() == 1) ++counts->timer_wins;
    } else {
      co_await rx.changed();
    }
  }
  // A change is never lost to a cancelled wait.
  while (stop.borrow() < 1) {
    asio::steady_timer timer(ex, std::chrono::microseconds(w * 10));
    auto got = co_await (stop.changed() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) ++counts->timer_wins;
  }
  ++counts->on_second_permit;
  while (stop.borrow() < 2) co_await stop.changed();
  ++counts->done;
}

// Every handler posted to `ex` before this call has run.
template <class Executor>
void flush(const Executor& ex) {
  std::atomic<bool> ran{false};
  asio::post(ex, [&] { ran = true; });
  ASSERT_TRUE(spin_until([&] { return ran.load(); }));
}

}  // namespace

TEST(Bell, ARingBeforeTheWaitIsKeptOnceAndTheCompletionRunsOnTheWaitersExecutor) {
  asio::io_context ctx;
  auto bell = make_bell(ctx.get_executor());
  bell->ring();
  bell->ring();  // rings do not add up
  Outcome first, second;
  bell->async_receive(first.handler());
  EXPECT_FALSE(first.ended());  // posted, never run inside the call
  ctx.run();
  ctx.restart();
  EXPECT_EQ(first.calls.load(), 1);
  EXPECT_FALSE(first.ec);

  bell->async_receive(second.handler());
  std::thread ringer([&] {
    std::this_thread::sleep_for(20ms);
    bell->ring();
  });
  // The pending wait holds the context's work, so run() waits for the ring and its completion.
  ctx.run();
  ringer.join();
  EXPECT_EQ(second.calls.load(), 1);
  EXPECT_FALSE(second.ec);
  EXPECT_EQ(second.thread, std::this_thread::get_id());
}

TEST(Bell, CancellationOfEachKindEndsTheWaitAndTheNextRingIsKept) {
  for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial, asio::cancellation_type::total,
                    asio::cancellation_type::all}) {
    SCOPED_TRACE(static_cast<int>(type));
    asio::io_context ctx;
    auto bell = make_bell(ctx.get_executor());
    asio::cancellation_signal signal;
    Outcome cancelled, next;
    bell->async_receive(asio::bind_cancellation_slot(signal.slot(), cancelled.handler()));
    signal.emit(type);
    EXPECT_FALSE(cancelled.ended());
    ctx.run();
    ctx.restart();
    EXPECT_EQ(cancelled.calls.load(), 1);
    EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);

    signal.emit(type);  // long over: nothing happens
    bell->ring();
    bell->async_receive(next.handler());
    ctx.run();
    EXPECT_EQ(next.calls.load(), 1);
    EXPECT_FALSE(next.ec);
    EXPECT_EQ(cancelled.calls.load(), 1);
  }
}

TEST(Bell, ASecondWaiterIsRefusedAndADestroyedBellEndsItsWait) {
  asio::io_context ctx;
  auto bell = make_bell(ctx.get_executor());
  Outcome waiting, second;
  bell->async_receive(waiting.handler());
  bell->async_receive(second.handler());
  ctx.poll();
  ctx.restart();
  EXPECT_EQ(second.ec, asio::error::already_started);
  EXPECT_FALSE(waiting.ended());
  bell.reset();
  ctx.run();
  EXPECT_EQ(waiting.calls.load(), 1);
  EXPECT_EQ(waiting.ec, asio::error::operation_aborted);
}

TEST(Bell, AContextThatEndsWithWaitsPendingDestroysTheirCoroutines) {
  std::atomic<int> alive{0};
  {
    asio::io_context ctx;
    Watch<int> watch(0);
    for (int i = 0; i < 8; ++i) {
      // The frame owns the only reference to its bell, and the bell holds the frame's handler.
      asio::co_spawn(ctx, wait_on_own_bell(&alive), asio::detached);
      asio::co_spawn(ctx, watch_forever(&alive, watch.subscribe()), asio::detached);
    }
    for (int i = 0; i < 4; ++i) ctx.poll();
    EXPECT_EQ(alive.load(), 16);
    watch.send(1);
    for (int i = 0; i < 4; ++i) ctx.poll();
    EXPECT_EQ(alive.load(), 16);
  }
  EXPECT_EQ(alive.load(), 0);
}

// One ring and one cancel (or the bell's end) race against a wait; the ring must reach exactly one
// of the wait and the wait after it, and every wait completes exactly once.
TEST(BellStress, RingCancelAndDestroyRaceAWaitFromSeveralThreads) {
  asio::io_context ctx;
  Workers workers(ctx, 3);
  auto strand = asio::make_strand(ctx);
  std::mt19937 random(36);
  const auto until = Clock::now() + 1500ms;
  int rounds = 0, cancels_won = 0, rings_won = 0, ends = 0;
  for (; rounds < 200000 && Clock::now() < until; ++rounds) {
    auto bell = make_bell(ctx.get_executor());
    asio::cancellation_signal signal, next_signal;
    Outcome first, next;
    const bool destroy = rounds % 4 == 3;
    std::atomic<bool> started{false};
    asio::post(strand, [&, b = bell.get()] {
      b->async_receive(asio::bind_cancellation_slot(signal.slot(), asio::bind_executor(strand, first.handler())));
      started = true;
    });
    // A ring may come before the wait has even begun; a bell's end may not.
    if (destroy || random() % 2) {
      ASSERT_TRUE(spin_until([&] { return started.load(); }));
    }
    auto cancel = [&] { asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); }); };
    const bool cancel_first = random() % 2;
    if (cancel_first) cancel();
    if (destroy)
      bell.reset();
    else
      bell->ring();
    if (!cancel_first) cancel();

    ASSERT_TRUE(spin_until([&] { return first.ended(); })) << "round " << rounds;
    flush(strand);  // the cancel has been emitted too
    if (destroy) {
      EXPECT_EQ(first.ec, asio::error::operation_aborted);
      ++ends;
    } else {
      // The ring is either spent on the first wait or kept for the next; a cancel then finds it.
      asio::post(strand, [&] {
        bell->async_receive(
            asio::bind_cancellation_slot(next_signal.slot(), asio::bind_executor(strand, next.handler())));
        next_signal.emit(asio::cancellation_type::terminal);
      });
      ASSERT_TRUE(spin_until([&] { return next.ended(); })) << "round " << rounds;
      ASSERT_TRUE(first.ec == asio::error::operation_aborted || !first.ec) << first.ec.message();
      ASSERT_NE(!first.ec, !next.ec) << "round " << rounds << ": the ring reached " << (!first.ec && !next.ec ? "both" : "neither");
      (!first.ec ? rings_won : cancels_won) += 1;
    }
    flush(strand);
    ASSERT_EQ(first.calls.load(), 1);
    ASSERT_LE(next.calls.load(), 1);
  }
  std::printf("bell races: %d rounds (%d rings won, %d cancels won, %d bells ended)\n", rounds, rings_won,
              cancels_won, ends);
  EXPECT_GE(rounds, 1);
}

// Waiters race their waits against timers (the awaitable operators) while other threads send; plain
// waits after the last send must still wake, so a lost ring shows as a waiter that never ends.
TEST(BellStress, RacedAndPlainWaitsOnWatchesLoseNoWake) {
  constexpr int waiters = 6, senders = 2, sends = 200;
  const auto until = Clock::now() + 1500ms;
  int rounds = 0;
  long raced = 0;
  for (; Clock::now() < until; ++rounds) {
    asio::io_context ctx;
    Workers workers(ctx, 4);
    Watch<int> watch(0);
    std::array<Watch<int>, waiters> stops;
    RaceCounts counts;
    for (int w = 0; w < waiters; ++w) {
      // Each on a strand of its own: asio's operators cancel the losing branch from the winner's
      // thread, which races with the loser's own completion unless the two share a strand.
      asio::co_spawn(asio::make_strand(ctx), follow_then_stop(w, senders * sends, watch.subscribe(), stops[w].subscribe(), &counts),
                     asio::detached);
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
      threads.emplace_back([&] {
        for (int i = 0; i < sends; ++i) {
          watch.modify([](int& v) { ++v; });
          if (i % 16 == 0) std::this_thread::yield();
        }
      });
    }
    for (auto& t : threads) t.join();
    for (auto& s : stops) s.send(1);
    ASSERT_TRUE(spin_until([&] { return counts.on_second_permit.load() == waiters; })) << "round " << rounds;
    std::thread late([&] {
      for (auto& s : stops) s.send(2);
    });
    late.join();
    ASSERT_TRUE(spin_until([&] { return counts.done.load() == waiters; }))
        << "round " << rounds << ": " << waiters - counts.done.load() << " waiters hang";
    raced += counts.timer_wins.load();
  }
  std::printf("raced waits: %d rounds, %ld waits lost to their timer\n", rounds, raced);
  EXPECT_GE(rounds, 1);
}

// Bells rung from several threads while their waiters come and go and the context is torn down with
// waits still pending.
TEST(BellStress, ContextsEndWhileBellsAreRungAndWaited) {
  const auto until = Clock::now() + 1000ms;
  int rounds = 0;
  for (; Clock::now() < until; ++rounds) {
    std::vector<std::shared_ptr<Bell>> bells;
    std::atomic<bool> stop{false};
    std::vector<std::thread> ringers;
    {
      asio::io_context ctx;
      std::optional<Workers> workers(std::in_place, ctx, 2);
      for (int i = 0; i < 16; ++i) bells.push_back(make_bell(ctx.get_executor()));
      for (int i = 0; i < 16; ++i) asio::co_spawn(ctx, wait_forever(bells[i]), asio::detached);
      for (int r = 0; r < 2; ++r) {
        ringers.emplace_back([&, r] {
          for (std::size_t i = r; !stop.load(); i += 3) bells[i % bells.size()]->ring();
        });
      }
      std::this_thread::sleep_for(2ms);
      // The threads stop with waits pending and completions queued; the rings go on a little.
      workers.reset();
      std::this_thread::sleep_for(1ms);
      stop = true;
      for (auto& t : ringers) t.join();
    }
    // The context's end destroyed every frame, queued or waiting, and with them their references.
    for (auto& b : bells) EXPECT_EQ(b.use_count(), 1);
  }
  std::printf("context ends: %d rounds\n", rounds);
  EXPECT_GE(rounds, 1);
}
