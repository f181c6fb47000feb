#include "pellix/host/core/broadcast.h"
#include "pellix/host/core/memory_room.h"
#include "pellix/host/core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "host_support.h"
#include "pellix/host/core/deadline.h"
#include "pellix/host/core/runtime.h"
#include "pellix/host/core/watch_channel.h"

using namespace pellix::host;
using pellix::host::testing::eventually;
using pellix::host::testing::run;
using namespace std::chrono_literals;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

TEST(Guarded, AFailedHolderBreaksTheLockForEveryLaterUser) {
  Guarded<int> config("config lock", 1);
  *config.lock() = 2;
  EXPECT_EQ(config.copy(), 2);
  try {
    auto g = config.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(config.broken());
  for (int i = 0; i < 2; ++i) {
    try {
      (void)config.lock();
      FAIL() << "lock should be broken";
    } catch (const LockBroken& e) {
      EXPECT_STREQ(e.what(), "config lock");
    }
  }
}

TEST(Guarded, ALockTakenWhileUnwindingElsewhereStaysWhole) {
  Guarded<int> a("a lock");
  struct TakesLockInDestructor {
    Guarded<int>& g;
    ~TakesLockInDestructor() { *g.lock() += 1; }
  };
  try {
    TakesLockInDestructor t{a};
    throw std::runtime_error("x");
  } catch (...) {
  }
  EXPECT_FALSE(a.broken());
  EXPECT_EQ(a.copy(), 1);
}

TEST(AsyncShared, ReadersShareAndAWriterWaitsForThem) {
  Runtime rt(4, 2);
  AsyncShared<int> slot(0);
  run(rt, [&]() -> asio::awaitable<void> {
    auto r1 = co_await slot.read();
    auto r2 = co_await slot.read();  // two readers at once
    std::atomic<bool> wrote{false};
    spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto w = co_await slot.write();
      **w = 7;
      wrote = true;
    });
    co_await sleep_for(30ms);
    EXPECT_FALSE(wrote.load());
    { auto drop1 = std::move(r1); }
    { auto drop2 = std::move(r2); }
    for (int i = 0; i < 100 && !wrote; ++i) co_await sleep_for(5ms);
    EXPECT_TRUE(wrote.load());
    auto r = co_await slot.read();
    EXPECT_EQ(**r, 7);
  }());
}

TEST(AsyncShared, ManyWritersFromManyThreadsNeverOverlap) {
  Runtime rt(4, 2);
  AsyncShared<int> slot(0);
  std::atomic<int> inside{0}, worst{0}, finished{0};
  for (int i = 0; i < 200; ++i) {
    spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      auto w = co_await slot.write();
      int now = ++inside;
      worst = std::max(worst.load(), now);
      ++**w;
      --inside;
      ++finished;
    });
  }
  while (finished < 200) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(worst.load(), 1);
  EXPECT_EQ(run(rt, [&]() -> asio::awaitable<int> {
              auto r = co_await slot.read();
              co_return **r;
            }()),
            200);
}

// A wait for the lock called off ends with no guard, as a value the caller answers, and takes nothing
// with it: once the holder leaves, a writer gets the lock.
TEST(AsyncShared, AWaitCalledOffEndsWithNoGuardAndHoldsNothing) {
  using namespace asio::experimental::awaitable_operators;
  struct Case {
    bool holder_writes;
    bool waiter_writes;
  };
  for (const auto c : {Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "holder writes " << c.holder_writes << ", waiter writes " << c.waiter_writes);
    Runtime rt(2, 1);
    AsyncShared<int> slot(0);
    bool told_none = false;
    bool written_after = false;
    run(rt, stranded([&]() -> asio::awaitable<void> {
      std::optional<AsyncShared<int>::ReadGuard> reading;
      std::optional<AsyncShared<int>::WriteGuard> writing;
      if (c.holder_writes) {
        auto w = co_await slot.write();
        writing.emplace(std::move(*w));
      } else {
        auto r = co_await slot.read();
        reading.emplace(std::move(*r));
      }
      auto waited = [&]() -> asio::awaitable<void> {
        if (c.waiter_writes) {
          auto w = co_await slot.write();
          told_none = !w;
        } else {
          auto r = co_await slot.read();
          told_none = !r;
        }
      };
      co_await (waited() || sleep_for(10ms));
      reading.reset();
      writing.reset();
      auto again = slot.write();
      auto limit = Deadline::after(60s);
      auto next = co_await within(std::move(again), std::move(limit));
      written_after = next && *next;
    }()));
    EXPECT_TRUE(told_none);
    EXPECT_TRUE(written_after) << "the lock stayed with the wait called off";
  }
}

