// What one device can take of the watch-progress and stars stores by making profiles, against a real
// host in a process of its own over real TLS on loopback.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host_process.h"
#include "pellix/host/core/limits.h"
#include "server_support.h"

using namespace pellix::host;
using namespace pellix::host::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string progress_update(const std::string& path) {
  return fmt::format(R"({{"update":{{"path":"{}","fraction":0.5,"position":600,"duration":5400,"updatedAt":0}}}})", path);
}

// Sends each body as a request of `kind` and takes every answer, a few hundred in flight at a time.
void call_all(DeviceClient& client, Opcode kind, const std::vector<std::string>& bodies) {
  constexpr std::size_t in_flight = 200;
  for (std::size_t from = 0; from < bodies.size(); from += in_flight) {
    const auto to = std::min(bodies.size(), from + in_flight);
    for (auto i = from; i < to; ++i) client.send(kind, bodies[i]);
    for (auto i = from; i < to; ++i) {
      auto reply = client.receive();
      ASSERT_TRUE(reply.ok()) << reply.body.substr(0, 200);
    }
  }
}

std::string stars_set(const std::vector<std::string>& paths) {
  std::string body = R"({"set":[)";
  for (std::size_t i = 0; i < paths.size(); ++i)
    body += fmt::format(R"({}{{"path":"{}","name":"Star {}","kind":"file"}})", i ? "," : "", paths[i], i);
  return body + "]}";
}

}  // namespace

// A device keeps 2,000 positions of its own and 5,000 stars in a profile it made; then a guest
// device makes 23 profiles and reports, in each, positions and stars of paths of 3,900 bytes,
// far more than the stores hold: the first device keeps every position and every star, for the guest's
// profiles count as the guest, whose own give way. Before, each profile counted as a viewer of its own,
// every one holding less than the first device, which was cut to a third.
TEST(ViewerShares, ProfilesOfOneDeviceLeaveAnotherDevicesPositionsAndStarsWhole) {
  TempDir files;
  const auto vault = files.path / "Media";
  fs::create_directories(vault);
  HostProcess host(vault);
  DeviceClient home(host.port, loopback_at(1), 60s);
  const auto token = home.pair_without_pin("Home");
  std::vector<std::string> updates;
  for (int i = 0; i < 2000; ++i) updates.push_back(progress_update(fmt::format("Films/Film {:04} (2001)/Film {:04}.mkv", i, i)));
  call_all(home, Opcode::Progress, updates);
  DeviceClient home_profile(host.port, loopback_at(1), 60s);
  ASSERT_TRUE(home_profile.auth(token).ok());
  ASSERT_TRUE(home_profile.call(Opcode::ProfileCreate, R"({"name":"Home","pin":"1234"})").ok());
  std::vector<std::string> starred;
  for (int i = 0; i < 5000; ++i) starred.push_back(fmt::format("Films/Film {:04} (2001)", i));
  ASSERT_TRUE(home_profile.call(Opcode::Stars, stars_set(starred)).ok());

  DeviceClient guest(host.port, loopback_at(2), 60s);
  guest.pair_without_pin("Guest");
  for (int profile = 0; profile < 23; ++profile) {
    SCOPED_TRACE(profile);
    auto created = guest.call(Opcode::ProfileCreate, fmt::format(R"({{"name":"Guest {}","pin":"1234"}})", profile));
    ASSERT_TRUE(created.ok()) << created.body;
    std::vector<std::string> long_updates, long_stars;
    for (int i = 0; i < 60; ++i) {
      auto path = fmt::format("{:02}/{:02}/", profile, i);
      path.resize(3900, 'g');
      if (i < 30) long_updates.push_back(progress_update(path));
      long_stars.push_back(std::move(path));
    }
    call_all(guest, Opcode::Progress, long_updates);
    ASSERT_TRUE(guest.call(Opcode::Stars, stars_set(long_stars)).ok());
  }

  auto positions = home.call(Opcode::Progress, "{}");
  ASSERT_TRUE(positions.ok());
  EXPECT_EQ(count_of(positions.body, "\"updatedAt\""), 2000u);
  auto stars = home_profile.call(Opcode::Stars, "{}");
  ASSERT_TRUE(stars.ok());
  EXPECT_EQ(count_of(stars.body, "\"kind\""), 5000u);
  // The guest gave up its own, and the stores stayed within their bound.
  auto guests = guest.call(Opcode::Progress, "{}");
  ASSERT_TRUE(guests.ok());
  EXPECT_LT(count_of(guests.body, "\"updatedAt\""), 30u);
}
