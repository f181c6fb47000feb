/*
 * Fetches an installer and its published SHA-256, and later starts that installer.
 * download_installer gets the checksum first, then streams the installer into a part file while
 * hashing the same bytes, and gives the file its final name only when the two digests agree. The
 * VerifiedInstaller it returns is what start_installer needs: that call hashes the file again
 * before spawning it. One process-wide flag keeps downloads from overlapping, and the callbacks
 * handed to HttpClient::run share the descriptor, hash, counters and stop reason as locals of the
 * download.
 */
#include "pellix/update/download.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "pellix/json/utf8.h"
#include "pellix/platform/files.h"
#include "pellix/platform/process.h"
#include "pellix/update/sha256.h"
#include "pellix/update/text.h"

namespace pellix::update {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error) { return std::system_category().message(error); }

// Paths need not be valid UTF-8, so this text is for messages and for the page; file operations
// keep using the path itself.
std::string show(const fs::path& path) { return json::lossy_utf8(path.native(), json::Replace::EachSubpart); }

// Shared temporary folders let anyone create a name first; the folder is ours only when we made
// it, or when it is a real folder of this user that no one else may enter.
std::expected<void, std::string> make_private_folder(const fs::path& folder) {
  std::error_code ec;
  // Only the parents are made here, with default permissions; one that already exists is no error.
  // The last folder is left to mkdir, which sets its mode as it creates it and tells a new folder
  // from an existing one.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("could not create {}: {}", show(folder.parent_path()), ec.message()));
  if (::mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(fmt::format("could not create {}: {}", show(folder), system_text(errno)));
  // lstat does not follow a symbolic link, so a link planted under this name is seen as a link and
  // fails the directory test below.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("could not use {}: {}", show(folder), system_text(errno)));
  }
  // 077 covers every group and other permission bit: mode 0755 leaves 055 and is refused, 0700
  // leaves 0 and passes.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(
        fmt::format("{} is not a folder private to this user, so no update is downloaded into it", show(folder)));
  }
  return {};
}