// A writer that stops waiting no longer holds back the readers queued behind it.
TEST(AsyncShared, AWriterCalledOffLetsTheReadersBehindItIn) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  AsyncShared<int> slot(0);
  std::atomic<bool> later_read{false};
  run(rt, stranded([&]() -> asio::awaitable<void> {
    auto first = co_await slot.read();
    auto writer = [&]() -> asio::awaitable<void> { (void)co_await slot.write(); };
    auto reader = [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);  // queued behind the writer
      auto r = co_await slot.read();
      later_read = r.has_value();
    };
    spawn(co_await asio::this_coro::executor, reader());
    co_await (writer() || sleep_for(30ms));
    for (int i = 0; i < 6000 && !later_read; ++i) co_await sleep_for(10ms);
  }()));
  EXPECT_TRUE(later_read.load());
}

TEST(AsyncSemaphore, AtMostThePermitsAtOnce) {
  Runtime rt(4, 2);
  AsyncSemaphore permits(2);
  std::atomic<int> inside{0}, worst{0}, finished{0};
  for (int i = 0; i < 20; ++i) {
    spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      auto p = co_await permits.acquire();
      int now = ++inside;
      worst = std::max(worst.load(), now);
      co_await sleep_for(2ms);
      --inside;
      ++finished;
    });
  }
  while (finished < 20) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(worst.load(), 2);
  EXPECT_EQ(permits.available(), 2u);
  EXPECT_EQ(permits.waiting(), 0u);
}

// A wait called off ends with no permit, as a value the caller answers: nothing is thrown into its task.
TEST(AsyncSemaphore, AWaitCalledOffEndsWithNoPermit) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  AsyncSemaphore permits(1);
  auto held = run(rt, [&]() -> asio::awaitable<std::optional<AsyncSemaphore::Permit>> {
    co_return co_await permits.acquire("phone");
  }());
  ASSERT_TRUE(held);
  std::atomic<bool> told_none{false};
  auto waited = [&]() -> asio::awaitable<void> {
    auto permit = co_await permits.acquire("laptop");
    told_none = !permit;
  };
  run(rt, stranded([&]() -> asio::awaitable<void> { co_await (waited() || sleep_for(10ms)); }()));
  EXPECT_TRUE(told_none.load());
  EXPECT_EQ(permits.waiting(), 0u);
  EXPECT_EQ(permits.held_by("laptop"), 0u);
}

// One owner alone takes every permit; once another owner waits, a permit given back goes to the
// owner holding the fewest, though the first asked earlier. A wait cut short takes no permit with it.
TEST(AsyncSemaphore, APermitGivenBackGoesToTheOwnerHoldingFewestAndACancelledWaitTakesNone) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  AsyncSemaphore permits(2);
  auto take = [&](std::string owner) -> asio::awaitable<std::optional<AsyncSemaphore::Permit>> {
    co_return co_await permits.acquire(std::move(owner));
  };
  auto first = run(rt, take("phone"));
  auto second = run(rt, take("phone"));
  EXPECT_EQ(permits.held_by("phone"), 2u);
  EXPECT_EQ(permits.available(), 0u);
  for (int round = 0; round < 3; ++round) {
    auto raced = run(rt, stranded([&]() -> asio::awaitable<std::size_t> {
      auto raced = co_await (permits.acquire("laptop") || sleep_for(10ms));
      co_return raced.index();
    }()));
    EXPECT_EQ(raced, 1u);
  }

  std::mutex mutex;
  std::vector<std::string> granted;
  std::vector<std::optional<AsyncSemaphore::Permit>> kept(2);
  auto wait_as = [&](std::string owner, std::size_t slot) {
    spawn(rt.executor(), [&, owner, slot]() -> asio::awaitable<void> {
      auto permit = co_await permits.acquire(owner);
      std::lock_guard lock(mutex);
      granted.push_back(owner);
      kept[slot].emplace(std::move(*permit));
    });
  };
  auto granted_count = [&] {
    std::lock_guard lock(mutex);
    return granted.size();
  };
  wait_as("phone", 0);
  ASSERT_TRUE(eventually([&] { return permits.waiting() == 1; }));
  wait_as("tablet", 1);
  ASSERT_TRUE(eventually([&] { return permits.waiting() == 2; }));
  EXPECT_EQ(granted_count(), 0u);
  first.reset();
  ASSERT_TRUE(pellix::host::testing::eventually([&] { return granted_count() == 1; })) << "a wait cut short took it";
  second.reset();
  ASSERT_TRUE(pellix::host::testing::eventually([&] { return granted_count() == 2; }));
  EXPECT_EQ(granted, (std::vector<std::string>{"tablet", "phone"}));
  EXPECT_EQ(permits.held_by("tablet"), 1u);
  kept.clear();
  EXPECT_EQ(permits.available(), 2u) << "no permit went to a wait that was cut short";
  EXPECT_EQ(permits.held_by("phone"), 0u);
}

