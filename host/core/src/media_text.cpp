/*
 * Lower-cases and joins UTF-8 names and checks paths for system folders. unicode_lower splits text
 * at invalid pieces and hands the valid runs between them to ICU, while the append functions map
 * one character through the catalog. ASCII is mapped directly in all of them.
 */
#include "pellix/host/core/media_text.h"

#include <algorithm>
#include <array>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pellix::host {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

namespace {

void lower_valid_run(std::string_view run, std::string& out) {
  bool ascii = true;
  for (char c : run) ascii = ascii && static_cast<std::uint8_t>(c) < 0x80;
  if (ascii) {
    for (char c : run) out.push_back(ascii_lower(c));
    return;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<std::int32_t>(run.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run_start = 0, at = 0;
  while (at < text.size()) {
    // For A, a stray byte FF, then B, the second step fails with before = 1 and at = 2: the run A
    // is lowered, FF is copied as it is, and B is left for the call after the loop.
    std::size_t before = at;
    if (next_char(text, at) < 0) {
      lower_valid_run(text.substr(run_start, before - run_start), out);
      out.append(text.substr(before, at - before));
      run_start = at;
    }
  }
  lower_valid_run(text.substr(run_start), out);
  return out;
}

void append_lower(std::int32_t c, std::string& out) {
  if (c >= 0 && c < 0x80) {
    out.push_back(ascii_lower(static_cast<char>(c)));
    return;
  }
  catalog::append_case_mapped(c, catalog::CaseMap::Lower, out);
}

void append_upper(std::int32_t c, std::string& out) {
  if (c >= 0 && c < 0x80) {
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c));
    return;
  }
  catalog::append_case_mapped(c, catalog::CaseMap::Upper, out);
}

std::string join_path(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder).push_back('/');
  out.append(name);
  return out;
}

namespace {

// Compared with lower-cased components, so an entry with a capital would never match.
constexpr std::array<std::string_view, 14> SYSTEM_FOLDERS = {
    "windows",      "recovery",     "msocache",      "$sysreset",     "config.msi",
    "programdata",  "$recycle.bin", "$windows.~bt",  "$windows.~ws",  "node_modules",
    ".git",         "program files", "program files (x86)", "system volume information"};

}  // namespace

bool in_system_folder(std::string_view path) {
  // The last component is checked too. In "Films/Windows /a.mkv" the second one is trimmed and
  // lower-cased to "windows", which matches.
  for (std::size_t start = 0; start <= path.size();) {
    auto at = std::min(path.find('/', start), path.size());
    std::string_view trimmed = trim_white_space(path.substr(start, at - start));
    if (!trimmed.empty() && std::ranges::find(SYSTEM_FOLDERS, ascii_lower(trimmed)) != SYSTEM_FOLDERS.end()) return true;
    start = at + 1;
  }
  return false;
}

}  // namespace pellix::host
