/*
 * Checks how a request path becomes an asset key, how that key finds a compressed file, and which
 * security policy goes out with a page. The lookup and policy tests mostly run on the small
 * Fixture, whose contents are known, so bodies, types and headers can be compared exactly. The
 * last test runs on the assets built into the program and recomputes their script hashes from the
 * served bytes.
 */
#include "pellix/shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <map>
#include <vector>

namespace pellix::shell {
namespace {

// The size goes in as the room available and comes back as the bytes written, so the buffer must
// be cut to it; otherwise the blob would carry trailing zeros.
std::vector<std::uint8_t> compress(std::string_view data) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A small set: a page, a script, a nested page and a damaged file.
struct Fixture {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> blobs;
  std::vector<EmbeddedFile> files;
  std::vector<std::string_view> hashes{"'sha256-AAA='", "'sha256-BBB='"};
  std::vector<PageHashes> pages{{"/index.html", {}}};
  EmbeddedAssets assets;

  Fixture() {
    std::map<std::string, std::string> content = {
        {"/assets/app-12345678.js", "console.log(1)"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/index.html", "<!doctype html><title>Pellix Host</title>"},
        {"/notes.html", "<p>notes</p>"},
        {"/caf\u00e9.txt", "accented"},
    };
    // The map yields its paths in byte order and "/zz-damaged.js" sorts after them, so the file
    // list is ordered by path.
    for (auto& [path, text] : content) blobs.emplace_back(path, compress(text));
    blobs.emplace_back("/zz-damaged.js", std::vector<std::uint8_t>{1, 2, 3});
    // Runs only after the last blob is added, because a growing vector moves its elements.
    for (auto& [path, blob] : blobs) files.push_back({path, blob});
    assets = {files, hashes, pages};
  }
};

// An empty path means the root page, one trailing slash is dropped, and escapes are decoded even
// when they give a slash. An unfinished escape, as in "/100%", stays as it is.
TEST(AssetKeys, TrailingSlashEscapesAndRoot) {
  struct Case {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},          {"/", "/index.html"},           {"/index.html", "/index.html"},
      {"/assets/a.js/", "/assets/a.js"}, {"/caf%C3%A9.txt", "/caf\u00e9.txt"}, {"/bad%FF", "/bad\uFFFD"},
      {"/100%", "/100%"},           {"/a%2Fb", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key(c.request), c.key) << c.request;
}

// Each escaped byte that is not UTF-8 is one U+FFFD, a cut-off character too.
TEST(AssetKeys, EachBadByteIsOneReplacement) { EXPECT_EQ(asset_key("/cut%E2%82.js"), "/cut\uFFFD\uFFFD.js"); }

// "/notes" is found as "/notes.html" and "/docs" as "/docs/index.html"; a path that matches
// nothing gets the root page, even when it ends in ".js".
TEST(AssetLookup, FindsFilesAndFallsBackToThePage) {
  Fixture f;
  struct Case {
    const char* request;
    const char* body;
    const char* type;
  } cases[] = {
      {"/", "<!doctype html><title>Pellix Host</title>", "text/html"},
      {"/index", "<!doctype html><title>Pellix Host</title>", "text/html"},
      {"/notes", "<p>notes</p>", "text/html"},
      {"/docs", "<p>docs</p>", "text/html"},
      {"/docs/", "<p>docs</p>", "text/html"},
      {"/assets/app-12345678.js", "console.log(1)", "text/javascript"},
      {"/assets/missing-00000000.js", "<!doctype html><title>Pellix Host</title>", "text/html"},
      {"/caf%C3%A9.txt", "accented", "text/plain"},
  };
  for (const auto& c : cases) {
    auto asset = serve_asset(f.assets, c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(asset->body, c.body) << c.request;
    EXPECT_EQ(asset->content_type, c.type) << c.request;
    bool html = std::string_view(c.type) == "text/html";
    // Pages carry one header and other files none, including pages such as "/notes" that have no
    // entry in the fixture's page hashes.
    EXPECT_EQ(asset->headers.size(), html ? 1u : 0u) << c.request;
  }
  // A file that exists but cannot be unpacked is an error; it does not fall back to the root page.
  EXPECT_FALSE(serve_asset(f.assets, "/zz-damaged.js"));
  EmbeddedAssets empty{};
  EXPECT_EQ(serve_asset(empty, "/x").error(), "asset not found: x");
}

TEST(AssetPolicy, ScriptSourceGetsSelfAndTheHashes) {
  Fixture f;
  auto policy = complete_policy(content_security_policy, f.assets, "/index.html");
  EXPECT_EQ(policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
            "connect-src 'self' ipc: http://ipc.localhost; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  // An existing script-src keeps its sources and gains 'self' once.
  EXPECT_EQ(complete_policy("script-src 'self' blob:", f.assets, "/index.html"),
            "script-src 'self' blob: 'sha256-AAA=' 'sha256-BBB='");
  // With no hashes to add, the policy comes back unchanged, without a script-src.
  EmbeddedAssets none{};
  EXPECT_EQ(complete_policy("default-src 'self'", none, "/index.html"), "default-src 'self'");
}

// The 32 digest bytes become 44 base64 characters; with the 8 before them and the closing quote,
// the source is 53 long.
std::string sha256_source(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64)) + "'";
}

TEST(EmbeddedPage, ServesEveryFileAndHashesEveryScript) {
  const EmbeddedAssets& assets = embedded_assets();
  ASSERT_FALSE(assets.files.empty());
  std::vector<std::string> hashes;
  for (const auto& file : assets.files) {
    auto asset = serve_asset(assets, file.path);
    ASSERT_TRUE(asset) << file.path;
    if (file.path.ends_with(".js")) hashes.push_back(sha256_source(asset->body));
    if (file.path.ends_with(".woff2")) {
      EXPECT_EQ(asset->content_type, "font/woff2");
    }
  }
  // The hashes are compared by position, so the built-in list must follow the order of the .js
  // files. The sizes are asserted first, since a shorter list would be read past its end.
  ASSERT_EQ(hashes.size(), assets.script_hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i], assets.script_hashes[i]);
    EXPECT_EQ(hashes[i].size(), 53u);
  }
  auto page = serve_asset(assets, "/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->headers.size(), 1u);
  EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
  EXPECT_NE(page->headers[0].second.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
  EXPECT_NE(page->headers[0].second.find("script-src 'self' 'sha256-"), std::string::npos);
}

}  // namespace
}  // namespace pellix::shell