// With a place kept, an owner holding a permit waits for a second while one is free, and that one goes
// at once to an owner holding none; each waiter is granted once its owner may take what comes back.
TEST(AsyncSemaphore, APlaceKeptGoesToAnOwnerHoldingNone) {
  Runtime rt(2, 1);
  AsyncSemaphore permits(2, 1);
  auto take = [&](std::string owner) -> asio::awaitable<std::optional<AsyncSemaphore::Permit>> {
    co_return co_await permits.acquire(std::move(owner));
  };
  std::mutex mutex;
  std::vector<std::string> granted;
  std::vector<AsyncSemaphore::Permit> kept;
  auto wait_as = [&](std::string owner) {
    spawn(rt.executor(), [&, owner]() -> asio::awaitable<void> {
      auto permit = co_await permits.acquire(owner);
      std::lock_guard lock(mutex);
      granted.push_back(owner);
      kept.push_back(std::move(*permit));
    });
  };
  auto granted_count = [&] {
    std::lock_guard lock(mutex);
    return granted.size();
  };

  auto phone = run(rt, take("phone"));
  wait_as("phone");
  ASSERT_TRUE(pellix::host::testing::eventually([&] { return permits.waiting() == 1; }));
  EXPECT_EQ(permits.available(), 1u) << "kept for an owner holding none";
  auto tablet = run(rt, take("tablet"));
  EXPECT_EQ(permits.held_by("tablet"), 1u);
  wait_as("tablet");
  ASSERT_TRUE(pellix::host::testing::eventually([&] { return permits.waiting() == 2; }));
  EXPECT_EQ(granted_count(), 0u);

  // Given back by the phone: the phone, holding none now, may take it; the tablet may not.
  phone.reset();
  ASSERT_TRUE(pellix::host::testing::eventually([&] { return granted_count() == 1; }));
  EXPECT_EQ(permits.held_by("phone"), 1u);
  tablet.reset();
  ASSERT_TRUE(pellix::host::testing::eventually([&] { return granted_count() == 2; }));
  EXPECT_EQ(granted, (std::vector<std::string>{"phone", "tablet"}));
  EXPECT_EQ(permits.waiting(), 0u);
  {
    std::lock_guard lock(mutex);
    kept.clear();
  }
  EXPECT_EQ(permits.available(), 2u);
}

