/*
 * Checks and decodes what a device sends: share paths, hex text, upload ids and chunk bodies. Each
 * parser returns its value or a ProtoError whose text says what was wrong, and none of them
 * touches the file system. clean_share_path first judges the path as a whole, then rebuilds it
 * segment by segment, so callers should use the returned text and not the one received.
 * parse_upload_id builds on hex_decode, adding only the length check.
 */
#include "protocol.h"

#include <algorithm>

namespace pellix::net {

namespace {

std::unexpected<ProtoError> unsafe(std::string_view path, std::string_view reason) {
  return std::unexpected<ProtoError>(ProtoError::UnsafePath{fmt::format("{}: {}", path, reason)});
}

std::unexpected<ProtoError> malformed(std::string text) {
  return std::unexpected<ProtoError>(ProtoError::Malformed{std::move(text)});
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with_drive_letter(std::string_view s) { return s.size() >= 2 && s[1] == ':' && is_ascii_letter(s[0]); }

// U+0001..U+001F and U+007F..U+009F; the C1 range is C2 80..C2 9F in UTF-8.
bool has_control_character(std::string_view s) {
  // NUL is not looked for here; clean_share_path refuses it beforehand with a reason of its own.
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b >= 0x01 && b <= 0x1F) || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool is_reserved_device_name(std::string_view segment) {
  // Windows reserves these names whatever extension follows, so only the part before the first dot
  // counts: "con.tar.gz" is refused, "console.txt" is not.
  auto stem = segment.substr(0, segment.find('.'));
  if (stem.size() != 3 && stem.size() != 4) return false;
  std::string lower(stem);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt"))) {
    // "com1" to "com9" are reserved; "com0" passes.
    return lower[3] >= '1' && lower[3] <= '9';
  }
  return false;
}

// A byte as a quoted character, Latin-1 like, with control characters escaped so the text stays
// valid UTF-8 whatever the input was.
std::string quoted_byte(unsigned char b) {
  std::string out = "'";
  switch (b) {
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\0': out += "\\0"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (b < 0x20 || (b >= 0x7F && b <= 0x9F)) {
        out += fmt::format("\\u{{{:x}}}", b);
      } else if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else {
        // Two-byte UTF-8 for U+00A0 to U+00FF: byte E9 becomes C3 A9.
        out.push_back(static_cast<char>(0xC0 | (b >> 6)));
        out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
  }
  out.push_back('\'');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<std::string, ProtoError> clean_share_path(std::string_view path) {
  if (path.empty()) return unsafe(path, "empty");
  if (path.size() > max_share_path_bytes) return unsafe(path, "too long");
  if (path.find('\0') != std::string_view::npos) return unsafe(path, "contains NUL");
  if (has_control_character(path)) return unsafe(path, "contains a control character");

  std::string slashed(path);
  // Backslashes are turned first, so the checks below need to know one separator only; errors
  // still quote the path as received.
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string_view s = slashed;
  // Must come before the single slash test, which would also match and give the less exact reason.
  if (s.starts_with("//")) return unsafe(path, "UNC prefix");
  if (s.starts_with("/")) return unsafe(path, "absolute");
  if (starts_with_drive_letter(s)) return unsafe(path, "drive letter");

  std::string out;
  out.reserve(s.size());
  bool kept_any = false;
  std::size_t start = 0;
  // The bound is inclusive because start moves to one past the separator: for "a/b" it goes 0, 2,
  // 4 and stops. With a trailing slash the last segment is empty and skipped.
  while (start <= s.size()) {
    auto end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    auto segment = s.substr(start, end - start);
    start = end + 1;
    // "a/./b//c" comes out as "a/b/c". Skipping "." and refusing ".." has to precede the trailing
    // dot test, which would catch both.
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return unsafe(path, "contains '..'");
    // Windows drops trailing dots and spaces, so "a." and "a" could name the same file there.
    if (segment.back() == '.' || segment.back() == ' ') return unsafe(path, "segment ends with a dot or space");
    if (is_reserved_device_name(segment)) return unsafe(path, "reserved Windows device name");
    // Leading "." segments must not hide a drive: "./C:/Windows" would otherwise come out as "C:/Windows".
    if (!kept_any && starts_with_drive_letter(segment)) return unsafe(path, "drive letter");
    if (kept_any) out.push_back('/');
    out.append(segment);
    kept_any = true;
  }
  // Reached by paths such as "." or "./.", which have segments but none to keep.
  if (!kept_any) return unsafe(path, "resolves to nothing");
  return out;
}

std::string hex_encode(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High half first: byte 0xAF becomes "af".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::expected<Bytes, ProtoError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return malformed(fmt::format("hex string has an odd length ({})", text.size()));
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    if (hi < 0) return malformed(fmt::format("{} is not a hex digit", quoted_byte(static_cast<unsigned char>(text[i]))));
    int lo = hex_value(text[i + 1]);
    if (lo < 0) return malformed(fmt::format("{} is not a hex digit", quoted_byte(static_cast<unsigned char>(text[i + 1]))));
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool constant_time_eq(ByteView a, ByteView b) {
  // Lengths are not hidden, only the place of a difference.
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit comparison.
  volatile std::uint8_t diff = 0;
  // Every byte is visited, and one differing bit anywhere leaves diff nonzero.
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

std::expected<UploadId, ProtoError> parse_upload_id(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Exactly 32 hex digits are needed, which also makes the copy fill the array without running
  // over.
  if (bytes->size() != upload_id_bytes) {
    return malformed(fmt::format("upload id is {} bytes, expected {}", bytes->size(), upload_id_bytes));
  }
  UploadId id;
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::expected<ChunkPayload, ProtoError> split_chunk_payload(ByteView body) {
  if (body.size() < chunk_header_bytes) {
    return malformed(fmt::format("chunk payload is {} bytes, needs at least {}", body.size(), chunk_header_bytes));
  }
  // The braces zero the offset, which the loop below shifts into.
  ChunkPayload chunk{};
  std::copy_n(body.begin(), upload_id_bytes, chunk.upload_id.begin());
  // Walks from the most significant byte down: stored bytes 00 01 followed by six zeros give 256.
  for (int i = 7; i >= 0; --i) chunk.offset = chunk.offset << 8 | body[upload_id_bytes + static_cast<std::size_t>(i)];
  // A body of exactly 24 bytes gives an empty view, not an error. The view is valid only as long
  // as the body's memory.
  chunk.data = body.subspan(chunk_header_bytes);
  return chunk;
}

}  // namespace pellix::net
