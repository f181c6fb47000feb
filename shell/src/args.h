#pragma once
// The argument object of a dashboard command: its top-level keys and their JSON values, read into
// the types the command table names. Mismatch texts follow the JSON reader's wording
// ("invalid type: string \"true\", expected a boolean").

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/host/config.h"

namespace pellix::shell {

class CommandArgs {
 public:
  // Fails with the reader's text when the text is not a JSON object.
  static std::expected<CommandArgs, std::string> parse(std::string_view json);

  // The raw JSON text under a key, or none when the key is absent.
  std::optional<std::string_view> raw(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Readers of one JSON value; errors are the mismatch description.
std::expected<std::string, std::string> read_string(std::string_view json);
std::expected<bool, std::string> read_bool(std::string_view json);
std::expected<std::optional<std::uint32_t>, std::string> read_optional_u32(std::string_view json);

// The `sections` argument: an object of the five booleans (a missing key counts as true, other keys
// are ignored) or an array of at most five, in the order movies, series, videos, music, photos.
std::expected<host::Sections, std::string> parse_sections_argument(std::string_view json);

}  // namespace pellix::shell
