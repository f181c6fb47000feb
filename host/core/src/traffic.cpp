/*
 * Counts bytes and connections per key in one locked map, and turns successive copies of that map
 * into rates. The rate functions take no lock: they work on the TransferRates passed in, which
 * holds the last accepted reading, its time and the rates it gave.
 */
#include "pellix/host/core/traffic.h"

namespace pellix::host {

namespace {

TrafficCounters& entry(TrafficMap& map, std::string_view key) { return map[std::string(key)]; }

}  // namespace

void Traffic::connection_opened(std::string_view key) { ++entry(*map_.lock(), key).connections; }

void Traffic::connection_closed(std::string_view key) {
  auto map = map_.lock();
  // Looks up without creating, so a close after forget() does not bring the entry back; the test
  // above zero keeps the unsigned count from wrapping.
  if (auto it = map->find(std::string(key)); it != map->end() && it->second.connections > 0) --it->second.connections;
}

void Traffic::add_sent(std::string_view key, std::uint64_t bytes) {
  if (bytes == 0) return;
  entry(*map_.lock(), key).sent += bytes;
}

void Traffic::add_received(std::string_view key, std::uint64_t bytes) {
  if (bytes == 0) return;
  entry(*map_.lock(), key).received += bytes;
}

void Traffic::forget(std::string_view key) { map_.lock()->erase(std::string(key)); }

TrafficMap Traffic::read() { return map_.copy(); }

TransferRates transfer_rates_new() { return {}; }

const Rates& transfer_rates_update(TransferRates& r, MonotonicTime now, const TrafficMap& counters) {
  if (!r.last_poll) {
    r.rates.clear();
    for (const auto& [key, _] : counters) r.rates[key] = {0.0, 0.0};
    r.last = counters;
    r.last_poll = now;
    return r.rates;
  }
  auto elapsed = now > *r.last_poll ? now - *r.last_poll : MonotonicTime::duration::zero();
  // The old reading stays, so bytes counted since then enter the next accepted update.
  if (elapsed < std::chrono::milliseconds(100)) return r.rates;

  double t = std::chrono::duration<double>(elapsed).count();
  Rates next;
  for (const auto& [key, c] : counters) {
    TrafficCounters before;
    if (auto it = r.last.find(key); it != r.last.end()) before = it->second;
    // Going from 1000 to 6000 bytes in 0.5 s gives 10000.0. A counter that fell gives 0.0, where
    // unsigned subtraction would wrap; a key not seen before counts from zero.
    double send = c.sent > before.sent ? static_cast<double>(c.sent - before.sent) / t : 0.0;
    double recv = c.received > before.received ? static_cast<double>(c.received - before.received) / t : 0.0;
    next[key] = {send, recv};
  }
  r.rates = std::move(next);
  r.last = counters;
  r.last_poll = now;
  return r.rates;
}

void transfer_rates_forget(TransferRates& r, std::string_view key) {
  r.last.erase(std::string(key));
  r.rates.erase(std::string(key));
}

}  // namespace pellix::host