TEST(MemoryRoom, AWaitingTakeWakesWhenRoomIsGivenBackAndACancelledOneHoldsNothing) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  MemoryRoom room(100);
  auto most = room.try_take(80);
  ASSERT_TRUE(most);
  EXPECT_FALSE(room.try_take(30));
  // Cut short, a wait leaves the room as it was; one that can never fit waits until then too.
  for (std::uint64_t bytes : {30u, 101u}) {
    auto raced = run(rt, stranded([&]() -> asio::awaitable<std::size_t> {
      auto raced = co_await (room.take(bytes) || sleep_for(20ms));
      co_return raced.index();
    }()));
    EXPECT_EQ(raced, 1u) << bytes;
    EXPECT_EQ(room.held(), 80u) << bytes;
  }
  // Two wait; the give that makes room for the smaller one wakes it, and the larger waits on.
  std::atomic<int> woken = 0;
  std::vector<MemoryRoom::Held> kept(2);
  for (std::uint64_t bytes : {60u, 30u}) {
    spawn(rt.executor(), [&, bytes]() -> asio::awaitable<void> {
      auto taken = co_await room.take(bytes);
      if (taken) kept[bytes == 30u] = std::move(*taken);
      ++woken;
    });
  }
  ASSERT_TRUE(eventually([&] { return room.waiting() == 2; }));
  EXPECT_EQ(woken, 0);
  most->keep_only(50);
  while (woken < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(room.waiting(), 1u);
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(room.held(), 80u);
  most->give_back();
  while (woken < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(room.held(), 90u);
  kept.clear();
  EXPECT_EQ(room.held(), 0u);
}

// Named holders: one holds at most its most even alone; room given back goes first to the waiting
// holder that holds least, and one waiting alone is kept to no share.
TEST(MemoryRoom, NamedHoldersShareTheRoomAndWhatComesBackGoesToTheOneHoldingLeast) {
  Runtime rt(2, 1);
  MemoryRoom room(100, 75);
  std::vector<MemoryRoom::Held> a;
  for (int i = 0; i < 3; ++i) a.push_back(room.try_take(25, "a").value());
  EXPECT_FALSE(room.try_take(25, "a"));
  auto b = room.try_take(25, "b");
  ASSERT_TRUE(b);
  std::atomic<int> granted_b = 0, granted_c = 0;
  std::vector<MemoryRoom::Held> kept(2);
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    if (auto taken = co_await room.take(25, "b")) kept[0] = std::move(*taken), ++granted_b;
  });
  ASSERT_TRUE(eventually([&] { return room.waiting() == 1; }));
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    if (auto taken = co_await room.take(25, "c")) kept[1] = std::move(*taken), ++granted_c;
  });
  ASSERT_TRUE(eventually([&] { return room.waiting() == 2; }));
  EXPECT_EQ(granted_b + granted_c, 0);
  a[0].give_back();
  EXPECT_TRUE(eventually([&] { return granted_c == 1; }));
  EXPECT_EQ(room.waiting(), 1u);
  EXPECT_EQ(granted_b, 0);
  a[1].give_back();
  EXPECT_TRUE(eventually([&] { return granted_b == 1; }));
  EXPECT_EQ(room.held(), 100u);
  // While another waits, a holder past its even share takes no more, though there is room.
  a.clear();
  b.reset();
  kept[1].give_back();
  EXPECT_EQ(room.held(), 25u);
  auto most = room.try_take(50, "b");
  ASSERT_TRUE(most);
  std::atomic<int> granted_d = 0;
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    if (auto taken = co_await room.take(30, "d")) kept[1] = std::move(*taken), ++granted_d;
  });
  ASSERT_TRUE(eventually([&] { return room.waiting() == 1; }));
  EXPECT_FALSE(room.try_take(20, "b"));
  EXPECT_TRUE(room.try_take(20, "e"));
  most->give_back();
  EXPECT_TRUE(eventually([&] { return granted_d == 1; }));

  // Where the share lets either waiter take, what comes back goes to the one holding less, though it
  // asked later.
  MemoryRoom even(100);
  std::vector<MemoryRoom::Held> f;
  for (int i = 0; i < 9; ++i) f.push_back(even.try_take(10, "f").value());
  auto g = even.try_take(10, "g");
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<MemoryRoom::Held> waited;
  auto wait_as = [&](std::string who) {
    spawn(rt.executor(), [&, who]() -> asio::awaitable<void> {
      auto taken = co_await even.take(10, who);
      std::lock_guard lock(mutex);
      order.push_back(who);
      waited.push_back(std::move(*taken));
    });
  };
  wait_as("g");
  ASSERT_TRUE(eventually([&] { return even.waiting() == 1; }));
  wait_as("h");
  ASSERT_TRUE(eventually([&] { return even.waiting() == 2; }));
  auto granted = [&](std::size_t n) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      return order.size() == n;
    });
  };
  f[0].give_back();
  ASSERT_TRUE(granted(1));
  f[1].give_back();
  ASSERT_TRUE(granted(2));
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"h", "g"}));
}

