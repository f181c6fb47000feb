#include "pellix/shell/args.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "pellix/json/json.h"
#include "pellix/json/writer.h"

namespace pellix::shell {

namespace {

// A small strict scanner: enough to split an object into its members and read scalars.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;

  void space() {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  }
  std::string where() const { return fmt::format(" at column {}", pos + 1); }

  std::expected<std::string, std::string> string() {
    if (pos >= text.size() || text[pos] != '"') return std::unexpected("expected a string" + where());
    ++pos;
    std::string out;
    while (pos < text.size()) {
      char c = text[pos++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::unexpected("control character in a string" + where());
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos >= text.size()) break;
      char e = text[pos++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto unit = [&]() -> std::optional<std::uint32_t> {
            if (pos + 4 > text.size()) return std::nullopt;
            std::uint32_t v = 0;
            auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + 4, v, 16);
            if (ec != std::errc() || p != text.data() + pos + 4) return std::nullopt;
            pos += 4;
            return v;
          };
          auto cp = unit();
          if (!cp) return std::unexpected("invalid escape" + where());
          if (*cp >= 0xd800 && *cp < 0xdc00 && text.substr(pos, 2) == "\\u") {
            pos += 2;
            auto low = unit();
            if (!low || *low < 0xdc00 || *low > 0xdfff) return std::unexpected("lone leading surrogate in hex escape" + where());
            *cp = 0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00);
          } else if (*cp >= 0xd800 && *cp <= 0xdfff) {
            *cp = 0xfffd;
          }
          std::uint32_t v = *cp;
          if (v < 0x80) {
            out.push_back(static_cast<char>(v));
          } else if (v < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (v >> 6)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3f)));
          } else if (v < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (v >> 12)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3f)));
          } else {
            out.push_back(static_cast<char>(0xf0 | (v >> 18)));
            out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3f)));
          }
          break;
        }
        default: return std::unexpected("invalid escape" + where());
      }
    }
    return std::unexpected(std::string("EOF while parsing a string") + where());
  }

  // Skips one value of any kind, iteratively.
  std::expected<void, std::string> skip_value() {
    int depth = 0;
    do {
      space();
      if (pos >= text.size()) return std::unexpected("EOF while parsing a value" + where());
      char c = text[pos];
      if (c == '{' || c == '[') {
        ++depth;
        ++pos;
        space();
        if (pos < text.size() && (text[pos] == '}' || text[pos] == ']')) {
          --depth;
          ++pos;
        } else if (c == '{') {
          auto key = string();
          if (!key) return std::unexpected(key.error());
          space();
          if (pos >= text.size() || text[pos] != ':') return std::unexpected("expected `:`" + where());
          ++pos;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        auto s = string();
        if (!s) return std::unexpected(s.error());
      } else {
        std::size_t start = pos;
        while (pos < text.size() && std::string_view(",]} \t\r\n").find(text[pos]) == std::string_view::npos) ++pos;
        if (pos == start) return std::unexpected("expected value" + where());
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        space();
        if (depth == 0) return {};
        if (pos >= text.size()) return std::unexpected("EOF while parsing a value" + where());
        if (text[pos] == '}' || text[pos] == ']') {
          --depth;
          ++pos;
          continue;
        }
        if (text[pos] != ',') return std::unexpected("expected `,` or the end of a list" + where());
        ++pos;
        space();
        // Inside an object the next element starts with its key.
        std::size_t save = pos;
        if (pos < text.size() && text[pos] == '"') {
          auto key = string();
          if (!key) return std::unexpected(key.error());
          space();
          if (pos < text.size() && text[pos] == ':') {
            ++pos;
          } else {
            pos = save;
          }
        }
        break;
      }
    } while (depth > 0);
    return {};
  }
};

// What a value is, for mismatch texts.
std::string describe(std::string_view json) {
  Scanner s{json};
  s.space();
  if (s.pos >= json.size()) return "nothing";
  char c = json[s.pos];
  if (c == '"') {
    auto text = s.string();
    return fmt::format("string {}", json::quoted(text ? *text : ""));
  }
  if (c == '{') return "map";
  if (c == '[') return "sequence";
  if (json.starts_with("null")) return "null";
  if (json.starts_with("true") || json.starts_with("false")) return fmt::format("boolean `{}`", json.substr(0, json[0] == 't' ? 4 : 5));
  bool floating = json.find_first_of(".eE") != std::string_view::npos;
  return fmt::format("{} `{}`", floating ? "floating point" : "integer", json);
}

