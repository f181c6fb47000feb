#include "pellix/host/core/traffic.h"

#include <gtest/gtest.h>

using namespace pellix::host;
using namespace std::chrono_literals;

TEST(Traffic, CountsPerDeviceAndNeverBelowZeroConnections) {
  Traffic t;
  t.connection_opened("a");
  t.connection_opened("a");
  t.add_sent("a", 100);
  t.add_received("a", 7);
  t.add_sent("b", 0);  // a zero count makes no entry
  t.connection_closed("a");
  t.connection_closed("a");
  t.connection_closed("a");
  t.connection_closed("nobody");
  auto m = t.read();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["a"], (TrafficCounters{100, 7, 0}));
  t.forget("a");
  EXPECT_TRUE(t.read().empty());
}

TEST(TransferRates, AveragesOverPollsAtLeastATenthOfASecondApart) {
  auto r = transfer_rates_new();
  MonotonicTime t0{};
  TrafficMap c{{"a", {1000, 0, 1}}};
  EXPECT_EQ(transfer_rates_update(r, t0, c).at("a"), (std::pair{0.0, 0.0}));

  // 50 ms later: too soon, the old rates stay and the next update measures from t0.
  c["a"].sent = 1500;
  EXPECT_EQ(transfer_rates_update(r, t0 + 50ms, c).at("a"), (std::pair{0.0, 0.0}));

  c["a"].sent = 3000;
  c["a"].received = 400;
  auto& rates = transfer_rates_update(r, t0 + 200ms, c);
  EXPECT_DOUBLE_EQ(rates.at("a").first, 10000.0);
  EXPECT_DOUBLE_EQ(rates.at("a").second, 2000.0);
}

TEST(TransferRates, LowerCountersGiveZeroAndGoneKeysLoseTheirRates) {
  auto r = transfer_rates_new();
  MonotonicTime t0{};
  transfer_rates_update(r, t0, {{"a", {5000, 5000, 1}}, {"b", {1, 1, 1}}});
  auto& rates = transfer_rates_update(r, t0 + 1s, {{"a", {10, 6000, 1}}, {"c", {300, 0, 1}}});
  EXPECT_EQ(rates.at("a"), (std::pair{0.0, 1000.0}));
  EXPECT_EQ(rates.at("c"), (std::pair{300.0, 0.0}));  // new key: counted from zero
  EXPECT_FALSE(rates.contains("b"));
  // A clock that went back counts as no time: nothing changes.
  EXPECT_EQ(transfer_rates_update(r, t0, {{"a", {99999, 0, 1}}}).at("a"), (std::pair{0.0, 1000.0}));
  transfer_rates_forget(r, "a");
  EXPECT_FALSE(r.rates.contains("a"));
  EXPECT_FALSE(r.last.contains("a"));
}
