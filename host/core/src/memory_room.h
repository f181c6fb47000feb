#pragma once
// Memory shared out by size among the host's replies and archives, waited for as sync.h's primitives
// wait (through detail::Bell).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "pellix/host/core/sync.h"

namespace pellix::host {

// Memory shared out by size: what one holder takes it gives back. A take that does not fit waits,
// woken when a give makes room for it, until it is cancelled; one that can never fit waits until then.
//
// A take may name whose it is (a device): the room is then shared among those named. One holds at
// most `most_for_one`, so that another always finds room; while another waits, one holds no more than
// its share, the room over those that hold or wait; one that holds nothing may always take what is
// free. Room given back goes to the waiters that may take it, the one whose holder holds least first
// (then the oldest, whatever their sizes). Bytes kept for a later use can be lent (Held::lend): their
// holder is asked for them as soon as anyone waits. Unnamed takes only need to fit.
class MemoryRoom {
  struct Waiter {
    std::uint64_t bytes;
    std::string who;
    std::shared_ptr<detail::Bell> bell;
    bool granted = false;  // guarded by the room's mutex: its bytes are counted held already
  };
  // What those named hold and how many of their takes wait; kept only while either is not 0.
  struct Account {
    std::uint64_t held = 0;
    std::size_t waiting = 0;
    std::uint64_t asked = 0;  // of what it holds, asked back and not given back yet
    std::string asking;       // whose bytes it asked back, until that holder gives some back
  };
  // Bytes in use that the room may ask back for a holder that waits (ask_back).
  struct InUse {
    std::string who;
    std::uint64_t bytes;
    std::shared_ptr<detail::Bell> bell;
  };
  // What a give or a wait sets going once the room's mutex is let go.
  struct Wakes {
    std::vector<std::shared_ptr<detail::Bell>> bells;
    std::vector<std::function<void()>> asks;
    void run() {
      for (auto& bell : bells) detail::ring(*bell);
      for (auto& ask : asks) ask();
    }
  };

public:
  // Bytes held in a room, given back when dropped.
  class Held {
  public:
    Held() = default;
    Held(Held&& other) noexcept
        : room_(std::exchange(other.room_, nullptr)),
          bytes_(std::exchange(other.bytes_, 0)),
          who_(std::move(other.who_)),
          lent_(std::exchange(other.lent_, 0)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        give_back();
        room_ = std::exchange(other.room_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
        who_ = std::move(other.who_);
        lent_ = std::exchange(other.lent_, 0);
      }
      return *this;
    }
    ~Held() { give_back(); }
    std::uint64_t bytes() const { return bytes_; }
    explicit operator bool() const { return room_ != nullptr; }
    void give_back() {
      if (room_ && (bytes_ > 0 || lent_)) room_->give(who_, bytes_, std::exchange(lent_, 0));
      room_ = nullptr;
      bytes_ = 0;
    }
    // Gives back all but `bytes`.
    void keep_only(std::uint64_t bytes) {
      if (!room_ || bytes >= bytes_) return;
      room_->give(who_, bytes_ - bytes, 0);
      bytes_ = bytes;
    }
    // Holds what `more` held (of the same room, for the same holder) as well.
    void add(Held&& more) {
      if (!more.room_) return;
      if (!room_) {
        room_ = more.room_;
        who_ = more.who_;
      }
      more.room_->unlend(std::exchange(more.lent_, 0));
      bytes_ += std::exchange(more.bytes_, 0);
      more.room_ = nullptr;
    }
    // Kept unused for now: `asked` is called once (from any thread, possibly at once) when anyone
    // waits for room, and should see that the bytes are given back unless they are in use again.
    void lend(std::function<void()> asked) {
      if (!room_) return;
      room_->unlend(std::exchange(lent_, 0));
      lent_ = room_->lend(std::move(asked));
    }
    // In use again: nobody asks for them.
    void use() {
      if (room_) room_->unlend(std::exchange(lent_, 0));
    }
    // Runs beside a use of the bytes until it is cancelled (false), or until the room asks them back
    // for a holder that waits (true, see ask_back): their user then lets them go as soon as it can.
    asio::awaitable<bool> until_asked_back() {
      if (room_) co_return co_await room_->until_asked_back(who_, bytes_);
      auto never = detail::make_bell(co_await asio::this_coro::executor);
      (void)co_await never->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      co_return false;
    }

