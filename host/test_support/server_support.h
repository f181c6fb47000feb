#pragma once
// A started host that serves devices on 127.0.0.1 at a port of the system's choosing, without the
// discovery responder, for the integration tests of the device kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "device_client.h"
#include "host_support.h"
#include "pellix/host/convert/convert.h"
#include "pellix/host/server/server.h"

namespace pellix::host::testing {

// The threads of a test host's runtime. With one worker, work that holds a worker up holds every
// connection up.
struct RuntimeThreads {
  std::size_t workers = 2;
  std::size_t blocking = 2;
};

struct SharingHost {
  Host host;
  std::uint16_t port = 0;

  // Starts the host from `config` and its listener; the connections use `connection`. The converter
  // starts with `converter` as what it found (by default no ffmpeg, so no test encodes run in the
  // background); none leaves it to the real search. PIN proofs take `pin_proof_iterations` rounds.
  explicit SharingHost(HostConfig config = fresh_config(), ConnectionOptions connection = {},
                       std::optional<ConverterSetup> converter = ConverterSetup{}, RuntimeThreads threads = {},
                       int pin_proof_iterations = test_pin_proof_iterations,
                       std::shared_ptr<const platform::FileSystem> files = {});

  HostState& state() { return *host.state; }
  std::string host_id() { return host.state->identity.fingerprint; }
  // The PIN the dashboard shows for a pending request.
  std::optional<std::string> pin_of(const std::string& request_id);
  // A device on its own connection, paired (with the PIN when the host asks one, proved with the
  // host's rounds) and authenticated.
  std::string pair(DeviceClient& device, std::string_view name = "Phone", std::string_view id = "");
};

// A settings record whose host asks no PIN.
HostConfig config_without_pin();

// The reply is the error with this code and message.
inline void expect_error(const Reply& reply, std::string_view code, std::string_view message) {
  EXPECT_FALSE(reply.ok()) << reply.body;
  EXPECT_EQ(reply.code(), code) << reply.body;
  EXPECT_EQ(reply.message(), message) << reply.body;
}

}  // namespace pellix::host::testing