// The last component of the published name, whichever separator it uses.
std::optional<std::string> installer_file_name(std::string_view name) {
  std::optional<std::string_view> last;
  while (true) {
    const std::size_t cut = name.find_first_of("/\\");
    const std::string_view segment = name.substr(0, cut);
    // Empty and "." segments are passed over, so "out\setup.exe/." still gives "setup.exe".
    if (!segment.empty() && segment != ".") last = segment;
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  // A final ".." would climb out of the updates folder, and a NUL would cut the name short in
  // system calls.
  if (!last || *last == ".." || last->find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(*last);
}

// The part file sits beside the final one, so the closing rename stays within one folder:
// "setup.exe" downloads as "setup.part", and "setup.part" as "setup.part.part".
fs::path part_path_of(const fs::path& final_path) {
  // A name that already ends in ".part" would otherwise be its own part file.
  if (final_path.extension() == ".part") return fs::path(final_path.native() + ".part");
  fs::path part = final_path;
  part.replace_extension("part");
  return part;
}

bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Only one download runs in the process: two would share a part file.
std::atomic<bool> downloading{false};

// exchange returns the old value, so of several callers only the one that turned false into true
// holds the slot. A refused caller must not clear the flag on its way out, hence the test in the
// destructor.
struct DownloadSlot {
  bool held = !downloading.exchange(true);
  ~DownloadSlot() {
    if (held) downloading.store(false);
  }
};

// Collects the whole body in memory and parses it after the exchange. An error page therefore ends
// as Unreadable when its first word is not a digest, while a transport failure is Unreachable. The
// overall time-out bounds the exchange, so no stall check is given.
std::expected<std::string, UpdateError> fetch_checksum(HttpClient& client, const std::string& url,
                                                       const UpdaterSettings& settings) {
  std::string body;
  std::string content_type;
  Exchange exchange{
      .url = url,
      .headers = {},
      .timeout = checksum_timeout,
      .on_head =
          [&](const AnswerHead& head) {
            content_type = head.content_type;  // whatever the status, the body is the checksum file
            return true;
          },
      .on_piece =
          [&](std::string_view piece) {
            body.append(piece);
            return true;
          },
      .stalled = {},
      .poll_slice = settings.poll_slice,
  };
  const ExchangeResult result = client.run(exchange);
  if (result.end != ExchangeEnd::Done) return std::unexpected(UpdateError::unreachable(result.error));
  const auto digest = parse_checksum_text(decode_body(body, content_type));
  if (!digest) return std::unexpected(UpdateError::unreadable("the checksum file made no sense"));
  return *digest;
}

}  // namespace

fs::path updates_folder(const UpdaterSettings& settings) {
  if (!settings.temp_folder.empty()) return settings.temp_folder / updates_folder_name;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // getenv returns null for an unset variable, and a string_view must not be built from a null
  // pointer.
  return updates_folder_for(runtime ? runtime : "", temp, ::geteuid());
}

// A relative runtime folder is ignored, since it would depend on the working directory. User 1000
// then gets a name ending in "-1000" under the temporary folder.
fs::path updates_folder_for(std::string_view runtime_folder, const fs::path& temp_folder, std::uint32_t uid) {
  const fs::path runtime(runtime_folder);
  if (runtime.is_absolute()) return runtime / updates_folder_name;
  return temp_folder / fmt::format("{}-{}", updates_folder_name, uid);
}

std::optional<std::string> parse_checksum_text(std::string_view text) {
  std::string_view word = first_word(text);
  while (word.starts_with('*')) word.remove_prefix(1);
  // A SHA-256 is 32 bytes, two hex digits each; a shorter or longer word is refused before its
  // characters are looked at.
  if (word.size() != 64) return std::nullopt;
  std::string digest(word);
  for (char& c : digest) {
    c = ascii_lower(c);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return digest;
}

// The high half of each byte comes first and leading zeros stay: 0x0A gives "0a", so 32 bytes
// always give 64 characters.
std::string digest_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::expected<std::string, std::string> file_sha256(const fs::path& path) {
  // Piece by piece: an installer need not be held in memory whole to be hashed.
  auto file = platform::File::open_read(path);
  if (!file) return std::unexpected(fmt::format("{}: {}", show(path), file.error().message()));
  Sha256 hash;
  std::uint8_t buffer[1 << 16];
  for (;;) {
    auto got = file->read_some(buffer);
    if (!got) return std::unexpected(fmt::format("{}: {}", show(path), got.error().message()));
    // A read of zero bytes marks the end of the file; an empty file yields the digest of no data,
    // not an error.
    if (*got == 0) break;
    hash.update(std::string_view(reinterpret_cast<const char*>(buffer), *got));
  }
  return digest_hex(hash.finish());
}

std::expected<VerifiedInstaller, UpdateError> download_installer(const Release& release, const ProgressFn& progress,
                                                                 const UpdaterSettings& settings) {
  // Where no installer can run, nothing is fetched, whatever the release names.
  if (settings.installers == Installers::None) return std::unexpected(UpdateError::no_installer());
  const fs::path folder = updates_folder(settings);
  // An installer that cannot be verified is never fetched.
  if (!release.checksumUrl) return std::unexpected(UpdateError::checksum_mismatch());
  // Held until the function returns, so it covers the final rename as well as the transfer. It is
  // taken after the refusals above, which touch no shared file.
  const DownloadSlot slot;
  if (!slot.held) return std::unexpected(UpdateError::busy());

  auto client = updater_client(settings);
  if (!client) return std::unexpected(client.error());
  // Fetched before the folder is made: without a usable digest the disk is left untouched.
  const auto expected_digest = fetch_checksum(*client, *release.checksumUrl, settings);
  if (!expected_digest) return std::unexpected(expected_digest.error());

  if (auto made = make_private_folder(folder); !made) return std::unexpected(UpdateError::file_error(made.error()));
  const auto file_name = installer_file_name(release.installerName);
  if (!file_name) {
    return std::unexpected(
        UpdateError::file_error(fmt::format("the installer's name \"{}\" is not a usable file name", release.installerName)));
  }
  const fs::path final_path = folder / *file_name;
  const fs::path part_path = part_path_of(final_path);

  // Tests can supply their own clock; the stall limit is measured with whichever one is chosen
  // here.
  const auto now = [&] { return settings.now ? settings.now() : Clock::now(); };
  std::optional<UpdateError> stop_reason;
  int part = -1;
  std::uint64_t had = 0;
  std::uint64_t total = 0;
  Sha256 hash;
  // The stall limit also covers the wait for the answer's head.
  Clock::time_point wait_start = now();

  Exchange exchange{
      .url = release.installerUrl,
      .headers = {},
      .timeout = std::chrono::milliseconds(0),
      .on_head =
          [&](const AnswerHead& head) {
            // A refused status stops the exchange before the part file is opened, so an error page
            // never overwrites anything on disk.
            if (head.status < 200 || head.status > 299) {
              stop_reason = UpdateError::bad_status(head.status);
              return false;
            }
            // Without a Content-Length the release's own size serves as the total. It only feeds
            // the progress report; the digest decides whether the file is complete.
            total = head.content_length.value_or(release.installerBytes);
            // Owner-only and executable: it is started as a program once verified.
            part = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0700);
            // O_TRUNC empties a part file left by an earlier run, so the download starts from the
            // first byte, as the fresh hash requires. O_NOFOLLOW makes the open fail when the name
            // is a symbolic link.
            if (part < 0) {
              stop_reason = UpdateError::file_error(fmt::format("could not create {}: {}", show(part_path), system_text(errno)));
              return false;
            }
            wait_start = now();
            return true;
          },
      .on_piece =
          [&](std::string_view piece) {
            if (auto written = platform::write_all(part, piece); !written) {
              stop_reason =
                  UpdateError::file_error(fmt::format("could not write {}: {}", show(part_path), written.error().message()));
              return false;
            }
            // Hashed and counted only after the write succeeded, so digest and progress cover
            // exactly the bytes handed to the file.
            hash.update(piece);
            had += piece.size();
            if (progress) {
              try {
                progress(had, total);
              } catch (...) {
                // A progress event that cannot be sent does not stop the download.
              }
            }
            // Restarted last, so time spent writing or in the progress callback does not count
            // towards the 60 second limit.
            wait_start = now();
            return true;
          },
      .stalled = [&] { return now() - wait_start >= stall_limit; },
      .poll_slice = settings.poll_slice,
  };
  const ExchangeResult result = client->run(exchange);

  // Does nothing when no part file was opened, as when the server stalls before its head arrives.
  const auto discard_part = [&] {
    if (part >= 0) {
      ::close(part);
      part = -1;
      std::error_code ignored;
      fs::remove(part_path, ignored);
    }
  };
  switch (result.end) {
    case ExchangeEnd::Done: break;
    case ExchangeEnd::Stopped:
      // A failed write leaves the part file as it is.
      if (part >= 0) ::close(part);
      // Both callbacks set stop_reason before each return of false, and this dereference relies on
      // it; a new early stop must do the same.
      return std::unexpected(*stop_reason);
    case ExchangeEnd::Stalled:
      discard_part();
      return std::unexpected(UpdateError::stalled());
    case ExchangeEnd::Failed:
      discard_part();
      return std::unexpected(UpdateError::unreachable(result.error));
  }

  // close can report a write error that the system had delayed, so its result is checked before
  // the file is accepted.
  if (::close(part) != 0) {
    return std::unexpected(UpdateError::file_error(fmt::format("could not write {}: {}", show(part_path), system_text(errno))));
  }
  part = -1;
  const std::string digest = digest_hex(hash.finish());
  if (!same_digest(digest, *expected_digest)) {
    std::error_code ignored;
    fs::remove(part_path, ignored);
    return std::unexpected(UpdateError::checksum_mismatch());
  }
  std::error_code ec;
  // A missing old installer is no failure. The rename sets ec anew, so its outcome alone decides.
  fs::remove(final_path, ec);
  fs::rename(part_path, final_path, ec);
  if (ec) {
    return std::unexpected(UpdateError::file_error(
        fmt::format("could not rename {} to {}: {}", show(part_path), show(final_path), ec.message())));
  }
  // The native path is kept for opening the file, the text for comparing with what the page sends
  // back.
  return VerifiedInstaller{.path = final_path, .path_text = show(final_path), .sha256 = digest};
}

std::expected<void, UpdateError> start_installer(const std::optional<VerifiedInstaller>& verified,
                                                 std::string_view requested) {
  // Only the file this program downloaded and verified is ever started, and only unchanged.
  if (!verified || requested != verified->path_text) {
    return std::unexpected(UpdateError::start_failed("it is not the installer that was downloaded and verified"));
  }
  // The path comes from the stored record, not from the request, which serves only for comparison.
  // The file is read again because it may have changed on disk since the download.
  const auto digest = file_sha256(verified->path);
  if (!digest) return std::unexpected(UpdateError::start_failed(digest.error()));
  if (*digest != verified->sha256) {
    return std::unexpected(UpdateError::start_failed("the installer changed after it was verified"));
  }
  // The installer outlives the host: it gets its standard streams and nothing else of ours (no
  // listener, connection or store file), with default signal handling.
  platform::ProcessCommand command;
  command.program = verified->path;
  command.args = {"/P", "/UPDATE", "/R"};
  // Success means the process was launched; how the installer fares afterwards is not reported
  // here.
  if (auto started = platform::spawn_detached(command); !started) {
    return std::unexpected(UpdateError::start_failed(started.error().message()));
  }
  return {};
}

}  // namespace pellix::update