// A holder whose take waits asks back the bytes in use longest of the holder that holds most, one ask
// at a time until that holder gives some back, and only of a holder that holds more than it.
TEST(MemoryRoom, AWaitingHolderAsksBackTheBytesInUseLongestOfTheHolderHoldingMost) {
  MemoryRoom room(100);
  std::vector<MemoryRoom::Held> a;
  for (int i = 0; i < 2; ++i) a.push_back(room.try_take(25, "a").value());
  auto b = room.try_take(25, "b").value();
  auto c = room.try_take(25, "c").value();  // held, not in use: never asked
  MemoryRoom shared(100);
  auto x = shared.try_take(60, "x").value();
  auto y = shared.try_take(40, "y").value();
  MemoryRoom counted(100);
  auto p1 = counted.try_take(25, "p").value();
  auto q = counted.try_take(25, "q").value();
  auto p2 = counted.try_take(25, "p").value();
  auto r = counted.try_take(25, "r").value();
  Runtime rt(2, 1);
  auto strand = asio::make_strand(rt.executor());
  std::atomic<bool> asked[3] = {false, false, false};
  auto watch = [&](MemoryRoom::Held& held, std::atomic<bool>& flag) {
    spawn(strand, [&]() -> asio::awaitable<void> { flag = co_await held.until_asked_back(); });
  };
  watch(a[0], asked[0]);
  watch(a[1], asked[1]);
  watch(b, asked[2]);
  // Once this has run on the strand, so have the watches before it.
  run(rt, asio::co_spawn(strand, []() -> asio::awaitable<void> { co_return; }, asio::use_awaitable));
  EXPECT_FALSE(room.ask_back("d", 25)) << "d does not wait";

  std::vector<MemoryRoom::Held> kept;
  std::mutex mutex;
  auto wait_as = [&](std::string who) {
    spawn(rt.executor(), [&, who]() -> asio::awaitable<void> {
      auto taken = co_await room.take(25, who);
      std::lock_guard lock(mutex);
      kept.push_back(std::move(*taken));
    });
  };
  auto granted = [&] {
    std::lock_guard lock(mutex);
    return kept.size();
  };
  wait_as("d");
  ASSERT_TRUE(eventually([&] { return room.waiting() == 1; }));
  EXPECT_TRUE(room.ask_back("d", 25));
  EXPECT_TRUE(eventually([&] { return asked[0].load(); })) << "a holds most, and this is its oldest";
  EXPECT_FALSE(room.ask_back("d", 25)) << "one ask at a time";
  EXPECT_FALSE(asked[1] || asked[2]);
  a[0].give_back();
  ASSERT_TRUE(eventually([&] { return granted() == 1; }));
  // Everyone holds 25 now: d holds no less than anyone whose bytes are in use.
  wait_as("d");
  ASSERT_TRUE(eventually([&] { return room.waiting() == 1; }));
  EXPECT_FALSE(room.ask_back("d", 25));
  // One that holds none asks back: of two holding as much, the bytes in use longer.
  wait_as("e");
  ASSERT_TRUE(eventually([&] { return room.waiting() == 2; }));
  EXPECT_FALSE(room.ask_back("d", 25)) << "kept to its share while e waits, whatever is given back";
  EXPECT_TRUE(room.ask_back("e", 25));
  EXPECT_TRUE(eventually([&] { return asked[1].load(); }));
  EXPECT_FALSE(asked[2]);
  a[1].give_back();
  ASSERT_TRUE(eventually([&] { return granted() == 2; }));
  EXPECT_EQ(room.waiting(), 1u) << "e took it, d waits on";
  b.give_back();
  c.give_back();
  ASSERT_TRUE(eventually([&] { return granted() == 3; }));
  EXPECT_EQ(room.held(), 75u);

  // Kept to its share while another waits, a holder asks nothing back, though another holds more.
  std::atomic<bool> x_asked = false;
  watch(x, x_asked);
  run(rt, asio::co_spawn(strand, []() -> asio::awaitable<void> { co_return; }, asio::use_awaitable));
  for (const char* who : {"y", "z"})
    spawn(rt.executor(), [&, who]() -> asio::awaitable<void> { (void)co_await shared.take(20, who); });
  ASSERT_TRUE(eventually([&] { return shared.waiting() == 2; }));
  EXPECT_FALSE(shared.ask_back("y", 20));
  EXPECT_TRUE(shared.ask_back("z", 20));
  EXPECT_TRUE(eventually([&] { return x_asked.load(); }));

  // What was asked of a holder already counts as given back for the next ask of another.
  std::atomic<bool> counted_asked[3] = {false, false, false};
  watch(p1, counted_asked[0]);
  watch(q, counted_asked[1]);
  watch(p2, counted_asked[2]);
  run(rt, asio::co_spawn(strand, []() -> asio::awaitable<void> { co_return; }, asio::use_awaitable));
  for (const char* who : {"s", "t"})
    spawn(rt.executor(), [&, who]() -> asio::awaitable<void> { (void)co_await counted.take(25, who); });
  ASSERT_TRUE(eventually([&] { return counted.waiting() == 2; }));
  EXPECT_TRUE(counted.ask_back("s", 25));
  EXPECT_TRUE(counted.ask_back("t", 25));
  EXPECT_TRUE(eventually([&] { return counted_asked[0] && counted_asked[1]; }));
  EXPECT_FALSE(counted_asked[2]) << "p holds as much as q once its first is asked back";
}

