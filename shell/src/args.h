#pragma once
// The argument object of a dashboard command: its top-level keys and their JSON values, read into
// the types the command table names by the json module. Mismatch texts are the reader's wording
// without a position ("invalid type: string \"true\", expected a boolean").

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/host/server/host.h"

namespace pellix::shell {

class CommandArgs {
 public:
  // Fails with "the arguments are not an object" when the text is no object, and with the reader's
  // text (with its position) when it is not JSON.
  static std::expected<CommandArgs, std::string> parse(std::string_view json);

  // The raw JSON text under a key (a key given twice: the later), or none when the key is absent.
  std::optional<std::string_view> raw(std::string_view key) const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// Readers of one JSON value; errors are the mismatch description.
std::expected<std::string, std::string> read_string(std::string_view json);
std::expected<bool, std::string> read_bool(std::string_view json);
std::expected<std::optional<std::uint32_t>, std::string> read_optional_u32(std::string_view json);

// The `sections` argument (see host::read_sections_argument), its fault as the page is told it.
std::expected<host::Sections, std::string> parse_sections_argument(std::string_view json);

}  // namespace pellix::shell