std::string_view trimmed(std::string_view json) {
  while (!json.empty() && (json.front() == ' ' || json.front() == '\n' || json.front() == '\t' || json.front() == '\r')) json.remove_prefix(1);
  while (!json.empty() && (json.back() == ' ' || json.back() == '\n' || json.back() == '\t' || json.back() == '\r')) json.remove_suffix(1);
  return json;
}

// One element of the array form of `sections` (a vector of bool has no element to read into).
struct Flag {
  bool value = true;
};

struct FlagCodec {
  static bool read(json::Reader& r, Flag& out) { return r.read_bool(out.value); }
  static void write(json::Writer& w, const Flag& f) { w.boolean(f.value); }
};

}  // namespace

std::expected<CommandArgs, std::string> CommandArgs::parse(std::string_view json) {
  CommandArgs args;
  Scanner s{json};
  s.space();
  if (s.pos >= json.size() || json[s.pos] != '{') return std::unexpected("invalid type: " + describe(json) + ", expected a map");
  ++s.pos;
  s.space();
  if (s.pos < json.size() && json[s.pos] == '}') {
    ++s.pos;
  } else {
    for (;;) {
      s.space();
      auto key = s.string();
      if (!key) return std::unexpected(key.error());
      s.space();
      if (s.pos >= json.size() || json[s.pos] != ':') return std::unexpected("expected `:`" + s.where());
      ++s.pos;
      s.space();
      std::size_t start = s.pos;
      auto skipped = s.skip_value();
      if (!skipped) return std::unexpected(skipped.error());
      args.values_.insert_or_assign(std::move(*key), std::string(trimmed(json.substr(start, s.pos - start))));
      s.space();
      if (s.pos < json.size() && json[s.pos] == ',') {
        ++s.pos;
        continue;
      }
      if (s.pos < json.size() && json[s.pos] == '}') {
        ++s.pos;
        break;
      }
      return std::unexpected("expected `,` or `}`" + s.where());
    }
  }
  s.space();
  if (s.pos != json.size()) return std::unexpected("trailing characters" + s.where());
  return args;
}

std::optional<std::string_view> CommandArgs::raw(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::expected<std::string, std::string> read_string(std::string_view json) {
  json = trimmed(json);
  if (!json.starts_with('"')) return std::unexpected("invalid type: " + describe(json) + ", expected a string");
  Scanner s{json};
  return s.string();
}

std::expected<bool, std::string> read_bool(std::string_view json) {
  json = trimmed(json);
  if (json == "true") return true;
  if (json == "false") return false;
  return std::unexpected("invalid type: " + describe(json) + ", expected a boolean");
}

std::expected<std::optional<std::uint32_t>, std::string> read_optional_u32(std::string_view json) {
  json = trimmed(json);
  if (json == "null") return std::nullopt;
  if (json.empty() || !(json[0] == '-' || (json[0] >= '0' && json[0] <= '9'))) {
    return std::unexpected("invalid type: " + describe(json) + ", expected u32");
  }
  if (json.find_first_of(".eE") != std::string_view::npos) {
    return std::unexpected("invalid type: " + describe(json) + ", expected u32");
  }
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(json.data(), json.data() + json.size(), value);
  if (ec != std::errc() || p != json.data() + json.size() || value < 0 || value > 4294967295LL) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", json));
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<host::Sections, std::string> parse_sections_argument(std::string_view json) {
  std::size_t first = json.find_first_not_of(" \t\n\r");
  if (first != std::string_view::npos && json[first] == '[') {
    auto flags = json::read<std::vector<Flag>, json::ListWith<FlagCodec>>(json);
    if (!flags) return std::unexpected(flags.error().message());
    if (flags->size() > 5) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", flags->size()));
    host::Sections s;
    bool* order[] = {&s.movies, &s.series, &s.videos, &s.music, &s.photos};
    for (std::size_t i = 0; i < flags->size(); ++i) *order[i] = (*flags)[i].value;
    return s;
  }
  auto sections = json::read<host::Sections>(json);
  if (!sections) return std::unexpected(sections.error().message());
  return *sections;
}

}  // namespace pellix::shell
