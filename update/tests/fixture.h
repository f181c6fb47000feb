#pragma once
// A temporary folder and a loopback HTTPS server per test, with the updater pointed at both.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "https_server.h"
#include "pellix/update/client.h"
#include "pellix/update/download.h"
#include "pellix/update/sha256.h"

namespace pellix::update::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return digest_hex(hash.finish());
}

class UpdaterTest : public ::testing::Test {
protected:
  UpdaterTest() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-update-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directory(root_ / "tmp");
    server_ = std::make_unique<HttpsServer>(root_);
    settings_.api_base = server_->url("");
    settings_.ca_file = server_->ca_file();
    settings_.temp_folder = root_ / "tmp";
    settings_.poll_slice = std::chrono::milliseconds(5);
  }
  ~UpdaterTest() override {
    server_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path updates() const { return settings_.temp_folder / "Pellix Updates"; }

  std::filesystem::path root_;
  std::unique_ptr<HttpsServer> server_;
  UpdaterSettings settings_;
};

}  // namespace pellix::update::testing
