/*
 * Turns a response body of uncertain encoding into UTF-8 and picks words out of UTF-8 text.
 * decode_body settles the encoding by a byte-order mark or, failing that, by the Content-Type
 * label, and hands the bytes to one decoder. The trimming and word functions step through text
 * with json::next_utf8 and return views into the caller's text, which must outlive them.
 */
#include "pellix/update/text.h"

#include <array>
#include <cstdint>

#include "pellix/json/utf8.h"

namespace pellix::update {
namespace {

constexpr char32_t replacement = 0xFFFD;

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<std::uint8_t>(bytes[i]), b = static_cast<std::uint8_t>(bytes[i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    // The second unit must lie wholly inside the text, hence i + 3. The pair D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t next = unit(i + 2);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        json::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        // Together with the loop's own step this passes all four bytes of the pair.
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner is replaced alone; the unit after it is still read in its
    // own right.
    json::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? replacement : u);
  }
  if (i < bytes.size()) json::append_utf8(out, replacement);  // an odd byte at the end
  return out;
}

// windows-1252, which is also what the web reads for "iso-8859-1", "latin1" and "us-ascii".
std::string decode_windows_1252(std::string_view bytes) {
  // Only bytes 0x80 to 0x9F need the table, at index b - 0x80; the others equal their code point.
  static constexpr std::array<char16_t, 32> high_controls = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  for (const char ch : bytes) {
    // char may be signed, and a negative value would miss the range test below.
    const auto b = static_cast<std::uint8_t>(ch);
    json::append_utf8(out, (b >= 0x80 && b < 0xA0) ? high_controls[b - 0x80] : b);
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The charset parameter of a Content-Type value, lower-cased, or empty.
std::string charset_of(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    // Cuts off everything up to the semicolon, so the media type itself is not searched. The next
    // find is relative to the shortened view; at the last parameter it gives npos, so substr takes
    // the rest and the loop ends.
    content_type.remove_prefix(semicolon + 1);
    semicolon = content_type.find(';');
    std::string_view param = trim_ascii(content_type.substr(0, semicolon));
    const std::size_t equals = param.find('=');
    if (equals == std::string_view::npos || lower_ascii(trim_ascii(param.substr(0, equals))) != "charset") continue;
    std::string_view value = trim_ascii(param.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return lower_ascii(trim_ascii(value));
  }
  return {};
}

enum class Charset { Utf8, Utf16Le, Utf16Be, Windows1252 };

// Compares exactly, so the label must come trimmed and lower-cased, as charset_of returns it. An
// empty label matches no name and ends as Utf8.
Charset charset_from_label(std::string_view label) {
  static constexpr std::string_view utf16le[] = {"csunicode", "iso-10646-ucs-2", "ucs-2",       "unicode",
                                                 "unicodefeff", "utf-16",       "utf-16le"};
  static constexpr std::string_view utf16be[] = {"unicodefffe", "utf-16be"};
  static constexpr std::string_view western[] = {
      "ansi_x3.4-1968", "ascii",    "cp1252",    "cp819",    "csisolatin1", "ibm819",          "iso-8859-1",
      "iso-ir-100",     "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
      "windows-1252",   "x-cp1252"};
  for (auto name : utf16le) if (label == name) return Charset::Utf16Le;
  for (auto name : utf16be) if (label == name) return Charset::Utf16Be;
  for (auto name : western) if (label == name) return Charset::Windows1252;
  // Other legacy charsets agree with UTF-8 on the ASCII digits and letters a checksum is made of.
  return Charset::Utf8;
}

}  // namespace

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    const json::Utf8Char c = json::next_utf8(text);
    if (!c.valid || !is_unicode_space(static_cast<char32_t>(c.code))) break;
    text.remove_prefix(c.length);
  }
  // Walk backwards to the start of the last sequence: at most three continuation bytes.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const json::Utf8Char c = json::next_utf8(text.substr(start));
    // The character must end exactly where the text ends, so a stray continuation byte after a
    // whole character stops the trimming. For U+3000, bytes E3 80 80, start steps back two bytes
    // and all three go.
    if (!c.valid || c.length != text.size() - start || !is_unicode_space(static_cast<char32_t>(c.code))) break;
    text.remove_suffix(c.length);
  }
  return text;
}

std::string_view first_word(std::string_view text) {
  std::size_t begin = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    // An invalid sequence counts as part of a word. The loop needs a length of at least one even
    // then, or i would stand still.
    const json::Utf8Char c = json::next_utf8(text.substr(i));
    const bool space = c.valid && is_unicode_space(static_cast<char32_t>(c.code));
    if (!in_word && !space) begin = i, in_word = true;
    if (in_word && space) return text.substr(begin, i - begin);
    i += c.length;
  }
  return in_word ? text.substr(begin) : std::string_view{};
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  // The mark is cut off before decoding; left in, it would become U+FEFF, which is not white space
  // and would stick to the first word.
  if (body.starts_with("\xEF\xBB\xBF")) return json::lossy_utf8(body.substr(3), json::Replace::EachSubpart);
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), false);
  switch (charset_from_label(charset_of(content_type))) {
    case Charset::Utf16Le: return decode_utf16(body, true);
    case Charset::Utf16Be: return decode_utf16(body, false);
    case Charset::Windows1252: return decode_windows_1252(body);
    case Charset::Utf8: break;
  }
  return json::lossy_utf8(body, json::Replace::EachSubpart);
}

}  // namespace pellix::update
