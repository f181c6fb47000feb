#pragma once
// The dashboard page's files, built into the program Brotli-compressed and served from memory.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "pellix/desktop/app.h"

namespace pellix::shell {

struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c4d.js", ...
  std::span<const std::uint8_t> compressed;
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> sources;
};

struct EmbeddedAssets {
  std::span<const EmbeddedFile> files;            // sorted by path
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" per script file, in path order
  std::span<const PageHashes> page_hashes;
};

// The files built into this program (generated at build time).
const EmbeddedAssets& embedded_assets();

// The configured content security policy, before it is completed for a page.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self' ipc: http://ipc.localhost";

// The policy completed for one HTML page: script-src gets 'self' and the script hashes.
std::string complete_policy(std::string_view configured, const EmbeddedAssets& assets, std::string_view page_path);

// The key of a request path: one trailing "/" dropped, percent-decoded, "" becomes "/index.html".
std::string asset_key(std::string_view request_path);

// Finds the file for a request path (with the .html, /index.html and index.html fall-backs),
// decompresses it and answers it with its content type, and the policy header for HTML.
std::expected<desktop::Asset, std::string> serve_asset(const EmbeddedAssets& assets,
                                                                 std::string_view request_path);

// The content type of a path, judged by its extension.
std::string_view content_type_of(std::string_view path);

}  // namespace pellix::shell
