/*
 * Writes, removes and reads back the desktop entry that starts the program at login. On the way
 * out a command has each % doubled and then its backslashes and control characters escaped; the
 * reader undoes these two layers in the opposite order. Quoting of a single argument is a
 * separate, inner layer, which neither the writer nor the reader adds or removes.
 */
#include "pellix/platform/autostart.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "pellix/platform/files.h"

namespace pellix::platform {
namespace fs = std::filesystem;

namespace {

// A Run value's data is read into a buffer of 2048 bytes; an entry that would not fit reads as none.
constexpr std::size_t max_exec_bytes = 2048;
// Compared with the file's size before the read, so an oversized file is turned down without
// loading it.
constexpr std::uintmax_t max_entry_bytes = 64 * 1024;

// The number goes into the text and the code alike: 13 gives "could not write the startup entry
// (13)".
IoError numbered(std::string_view format_head, int number) {
  return IoError::with_text(std::string(format_head) + "(" + std::to_string(number) + ")",
                            std::error_code(number, std::generic_category()));
}

// Desktop-entry string values escape the backslash as \\ (and \s, \n, \t, \r).
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_string_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps both of its characters.
      default: out += '\\'; out += text[i];
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<fs::path> autostart_entry_file() {
  fs::path home;
  // An empty variable counts as unset; joined as it is, it would give a path relative to the
  // working directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    home = xdg;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    home = fs::path(h) / ".config";
  } else {
    return std::nullopt;
  }
  return home / "autostart" / "pellix-host.desktop";
}

std::expected<fs::path, IoError> program_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError(ec));
  return path;
}

// The path /opt/a$b becomes "/opt/a\$b" in quotes; write_autostart_entry then doubles that
// backslash in the file.
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<void, IoError> write_autostart_entry(const fs::path& file, std::string_view exec) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(numbered("could not open the startup list ", ec.value()));

  std::string exec_value;
  for (char c : exec) {
    if (c == '%') exec_value += '%';  // a lone % would be a field code
    exec_value += c;
  }
  // The same name and icon as the program's own desktop entry.
  std::string text = "[Desktop Entry]\nType=Application\nName=Pellix Host\nExec=" + escape_string_value(exec_value) +
                     "\nIcon=pellix-host\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";

  // Written beside the entry and renamed over it, so a failed write leaves the old entry as it was.
  auto temp = file;
  temp += ".tmp";
  if (auto replaced = replace_whole(temp, file, text); !replaced)
    return std::unexpected(numbered("could not write the startup entry ", replaced.error().code.value()));
  return {};
}

std::expected<void, IoError> remove_autostart_entry(const fs::path& file) {
  // ENOTDIR means that a parent in the path is no folder, so the entry cannot exist either.
  if (::unlink(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return std::unexpected(numbered("could not remove the startup entry ", errno));
}

std::optional<std::string> read_autostart_entry(const fs::path& file) {
  std::error_code ec;
  // Reading a pipe or a device could block, so only a regular file, or a link to one, goes on.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  auto size = fs::file_size(file, ec);
  if (ec || size > max_entry_bytes) return std::nullopt;
  auto text = read_whole_file(file);
  if (!text) return std::nullopt;

  std::optional<std::string> exec;
  bool in_main_group = false, application = false, switched_off = false;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    // The last line may lack its newline: with 5 characters left, end is 5, and 5 are dropped
    // rather than 6.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    auto l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      // Other groups can hold an Exec key of their own, which must not be taken for the program's.
      in_main_group = l == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(l.substr(0, eq));
    auto value = trim(l.substr(eq + 1));
    if (key == "Exec") {
      std::string v;
      auto raw = unescape_string_value(value);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        v += raw[i];
        // The first % is already copied and the second is skipped, so "50%%" reads as "50%"; a
        // field code such as %U stays as written.
        if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == '%') ++i;
      }
      exec = std::move(v);
    } else if (key == "Type") {
      application = value == "Application";
    } else if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      // Stays set once seen: a later Hidden=false does not switch the entry on again.
      switched_off = true;
    }
  }
  // Judged only after the last line, since the keys may come in any order. The longest value that
  // passes has 2047 bytes.
  if (!exec || !application || switched_off || exec->size() >= max_exec_bytes) return std::nullopt;
  return exec;
}

}  // namespace pellix::platform
