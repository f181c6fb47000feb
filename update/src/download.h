#pragma once
// The verified installer download, and the start of a verified installer.

#include <expected>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pellix/update/client.h"
#include "pellix/update/error.h"
#include "pellix/update/release.h"

namespace pellix::update {

inline constexpr std::chrono::seconds stall_limit{60};
inline constexpr std::chrono::seconds checksum_timeout{20};
inline constexpr std::string_view updates_folder_name = "Pellix Updates";

// Bytes written so far and the total expected; called once for every piece written.
using ProgressFn = std::function<void(std::uint64_t had, std::uint64_t total)>;

// What the shell keeps of the last verified download, to start nothing else.
struct VerifiedInstaller {
  std::filesystem::path path;
  std::string path_text;  // the path as the page sees it
  std::string sha256;     // lower-case hex
};

// The updates folder, private to this user: "Pellix Updates" in the settings' temporary folder when
// they name one, else updates_folder_for the environment's XDG_RUNTIME_DIR, the system's temporary
// folder and the effective user id.
std::filesystem::path updates_folder(const UpdaterSettings& settings = {});

// "Pellix Updates" in the user's runtime folder when `runtime_folder` is an absolute path (a folder
// of that user alone), else "Pellix Updates-{uid}" in the shared `temp_folder`, so that accounts
// never meet in one folder.
std::filesystem::path updates_folder_for(std::string_view runtime_folder, const std::filesystem::path& temp_folder,
                                         std::uint32_t uid);

// Blocking: run it on the blocking pool. One download at a time in the process; a second one
// while the first runs fails at once. Where no installer runs (settings.installers), nothing is
// fetched: NoInstaller.
std::expected<VerifiedInstaller, UpdateError> download_installer(const Release& release, const ProgressFn& progress,
                                                                 const UpdaterSettings& settings = {});

// The expected digest in a checksum file: its first word, leading "*" removed, 64 hex digits.
std::optional<std::string> parse_checksum_text(std::string_view text);

std::string digest_hex(std::span<const std::uint8_t> bytes);

// The SHA-256 of a file's contents in lower-case hex, or the file system's text.
std::expected<std::string, std::string> file_sha256(const std::filesystem::path& path);

// Starts the installer with "/P", "/UPDATE" and "/R", without a shell and without waiting for
// it, when `requested` names the last verified download and the file still has its digest.
// The error is StartFailed, whose message is "could not start the installer: {}".
std::expected<void, UpdateError> start_installer(const std::optional<VerifiedInstaller>& verified,
                                                 std::string_view requested);

}  // namespace pellix::update
