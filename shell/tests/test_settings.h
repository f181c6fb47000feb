#pragma once
// Settings for tests that run the program's whole setup inside the test process: several hosts share the
// process, so each listens on a port of its own choosing rather than the fixed default.

#include <gtest/gtest.h>

#include <filesystem>

#include "pellix/host/core/settings.h"

namespace pellix::shell {

inline void write_settings_on_any_port(const std::filesystem::path& config_home) {
  // A new identity takes a while; every test shares one.
  static const host::HostConfig base = [] {
    auto made = host::new_config("Test host");
    EXPECT_TRUE(made);
    auto config = *made;
    config.port = 0;
    return config;
  }();
  std::filesystem::create_directories(config_home / "Pellix");
  EXPECT_TRUE(host::write_config(base, config_home / "Pellix" / "host.json"));
}

}  // namespace pellix::shell
