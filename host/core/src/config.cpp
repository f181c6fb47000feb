#include "pellix/host/core/config.h"

#include <cstdint>

namespace pellix::host {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t min = 0;
    std::uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

}  // namespace

bool PathText::read(json::Reader& r, std::filesystem::path& out) {
  std::string text;
  if (!r.read_string(text, "path string")) return false;
  out = std::filesystem::path(std::move(text));
  return true;
}

bool PathText::write(json::Writer& w, const std::filesystem::path& value) {
  if (!is_utf8(value.native())) {
    w.fail("path contains invalid UTF-8 characters");
    return false;
  }
  w.string(value.native());
  return true;
}

std::expected<HostConfig, json::Error> parse_host_config(std::string_view bytes) {
  return json::read<HostConfig>(bytes);
}

std::expected<std::string, json::Error> host_config_text(const HostConfig& config) {
  return json::try_write(config, json::Layout::Indented);
}

}  // namespace pellix::host
