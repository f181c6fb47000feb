// The change feed: a Watch request turns the connection into a push stream of the vault's changes,
// one frame per change, until this device's access changes (an end frame says so), no drive is served
// any more or a push fails. The connection then serves requests again.

#include <array>
#include <chrono>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/core/deadline.h"
#include "pellix/host/core/limits.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/registry.h"
#include "pellix/host/server/dispatch.h"
#include "pellix/host/server/replies.h"
#include "pellix/host/vault/uploads.h"

namespace pellix::host {

namespace {

// The temporary files of uploads are the host's own, as in a listing: their names carry the ids that
// the uploads go on by.
bool about_part_file(const Change& change) {
  return names_part_file(change.path) || names_part_file(change.from) || names_part_file(change.to);
}

// False when the notice could not be made or sent; the feed then ends without another word.
asio::awaitable<bool> push(DeviceStream& stream, const Change& change) {
  ChangeNotice notice{change};
  auto body = json::try_write(notice);
  if (!body) co_return false;
  auto sent = co_await net::write_reply_frame(stream, std::string_view(*body));
  co_return sent.has_value();
}

// Tells the device why its feed ended: removed from the registry, or its access changed otherwise.
asio::awaitable<void> end_feed(DeviceStream& stream, HostState& host, const std::optional<std::string>& key) {
  bool known = false;
  if (key) {
    auto registry = host.devices.registry.lock();
    known = find_device(registry->devices, *key).has_value();
  }
  // Named values: the coroutine rule in runtime.h.
  std::string message = known ? "the access of this device has changed; connect again" : "this host has removed this device";
  auto code = known ? net::ErrorCode::Unavailable : net::ErrorCode::Unauthenticated;
  (void)co_await net::write_error_frame(stream, code, message);
}

// What a device sends while its feed runs is its next requests, to be read once the feed is over; the
// feed keeps a read outstanding all the same, for as long as it runs, so that it hears at once when the
// device goes away.
struct DeviceSide {
  DeviceSide(DeviceStream& s, std::shared_ptr<detail::Bell> b) : stream(&s), bell(std::move(b)) {}
  DeviceStream* stream;
  std::shared_ptr<detail::Bell> bell;  // the feed's: rung when the read ends
  std::array<std::uint8_t, 4096> piece{};
  net::Bytes kept;  // read, for the connection
  bool reading = true;
  bool stopping = false;
  bool overflowed = false;  // more came than is kept
  std::optional<std::error_code> gone;  // the device closed the connection, or it failed
};

asio::awaitable<void> read_while_feeding(std::shared_ptr<DeviceSide> side) {
  while (!side->stopping) {
    auto [ec, n] = co_await side->stream->async_read_some(asio::buffer(side->piece),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
    if (side->kept.size() + n > feed_kept_bytes) {
      side->overflowed = true;
      break;
    }
    side->kept.insert(side->kept.end(), side->piece.begin(), side->piece.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) {
      if (!side->stopping) side->gone = ec;
      break;
    }
  }
  side->reading = false;
  detail::ring(*side->bell);
}

// Ends the outstanding read and hands what it read back to the connection, ahead of anything newer.
asio::awaitable<void> stop_reading(DeviceSide& side) {
  side.stopping = true;
  while (side.reading) {
    // A cancel that comes before the read has begun finds nothing to cancel: ask again until it ended.
    side.stream->cancel();
    auto rung = side.bell->async_receive(asio::use_awaitable);
    auto a_while = Deadline::after(std::chrono::milliseconds(50));
    (void)co_await within(std::move(rung), std::move(a_while));
  }
  if (side.overflowed) {
    // Nothing of it is served: the connection's next read finds the socket shut and ends it.
    side.stream->shut_both_ways();
    co_return;
  }
  side.stream->put_back(side.kept);
}

asio::awaitable<Handled> feed(const std::optional<std::string>& device_key, const HostRef& host, DeviceStream& stream,
                              Broadcast<std::string>::Receiver& kicks,
                              std::optional<Broadcast<Change>::Receiver>& changes, DeviceSide& device) {
  auto log = logger(server_target);
  bool kicks_open = true;
  bool changes_first = false;
  for (;;) {
    // The device has gone: the connection's next read finds that out and ends it.
    if (device.gone) co_return Handled{};
    if (device.overflowed) {
      log->debug("a change feed ended: its device sent more than {} KiB while it ran", feed_kept_bytes / 1024);
      co_return Handled{};
    }
    changes_first = !changes_first;
    std::optional<Received<std::string>> kick;
    std::optional<Received<Change>> change;
    if (changes_first) change = changes->try_recv();
    if (!change && kicks_open) kick = kicks.try_recv();
    if (!change && !kick && !changes_first) change = changes->try_recv();
    if (!change && !kick) {
      co_await device.bell->async_receive(asio::use_awaitable);
      continue;
    }

    if (kick) {
      // The host keeps the sender for its whole life; should it close anyway, only changes count.
      if (std::holds_alternative<Received<std::string>::Closed>(kick->value)) {
        kicks_open = false;
        continue;
      }
      // A lag may have hidden this device's own key, so it ends the feed as that key would.
      auto* key = std::get_if<std::string>(&kick->value);
      if (key && (!device_key || *key != *device_key)) continue;
      co_await end_feed(stream, *host, device_key);
      co_return Handled{};
    }

    if (std::holds_alternative<Received<Change>::Closed>(change->value)) {
      // The watcher went with its vault. When another vault is served instead (the user shared another
      // folder), the feed goes on with its watcher, telling the device to look again: what changed
      // before the feed took the new watcher up is not known.
      auto sender = co_await wait_change_sender(*host);
      if (!sender || changes->of(sender->changes())) co_return Handled{};
      changes.emplace(subscribe_changes(*sender));
      sender.reset();
      changes->use_bell(device.bell);
      const Change look_again = Change::resynchronise();
      if (!co_await push(stream, look_again)) co_return Handled{};
      continue;
    }
    if (auto* lagged = std::get_if<Received<Change>::Lagged>(&change->value)) {
      log->debug("a watcher fell {} changes behind", lagged->missed);
      const Change look_again = Change::resynchronise();
      if (!co_await push(stream, look_again)) co_return Handled{};
      continue;
    }
    const auto& next = std::get<Change>(change->value);
    if (about_part_file(next)) continue;
    if (!co_await push(stream, next)) co_return Handled{};
  }
}

}  // namespace

asio::awaitable<Handled> run_change_feed(const std::optional<std::string>& device_key, const HostRef& host,
                                         DeviceStream& stream) {
  auto kicks = host->devices.kicks.subscribe();
  auto sender = co_await wait_change_sender(*host);
  if (!sender) co_return std::unexpected(HostError::denied("this host has not been given a drive to share yet"));
  std::optional<Broadcast<Change>::Receiver> changes(subscribe_changes(*sender));
  sender.reset();

  // Both receivers and the device's read ring one doorbell and are polled in turn: racing two waits
  // with an awaitable operator can drop a value that the losing side had already taken.
  auto executor = co_await asio::this_coro::executor;
  auto bell = detail::make_bell(executor);
  kicks.use_bell(bell);
  changes->use_bell(bell);
  auto device = std::make_shared<DeviceSide>(stream, bell);
  spawn(executor, read_while_feeding(device));
  auto fed = co_await feed(device_key, host, stream, kicks, changes, *device);
  co_await stop_reading(*device);
  co_return fed;
}

asio::awaitable<Handled> handle_watch(Request& r) {
  // The body is not read: a Watch carries nothing the feed needs.
  auto key = device_traffic_key(r.session);
  co_return co_await run_change_feed(key, r.host, r.stream);
}

}  // namespace pellix::host
