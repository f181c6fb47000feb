#pragma once
// A small real vault for the file-service tests: a temporary folder with the vault and, beside it,
// a folder outside the vault that links may point to.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host_support.h"
#include "pellix/host/core/state.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/vault.h"
#include "pellix/host/vault/watch.h"

namespace pellix::host::testing {

// A vault of `folder` as it is given (no check made of it), its jobs on `files`.
inline Vault vault_of(const std::filesystem::path& folder, std::string name = "Vault",
                      std::shared_ptr<const platform::FileSystem> files = platform::system_files()) {
  return Vault(VaultRoot(folder, std::move(name), std::move(files)));
}

// Until the watcher's thread has walked its tree: changes made before then are told only as one
// resynchronise.
inline bool wait_walked(const WatchHandle& watcher, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  for (auto until = std::chrono::steady_clock::now() + limit; !watcher.progress().walked.load();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct TempVault {
  TempDir dir;
  std::filesystem::path root;     // canonical
  std::filesystem::path outside;  // beside the vault
  std::string name;
  Vault vault = Vault(VaultRoot({}, {}, platform::system_files()));

  explicit TempVault(std::string vault_name = "My Vault") : name(std::move(vault_name)) {
    root = dir.path / "vault";
    outside = dir.path / "outside";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    root = std::filesystem::canonical(root);
    outside = std::filesystem::canonical(outside);
    rebuild();
  }

  std::filesystem::path at(std::string_view rel) const { return root / rel; }
  void put(std::string_view rel, const std::string& text) const {
    std::filesystem::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary) << text;
  }
  std::string get(std::string_view rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Keeps the configuration folder `rel` from devices, as the host does when the vault holds it.
  void withhold(std::string_view rel) {
    std::filesystem::create_directories(at(rel));
    withheld = withheld_folder(at(rel));
    rebuild();
  }
  // Its jobs reach the drive through `through` from now on (a test's wrapper that fails a step).
  void use_files(std::shared_ptr<const platform::FileSystem> through) {
    files = std::move(through);
    rebuild();
  }

private:
  std::filesystem::path withheld;
  std::shared_ptr<const platform::FileSystem> files = platform::system_files();

  void rebuild() {
    VaultRoot made(root, name, files);
    made.withheld = withheld;
    vault = Vault(std::move(made));
  }
};

}  // namespace pellix::host::testing