  private:
    friend class MemoryRoom;
    Held(MemoryRoom* room, std::uint64_t bytes, std::string who) : room_(room), bytes_(bytes), who_(std::move(who)) {}
    MemoryRoom* room_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::string who_;
    std::uint64_t lent_ = 0;  // the room's mark of the lending, 0 when not lent
  };

  explicit MemoryRoom(std::uint64_t bytes) : MemoryRoom(bytes, bytes) {}
  MemoryRoom(std::uint64_t bytes, std::uint64_t most_for_one) : size_(bytes), most_for_one_(most_for_one) {}
  MemoryRoom(const MemoryRoom&) = delete;
  MemoryRoom& operator=(const MemoryRoom&) = delete;

  // At once, or none when it may not be taken now.
  std::optional<Held> try_take(std::uint64_t bytes, std::string who = {}) {
    std::lock_guard lock(mutex_);
    if (!may_take(who, bytes)) return std::nullopt;
    count_taken(who, bytes);
    return Held(this, bytes, std::move(who));
  }

  // Once it may be taken; none when the wait is cancelled first.
  asio::awaitable<std::optional<Held>> take(std::uint64_t bytes, std::string who = {}) {
    if (auto at_once = try_take(bytes, who)) co_return std::move(at_once);
    auto ex = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>(Waiter{bytes, std::move(who), detail::make_bell(ex)});
    if (auto at_once = take_or_queue(waiter)) co_return std::move(at_once);
    if (co_await detail::wait_granted(*this, waiter)) co_return std::nullopt;
    co_return Held(this, bytes, waiter->who);
  }

  // For a holder whose take of `bytes` waits and has waited long: asks back the bytes in use longest
  // (until_asked_back) of the holder that holds most, when that one holds more than `who` beside
  // what was asked of it already and `who` is kept from taking only by the room being full. One ask
  // of each waiting holder's at a time, until the holder asked gives some back. True when it asked.
  bool ask_back(const std::string& who, std::uint64_t bytes) {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      auto asker = accounts_.find(who);
      if (who.empty() || asker == accounts_.end() || asker->second.waiting == 0 || !asker->second.asking.empty())
        return false;
      if (!within_share(who, bytes)) return false;
      auto asked = in_use_.end();
      std::uint64_t most = asker->second.held;
      for (auto it = in_use_.begin(); it != in_use_.end(); ++it) {
        auto holder = accounts_.find(it->second.who);
        if (it->second.who.empty() || it->second.who == who || holder == accounts_.end()) continue;
        const auto kept = holder->second.held - std::min(holder->second.asked, holder->second.held);
        if (kept > most) {
          most = kept;
          asked = it;
        }
      }
      if (asked == in_use_.end()) return false;
      accounts_[asked->second.who].asked += asked->second.bytes;
      asker->second.asking = asked->second.who;
      wakes.bells.push_back(std::move(asked->second.bell));
      in_use_.erase(asked);
    }
    wakes.run();
    return true;
  }

  std::uint64_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // How many takes wait: lets a test know a task has come to its wait.
  std::size_t waiting() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }
  std::uint64_t left() {
    std::lock_guard lock(mutex_);
    return size_ - held_;
  }
  std::uint64_t size() const { return size_; }

