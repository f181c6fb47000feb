/*
 * Answers a page request from files held in memory. The request path becomes a key, the key is
 * searched for in the sorted file table with up to three fall-backs, and the bytes found are
 * Brotli-decoded into a new string. Content type and, for HTML, the security policy follow the key
 * that matched, not the path asked for. Nothing decoded is kept, so each request decodes its file
 * again.
 */
#include "pellix/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <map>
#include <vector>

#include "pellix/json/utf8.h"
#include "pellix/shell/logging.h"

namespace pellix::shell {

namespace {

// Gives -1 for a character that is no hex digit, which lets asset_key keep a malformed escape as
// it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A binary search, so the table must stay sorted by path in byte order, or files that are present
// could be missed.
const EmbeddedFile* find(const EmbeddedAssets& assets, std::string_view key) {
  auto it = std::lower_bound(assets.files.begin(), assets.files.end(), key,
                             [](const EmbeddedFile& f, std::string_view k) { return f.path < k; });
  return it != assets.files.end() && it->path == key ? &*it : nullptr;
}

std::expected<std::string, std::string> decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!decoder) return std::unexpected(std::string("out of memory"));
  std::string out;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[65536];
  // The whole input is given at once, so only a full buffer is a reason to go on: 150000 bytes
  // come out as 65536, 65536 and 18928. A stream cut short asks for more input, which ends the
  // loop and counts as damage below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected(std::string("the stored file is damaged"));
  return out;
}

}  // namespace

// Only the text after the last dot counts, so "/app.js.map" is judged as "map". The match is
// case-sensitive.
std::string_view content_type_of(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  static const std::map<std::string_view, std::string_view> types = {
      {"html", "text/html"},        {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"map", "application/json"},  {"json", "application/json"},
      {"woff2", "font/woff2"},      {"woff", "font/woff"},        {"ttf", "font/ttf"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"ico", "image/x-icon"},      {"txt", "text/plain"},        {"webp", "image/webp"},
  };
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string asset_key(std::string_view request_path) {
  std::string_view path = request_path;
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so a "%4" at the end stays as written. "%2F" gives 2 *
    // 16 + 15 = 47, a slash.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]);
      int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        decoded.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    decoded.push_back(path[i]);
  }
  // Done after the decoding, because one character may be spread over several escapes, as in
  // "%C3%A9".
  std::string text = json::lossy_utf8(decoded, json::Replace::EachByte);
  if (text.empty() || text == "/") return "/index.html";
  // One leading slash goes and one is put back, so "a.js" and "/a.js" share a key. serve_asset
  // relies on that slash when it cuts off the first character.
  if (text.front() == '/') text.erase(0, 1);
  return "/" + text;
}

std::string complete_policy(std::string_view configured, const EmbeddedAssets& assets, std::string_view page_path) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  while (start < configured.size()) {
    std::size_t end = configured.find(';', start);
    std::string_view part = configured.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && part[i] == ' ') ++i;
      std::size_t j = part.find(' ', i);
      if (j == std::string_view::npos) j = part.size();
      if (j > i) words.emplace_back(part.substr(i, j - i));
      i = j;
    }
    // Empty parts, such as the one between two semicolons, are dropped here.
    if (!words.empty()) {
      std::string name = words.front();
      words.erase(words.begin());
      directives.emplace_back(std::move(name), std::move(words));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<std::string> hashes(assets.script_hashes.begin(), assets.script_hashes.end());
  for (const auto& page : assets.page_hashes) {
    if (page.path == page_path) hashes.insert(hashes.end(), page.sources.begin(), page.sources.end());
  }
  if (!hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(), [](auto& d) { return d.first == "script-src"; });
    // Once a policy has a script-src, browsers no longer apply default-src to scripts, so the new
    // directive must name 'self' itself.
    if (it == directives.end()) {
      directives.emplace_back("script-src", std::vector<std::string>{});
      // Adding an element may move the list's storage, so the iterator is taken afresh.
      it = directives.end() - 1;
    }
    if (std::find(it->second.begin(), it->second.end(), "'self'") == it->second.end()) it->second.push_back("'self'");
    it->second.insert(it->second.end(), hashes.begin(), hashes.end());
  }
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

// For "/devices" the keys tried are "/devices", "/devices.html", "/devices/index.html" and
// "/index.html". An unknown path therefore gets the start page, and "asset not found" is answered
// only when that is absent too.
std::expected<desktop::Asset, std::string> serve_asset(const EmbeddedAssets& assets,
                                                                 std::string_view request_path) {
  std::string key = asset_key(request_path);
  std::string bare = key.substr(1);
  const EmbeddedFile* file = find(assets, key);
  if (!file) {
    spdlog::debug("Asset `{}` not found; fallback to {}.html", bare, bare);
    key = "/" + bare + ".html";
    file = find(assets, key);
  }
  if (!file) {
    spdlog::debug("Asset `{}` not found; fallback to {}/index.html", bare, bare);
    key = "/" + bare + "/index.html";
    file = find(assets, key);
  }
  if (!file) {
    spdlog::debug("Asset `{}` not found; fallback to index.html", bare);
    key = "/index.html";
    file = find(assets, key);
  }
  if (!file) {
    spdlog::error("asset not found: {}", bare);
    return std::unexpected("asset not found: " + bare);
  }
  auto body = decompress(file->compressed);
  if (!body) {
    spdlog::error("could not read the embedded file {}: {}", key, body.error());
    return std::unexpected(body.error());
  }
  desktop::Asset asset;
  asset.body = std::move(*body);
  asset.content_type = std::string(content_type_of(key));
  if (key.ends_with(".html")) {
    asset.headers.emplace_back("Content-Security-Policy", complete_policy(content_security_policy, assets, key));
  }
  return asset;
}

}  // namespace pellix::shell
