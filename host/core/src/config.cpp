/*
 * Turns the settings record into JSON text and back, with a path codec that refuses what JSON
 * cannot carry.
 */
#include "pellix/host/core/config.h"

#include "pellix/json/utf8.h"

namespace pellix::host {

bool PathText::read(json::Reader& r, std::filesystem::path& out) {
  std::string text;
  if (!r.read_string(text, "path string")) return false;
  out = std::filesystem::path(std::move(text));
  return true;
}

bool PathText::write(json::Writer& w, const std::filesystem::path& value) {
  // Checked first because a POSIX path may hold arbitrary bytes; the writer gets the reason and
  // the caller gets false.
  if (!json::is_utf8(value.native())) {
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
