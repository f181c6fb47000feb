#pragma once
// A temporary folder and a loopback HTTPS server per test, with the updater pointed at both.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "pellix/testing/files.h"
#include "pellix/testing/https_server.h"
#include "pellix/update/client.h"
#include "pellix/update/download.h"
#include "pellix/update/sha256.h"

namespace pellix::update::testing {

using ::pellix::testing::Connection;
using ::pellix::testing::HttpsServer;
using ::pellix::testing::read_file;
using ::pellix::testing::Request;
using ::pellix::testing::ScopedEnv;
using ::pellix::testing::TempDir;
using ::pellix::testing::write_file;

inline std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return digest_hex(hash.finish());
}

class UpdaterTest : public ::testing::Test {
protected:
  UpdaterTest() : root_(temp_.path) {
    std::filesystem::create_directory(root_ / "tmp");
    server_ = std::make_unique<HttpsServer>(root_);
    settings_.api_base = server_->url("");
    settings_.ca_file = server_->ca_file();
    settings_.temp_folder = root_ / "tmp";
    settings_.poll_slice = std::chrono::milliseconds(5);
    // The installer's choice, download and start are tested where they run; a test of a system
    // without installers says so.
    settings_.installers = Installers::Windows;
  }
  ~UpdaterTest() override { server_.reset(); }

  std::filesystem::path updates() const { return settings_.temp_folder / "Pellix Updates"; }

  TempDir temp_;
  std::filesystem::path root_;
  std::unique_ptr<HttpsServer> server_;
  UpdaterSettings settings_;
};

}  // namespace pellix::update::testing
