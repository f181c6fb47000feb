#include "pellix/shell/args.h"

#include "pellix/host/server/host.h"
#include "pellix/json/json.h"

namespace pellix::shell {

namespace {

// A value kept as it was written, for the command that reads it into its own type.
struct RawText {
  static bool read(json::Reader& r, std::string& out) {
    std::string_view text;
    if (!r.read_raw(text)) return false;
    out.assign(text);
    return true;
  }
};

// One value read whole; a fault is told without its position, as the value is only part of the call.
template <class T>
std::expected<T, std::string> read_one(std::string_view json) {
  auto value = json::read<T>(json);
  if (!value) return std::unexpected(std::move(value.error().text));
  return std::move(*value);
}

}  // namespace

std::expected<CommandArgs, std::string> CommandArgs::parse(std::string_view json) {
  const std::size_t first = json.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || json[first] != '{') return std::unexpected("the arguments are not an object");
  using Values = std::map<std::string, std::string, std::less<>>;
  auto values = json::read<Values, json::MapWith<RawText>>(json);
  if (!values) return std::unexpected(values.error().message());
  CommandArgs args;
  args.values_ = std::move(*values);
  return args;
}

std::optional<std::string_view> CommandArgs::raw(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::expected<std::string, std::string> read_string(std::string_view json) { return read_one<std::string>(json); }

std::expected<bool, std::string> read_bool(std::string_view json) { return read_one<bool>(json); }

std::expected<std::optional<std::uint32_t>, std::string> read_optional_u32(std::string_view json) {
  return read_one<std::optional<std::uint32_t>>(json);
}

std::expected<host::Sections, std::string> parse_sections_argument(std::string_view json) {
  auto sections = host::read_sections_argument(json);
  if (!sections) return std::unexpected(sections.error().message());
  return *sections;
}

}  // namespace pellix::shell