// Bytes lent are asked for once anyone waits, at once when someone waits already, and not once
// taken up again.
TEST(MemoryRoom, LentBytesAreAskedForWhenAnotherWaits) {
  Runtime rt(2, 1);
  MemoryRoom room(100);
  auto kept = room.try_take(60, "a");
  ASSERT_TRUE(kept);
  std::atomic<int> asked = 0;
  kept->lend([&] { ++asked; });
  auto other = room.try_take(40, "b");
  ASSERT_TRUE(other);
  EXPECT_EQ(asked, 0);
  std::atomic<int> granted = 0;
  MemoryRoom::Held waited;
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    if (auto taken = co_await room.take(50, "b")) waited = std::move(*taken), ++granted;
  });
  EXPECT_TRUE(eventually([&] { return asked == 1; }));
  EXPECT_EQ(granted, 0);
  kept->give_back();
  EXPECT_TRUE(eventually([&] { return granted == 1; }));
  // Lent while one waits: asked at once. Taken up again: never asked.
  auto again = room.try_take(10, "a");
  ASSERT_TRUE(again);
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    if (auto taken = co_await room.take(50, "c")) ++granted;
  });
  ASSERT_TRUE(eventually([&] { return room.waiting() == 1; }));
  again->lend([&] { ++asked; });
  EXPECT_EQ(asked, 2);
  waited.give_back();
  EXPECT_TRUE(eventually([&] { return granted == 2; }));
  again->lend([&] { ++asked; });
  again->use();
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    if (auto taken = co_await room.take(100, "c")) ++granted;
  });
  ASSERT_TRUE(eventually([&] { return room.waiting() == 1; }));
  EXPECT_EQ(asked, 2);
  again->give_back();
  other->give_back();
  EXPECT_TRUE(eventually([&] { return granted == 3; }));
}

TEST(Broadcast, SendWithoutReceiversFailsAndLaggingReceiversLearnHowFar) {
  Broadcast<int> kicks(16);
  EXPECT_FALSE(kicks.send(1));
  auto rx = kicks.subscribe();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(kicks.send(i));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<Received<int>::Lagged>(first->value));
  EXPECT_EQ(std::get<Received<int>::Lagged>(first->value).missed, 4u);
  for (int want = 4; want < 20; ++want) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<int>(got->value), want);
  }
  EXPECT_FALSE(rx.try_recv());
  kicks.close();
  auto end = rx.try_recv();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<Received<int>::Closed>(end->value));
}