private:
  // Guarded by mutex_, as are all the helpers below down to grant_waiters.
  bool may_take(const std::string& who, std::uint64_t bytes) const {
    if (bytes > size_ - held_) return false;
    return who.empty() || within_share(who, bytes);
  }
  bool within_share(const std::string& who, std::uint64_t bytes) const {
    const std::uint64_t own = held_by(who);
    if (own == 0) return true;
    std::uint64_t most = most_for_one_;
    if (others_wait(who)) most = std::min(most, size_ / std::max<std::size_t>(accounts_.size(), 1));
    return own + bytes <= most;
  }
  bool others_wait(const std::string& who) const {
    auto account = accounts_.find(who);
    return waiters_.size() > (account == accounts_.end() ? 0 : account->second.waiting);
  }
  void count_taken(const std::string& who, std::uint64_t bytes) {
    held_ += bytes;
    if (!who.empty()) accounts_[who].held += bytes;
  }
  void drop_if_idle(const std::string& who) {
    auto account = accounts_.find(who);
    if (account != accounts_.end() && account->second.held == 0 && account->second.waiting == 0) accounts_.erase(account);
  }
  void count_waiting(const std::string& who, bool more) {
    if (who.empty()) return;
    auto& waiting = accounts_[who].waiting;
    waiting = more ? waiting + 1 : waiting - 1;
    drop_if_idle(who);
  }
  std::uint64_t held_by(const std::string& who) const {
    auto account = accounts_.find(who);
    return account == accounts_.end() ? 0 : account->second.held;
  }
  // Grants every waiter that may take now, the one whose holder holds least first.
  void grant_waiters(Wakes& wakes) {
    for (;;) {
      auto next = waiters_.end();
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (!may_take((*it)->who, (*it)->bytes)) continue;
        if (next == waiters_.end() || held_by((*it)->who) < held_by((*next)->who)) next = it;
      }
      if (next == waiters_.end()) return;
      auto waiter = *next;
      waiters_.erase(next);
      count_waiting(waiter->who, false);
      count_taken(waiter->who, waiter->bytes);
      waiter->granted = true;
      wakes.bells.push_back(waiter->bell);
    }
  }
  void ask_lenders(Wakes& wakes) {
    for (auto& [mark, asked] : lent_) wakes.asks.push_back(std::move(asked));
    lent_.clear();
  }

  std::optional<Held> take_or_queue(const std::shared_ptr<Waiter>& waiter) {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      if (may_take(waiter->who, waiter->bytes)) {
        count_taken(waiter->who, waiter->bytes);
        return Held(this, waiter->bytes, waiter->who);
      }
      waiters_.push_back(waiter);
      count_waiting(waiter->who, true);
      ask_lenders(wakes);
    }
    wakes.run();
    return std::nullopt;
  }

  template <class Q, class W>
  friend asio::awaitable<std::error_code> detail::wait_granted(Q&, std::shared_ptr<W>);

  bool granted(const Waiter& waiter) {
    std::lock_guard lock(mutex_);
    return waiter.granted;
  }

  void give(const std::string& who, std::uint64_t bytes, std::uint64_t lent) {
    Wakes wakes;
    {
      std::lock_guard lock(mutex_);
      if (lent) lent_.erase(lent);
      held_ -= bytes;
      if (!who.empty()) {
        auto& account = accounts_[who];
        account.held -= bytes;
        account.asked -= std::min(account.asked, bytes);
        for (auto& [name, other] : accounts_)
          if (other.asking == who) other.asking.clear();
        drop_if_idle(who);
      }
      grant_waiters(wakes);
    }
    wakes.run();
  }

  // A waiter gone may have kept others to their share.
  void forget(Waiter& waiter) {
    Wakes wakes;
    bool granted = false;
    {
      std::lock_guard lock(mutex_);
      auto before = waiters_.size();
      std::erase_if(waiters_, [&](const auto& w) { return w.get() == &waiter; });
      if (waiters_.size() != before) count_waiting(waiter.who, false);
      granted = std::exchange(waiter.granted, false);
      if (!granted) grant_waiters(wakes);
    }
    wakes.run();
    if (granted) give(waiter.who, waiter.bytes, 0);
  }

  std::uint64_t lend(std::function<void()> asked) {
    Wakes wakes;
    std::uint64_t mark = 0;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        mark = ++last_lent_;
        lent_.emplace(mark, std::move(asked));
      } else {
        wakes.asks.push_back(std::move(asked));
      }
    }
    wakes.run();
    return mark;
  }
  void unlend(std::uint64_t mark) {
    if (!mark) return;
    std::lock_guard lock(mutex_);
    lent_.erase(mark);
  }

  asio::awaitable<bool> until_asked_back(std::string who, std::uint64_t bytes) {
    auto bell = detail::make_bell(co_await asio::this_coro::executor);
    std::uint64_t mark = 0;
    {
      std::lock_guard lock(mutex_);
      mark = ++last_lent_;
      in_use_.emplace(mark, InUse{std::move(who), bytes, bell});
    }
    struct Listed {
      MemoryRoom& room;
      std::uint64_t mark;
      ~Listed() {
        std::lock_guard lock(room.mutex_);
        room.in_use_.erase(mark);
      }
    } listed{*this, mark};
    auto [ec] = co_await bell->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  std::mutex mutex_;
  const std::uint64_t size_;
  const std::uint64_t most_for_one_;
  std::uint64_t held_ = 0;                                   // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiters_;              // guarded by mutex_, oldest first
  std::map<std::string, Account> accounts_;                  // guarded by mutex_
  std::map<std::uint64_t, std::function<void()>> lent_;      // guarded by mutex_, by mark
  std::map<std::uint64_t, InUse> in_use_;                    // guarded by mutex_, by mark: oldest first
  std::uint64_t last_lent_ = 0;                              // guarded by mutex_
};

}  // namespace pellix::host