TEST(Broadcast, AWaitingReceiverWakesAndSurvivesCancellation) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  Broadcast<std::string> changes(256);
  auto rx = changes.subscribe();
  auto got = run(rt, stranded([&]() -> asio::awaitable<std::string> {
    // A wait cut short by a timer loses nothing.
    auto raced = co_await (rx.recv() || sleep_for(20ms));
    EXPECT_EQ(raced.index(), 1u);
    spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await sleep_for(10ms);
      changes.send("created");
    });
    auto r = co_await rx.recv();
    co_return std::get<std::string>(r->value);
  }()));
  EXPECT_EQ(got, "created");
}

// A receiver's wait called off ends with none, as a value, and a value sent after it is the next one.
TEST(Broadcast, AWaitCalledOffEndsWithNone) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  Broadcast<int> changes(4);
  auto rx = changes.subscribe();
  bool told_none = false;
  run(rt, stranded([&]() -> asio::awaitable<void> {
    auto waited = [&]() -> asio::awaitable<void> {
      auto got = co_await rx.recv();
      told_none = !got;
    };
    co_await (waited() || sleep_for(10ms));
  }()));
  EXPECT_TRUE(told_none);
  changes.send(7);
  auto next = run(rt, rx.recv());
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<int>(next->value), 7);
}

// A wait for a change called off ends with false, as a value, and leaves the next change to be seen.
TEST(Watch, AWaitCalledOffEndsWithFalse) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(2, 1);
  Watch<int> vault_changed(0);
  auto rx = vault_changed.subscribe();
  bool told_false = false;
  run(rt, stranded([&]() -> asio::awaitable<void> {
    auto waited = [&]() -> asio::awaitable<void> {
      const bool changed = co_await rx.changed();
      told_false = !changed;
    };
    co_await (waited() || sleep_for(10ms));
  }()));
  EXPECT_TRUE(told_false);
  vault_changed.send(1);
  EXPECT_TRUE(run(rt, rx.changed()));
}

TEST(Watch, ReceiversSeeOnlyThatTheValueChanged) {
  Runtime rt(2, 1);
  Watch<std::uint64_t> vault_changed(0);
  vault_changed.send(1);  // no receiver: still fine
  auto rx = vault_changed.subscribe();
  run(rt, [&]() -> asio::awaitable<void> {
    spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      vault_changed.modify([](std::uint64_t& v) { ++v; });
      vault_changed.modify([](std::uint64_t& v) { ++v; });
    });
    co_await rx.changed();
    co_await sleep_for(20ms);
    EXPECT_EQ(rx.borrow(), 3u);
  }());
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheTaskExecutor) {
  Runtime rt(2, 2);
  auto main_id = std::this_thread::get_id();
  auto ids = run(rt, [&]() -> asio::awaitable<std::pair<bool, bool>> {
    auto outer = std::this_thread::get_id();
    auto inner = co_await run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
    bool back_on_worker = rt.context().get_executor().running_in_this_thread();
    co_return std::pair{inner != outer && inner != main_id, back_on_worker};
  }());
  EXPECT_TRUE(ids.first);
  EXPECT_TRUE(ids.second);
}

TEST(Spawn, AFailedTaskIsReportedWithItsMessage) {
  Runtime rt(2, 1);
  std::promise<std::string> reported;
  set_task_failure_handler([&](std::string_view m) { reported.set_value(std::string(m)); });
  Guarded<int> stars("stars lock");
  try {
    auto g = stars.lock();
    throw std::runtime_error("x");
  } catch (...) {
  }
  spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    *stars.lock() = 1;
    co_return;
  });
  EXPECT_EQ(reported.get_future().get(), "stars lock");
  set_task_failure_handler(nullptr);
}

TEST(Spawn, AHandlerThatThrowsEndsAloneAndTheWorkerGoesOn) {
  Runtime rt(1, 1);
  std::promise<std::string> reported;
  set_task_failure_handler([&](std::string_view m) { reported.set_value(std::string(m)); });
  asio::post(rt.executor(), [] { throw std::runtime_error("the handler fell over"); });
  std::promise<void> after;
  asio::post(rt.executor(), [&] { after.set_value(); });
  EXPECT_EQ(reported.get_future().get(), "the handler fell over");
  // The one worker ran the next handler.
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  rt.stop();
  set_task_failure_handler(nullptr);
}
