/*
 * Reads, queries and writes a sorted table of 44-bit title hashes with year ranges, kept in a
 * compressed blob. Reading checks the header, decompresses the rest, adds up the key deltas into
 * ascending keys and then splits off the two year columns. A query normalises and hashes a title,
 * finds it by binary search, and tries again with a leading "The" removed or added. Writing packs
 * each entry into one number, so that sorting the numbers sorts the rows, and streams the columns
 * through zstd. Queries and builds share the same normalising and hashing; a change to either
 * makes the keys of existing blobs unfindable.
 */
#include "catalog.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include <blake3.h>
#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <zstd.h>

#include "unicode.h"

namespace pellix::catalog {

std::string CatalogError::message() const {
  switch (kind) {
    case Kind::NotACatalog: return "not a title catalog";
    case Kind::BadVersion: return fmt::format("unsupported title catalog version {}", version);
    case Kind::Format: return text;
    case Kind::Decompress: return fmt::format("title catalog did not decompress: {}", text);
  }
  return text;
}

namespace {

// The caller must ensure that at + 3 lies inside b. Each byte is widened before its shift, since a
// plain byte would shift as a signed int and 24 places could overflow it.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// Low byte first whatever the host's byte order, the inverse of read_u32.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

CatalogError format_error(const char* text) { return {CatalogError::Kind::Format, 0, text}; }

// The whole stream up to the end of the blob; the decompressed size is not trusted from the frame.
std::variant<std::vector<std::uint8_t>, CatalogError> decompress(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (!ds) return CatalogError{CatalogError::Kind::Decompress, 0, "out of memory"};
  ZSTD_initDStream(ds);
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::vector<std::uint8_t> chunk(ZSTD_DStreamOutSize());
  // The decoder's last answer: 0 once a frame is complete and fully flushed, otherwise more is
  // expected. It stays 0 for empty input, which therefore gives an empty payload.
  std::size_t last = 0;
  while (src.pos < src.size) {
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds, &dst, &src);
    if (ZSTD_isError(last)) {
      CatalogError e{CatalogError::Kind::Decompress, 0, ZSTD_getErrorName(last)};
      ZSTD_freeDStream(ds);
      return e;
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(dst.pos));
    if (dst.pos == 0 && src.pos == src.size) break;
  }
  // Drain whatever the decoder still holds.
  while (last != 0) {
    ZSTD_outBuffer dst{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ds, &dst, &src);
    if (ZSTD_isError(last)) {
      CatalogError e{CatalogError::Kind::Decompress, 0, ZSTD_getErrorName(last)};
      ZSTD_freeDStream(ds);
      return e;
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(dst.pos));
    // With all input taken, a call that yields nothing while the frame is still open means that
    // its end is absent, so the loop cannot spin forever.
    if (dst.pos == 0) {
      ZSTD_freeDStream(ds);
      return CatalogError{CatalogError::Kind::Decompress, 0, "truncated frame"};
    }
  }
  ZSTD_freeDStream(ds);
  return out;
}

}  // namespace

// An empty blob gives an empty catalog, not an error. The size test comes before any header read,
// and the version test before the fields whose layout depends on it.
std::variant<Catalog, CatalogError> parse_catalog(std::span<const std::uint8_t> blob) {
  if (blob.empty()) return Catalog{};
  if (blob.size() < header_size || std::memcmp(blob.data(), catalog_magic.data(), catalog_magic.size()) != 0)
    return CatalogError{CatalogError::Kind::NotACatalog, 0, {}};
  if (blob[4] != catalog_version) return CatalogError{CatalogError::Kind::BadVersion, blob[4], {}};
  Catalog cat;
  cat.stamp = read_u32(blob, 5);
  std::uint32_t count = read_u32(blob, 9);

  auto payload = decompress(blob.subspan(header_size));
  if (auto* e = std::get_if<CatalogError>(&payload)) return *e;
  const auto& bytes = std::get<std::vector<std::uint8_t>>(payload);

  // Every key takes at least one byte, so a count beyond the payload is refused before reserving.
  if (count > bytes.size()) return format_error("a hash ran off the end");
  cat.keys.reserve(count);
  std::size_t at = 0;
  // Running key. Deltas are unsigned and a wrapping sum is refused, so the keys never descend,
  // which the binary search in lookup_title relies on.
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t delta = 0;
    int shift = 0;
    // Seven bits a byte, lowest group first, the high bit meaning that more follow: AC 02 gives
    // 0x2c + (2 << 7) = 300.
    for (int n = 0;; ++n) {
      if (n == max_varint_bytes || at == bytes.size()) return format_error("a hash ran off the end");
      std::uint8_t b = bytes[at++];
      std::uint64_t group = b & 0x7f;
      // The tenth byte starts at bit 63, so only its lowest bit still fits in 64.
      if (shift == 63 && group > 1) return format_error("hashes overflowed");
      delta |= group << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    if (delta > std::numeric_limits<std::uint64_t>::max() - sum) return format_error("hashes overflowed");
    sum += delta;
    cat.keys.push_back(sum);
  }
  // What is left must be exactly one first-year byte and one span byte per key; this also makes
  // the unchecked indexing below stay in range.
  if (bytes.size() - at != 2 * std::size_t(count)) return format_error("the year columns are the wrong length");
  cat.first_years.resize(count);
  cat.last_years.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t first = bytes[at + i];
    std::uint8_t span = bytes[at + count + i];
    // No year: both columns keep the 0 from resize, and the span byte is ignored.
    if (first == 0) continue;
    // Bytes 130 and 3 give 1869 + 130 = 1999 and 1999 + 3 = 2002.
    cat.first_years[i] = static_cast<std::uint16_t>(first + year_base);
    cat.last_years[i] = static_cast<std::uint16_t>(cat.first_years[i] + span);
  }
  return cat;
}

// Compatibility decomposition splits accents from their letters, so they can be dropped as marks;
// spaces and punctuation go too. "Amélie & Co." becomes "amelieandco". The result is empty when
// ICU fails or nothing usable remains, and callers treat both alike.
std::string normalize_title(std::string_view title) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  std::string out;
  if (U_FAILURE(status)) return out;
  icu::UnicodeString decomposed =
      nfkd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<std::int32_t>(title.size()))), status);
  if (U_FAILURE(status)) return out;
  out.reserve(title.size());
  for (std::int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    // A character outside the basic plane takes two UTF-16 units, so the step depends on c.
    i += U16_LENGTH(c);
    if (c < 0x80) {
      if (c == '&') out += "and";
      else if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
      continue;
    }
    auto category = u_charType(c);
    if (category == U_NON_SPACING_MARK || category == U_COMBINING_SPACING_MARK || category == U_ENCLOSING_MARK)
      continue;
    if (!is_alphanumeric(c)) continue;
    append_case_mapped(c, CaseMap::Lower, out);
  }
  return out;
}

// The title as written comes first, then its counterpart: "The Matrix" also gives "Matrix", and
// "Matrix" also gives "The Matrix". The article is matched in any ASCII case but needs a plain
// space after it, so "Theory" is not cut.
std::vector<std::string> title_candidates(std::string_view title) {
  std::string_view t = trim_white_space(title);
  std::string alternative;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  if (t.size() >= 5 && lower(t[0]) == 't' && lower(t[1]) == 'h' && lower(t[2]) == 'e' && t[3] == ' ') {
    alternative = trim_white_space_start(t.substr(4));
  } else {
    alternative = "The ";
    alternative += t;
  }
  return {std::string(t), std::move(alternative)};
}

std::uint64_t catalog_key(bool is_series, std::string_view normalized) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  // The kind is hashed ahead of the title, so a film and a series of the same name get different
  // keys.
  const char prefix[2] = {is_series ? 's' : 'f', '\0'};
  blake3_hasher_update(&h, prefix, 2);
  blake3_hasher_update(&h, normalized.data(), normalized.size());
  std::uint8_t digest[8];
  blake3_hasher_finalize(&h, digest, sizeof digest);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | digest[i];
  // Keeps the top 44 of 64 bits, so that pack_row can place 16 bits of years below the key in one
  // 64-bit number.
  return v >> 20;
}

Verdict lookup_title(const Catalog& cat, bool is_series, std::string_view candidate, std::optional<std::uint16_t> year) {
  std::string n = normalize_title(candidate);
  if (n.empty()) return Verdict::Unknown;
  std::uint64_t k = catalog_key(is_series, n);
  // Lands on the first of any equal keys, so the loop below sees all rows of a title, such as
  // remakes from different years.
  auto it = std::lower_bound(cat.keys.begin(), cat.keys.end(), k);
  if (it == cat.keys.end() || *it != k) return Verdict::Unknown;
  if (!year) return Verdict::Known;
  std::uint16_t y = *year;
  std::uint16_t y_plus = static_cast<std::uint16_t>(y + 1);  // wraps, as the on-disk width does
  for (auto i = static_cast<std::size_t>(it - cat.keys.begin()); i < cat.keys.size() && cat.keys[i] == k; ++i) {
    std::uint16_t first = cat.first_years[i];
    // A row without a year accepts whichever year was asked for.
    if (first == 0) return Verdict::Known;
    std::uint16_t last_plus = cat.last_years[i] == 0xffff ? 0xffff : static_cast<std::uint16_t>(cat.last_years[i] + 1);
    // One year of slack on each side: for a row of 1999 to 1999, 1998 and 2000 are Known, while
    // 2001 goes on to the next row.
    if (first <= y_plus && y <= last_plus) return Verdict::Known;
  }
  return Verdict::YearDiffers;
}

// Known from either candidate wins at once. YearDiffers is remembered, so a later Unknown does not
// hide it.
Verdict catalog_verdict(const Catalog& cat, bool is_series, std::string_view title, std::optional<std::uint16_t> year) {
  Verdict answer = Verdict::Unknown;
  for (const auto& candidate : title_candidates(title)) {
    switch (lookup_title(cat, is_series, candidate, year)) {
      case Verdict::Known: return Verdict::Known;
      case Verdict::YearDiffers: answer = Verdict::YearDiffers; break;
      case Verdict::Unknown: break;
    }
  }
  return answer;
}

namespace {

struct YearBytes {
  std::uint8_t first = 0;
  std::uint8_t span = 0;
};

// A first year of 0 means no year, whatever last_year holds; a last year of 0 means the same as
// the first. Accepted first years are 1870 to 2124, since byte 0 is taken by "no year", and the
// span may be at most 255. 1999 to 2002 gives 130 and 3.
std::optional<YearBytes> year_bytes(std::uint16_t first_year, std::uint16_t last_year) {
  if (first_year == 0) return YearBytes{};
  std::uint16_t last = last_year ? last_year : first_year;
  if (first_year <= year_base || first_year > year_base + 255 || last < first_year || last - first_year > 255)
    return std::nullopt;
  return YearBytes{static_cast<std::uint8_t>(first_year - year_base), static_cast<std::uint8_t>(last - first_year)};
}

// The key must fit in 48 bits, or its top would be shifted out. Key 5 with bytes 130 and 3 packs
// to 0x58203.
std::uint64_t pack_row(std::uint64_t key, YearBytes years) {
  return key << 16 | std::uint64_t{years.first} << 8 | years.span;
}

}  // namespace

// Makes the same row as build_catalog does for an entry, so callers can collect rows themselves
// and pass them to build_catalog_rows.
std::optional<std::uint64_t> catalog_row(bool is_series, std::string_view title, std::uint16_t first_year,
                                         std::uint16_t last_year) {
  auto years = year_bytes(first_year, last_year);
  if (!years) return std::nullopt;
  std::string n = normalize_title(title);
  if (n.empty()) return std::nullopt;
  return pack_row(catalog_key(is_series, n), *years);
}

// The first entry that cannot be stored ends the build with a text naming it; no partial blob is
// returned.
std::variant<std::vector<std::uint8_t>, std::string> build_catalog(std::vector<CatalogEntry> entries, std::uint32_t stamp,
                                                                   CatalogCompression compression) {
  std::vector<std::uint64_t> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) {
    auto years = year_bytes(e.first_year, e.last_year);
    if (!years) return fmt::format("years {}-{} of \"{}\" do not fit the catalog", e.first_year, e.last_year, e.title);
    std::string n = normalize_title(e.title);
    if (n.empty()) return fmt::format("\"{}\" normalises to nothing", e.title);
    rows.push_back(pack_row(catalog_key(e.is_series, n), *years));
  }
  // Only the rows are needed from here, so the title strings do not live through the sort and the
  // compression.
  entries = {};
  return build_catalog_rows(rows, stamp, compression);
}

namespace {

// Must agree with the encoding loop in build_catalog_rows, because the sum is promised to zstd as
// the exact input size. 0 still takes one byte, 127 takes one and 128 takes two.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >>= 7) ++n;
  return n;
}

// Feeds the payload to the compressor a piece at a time and appends what comes out to the blob, so
// the payload is never held whole beside the rows it is made from and the compressed bytes.
class PayloadWriter {
 public:
  // Borrows both the context and the blob, which must outlive the writer.
  PayloadWriter(ZSTD_CCtx* cctx, std::vector<std::uint8_t>& blob) : cctx_(cctx), blob_(blob) {}

  // The buffer is sent only when a further byte needs room, so the last piece stays here until
  // finish. False means that compression failed and error() holds the reason.
  bool put(std::uint8_t b) {
    if (used_ == in_.size() && !send(ZSTD_e_continue)) return false;
    in_[used_++] = b;
    return true;
  }
  // Needed once after the last put: it sends the remainder and closes the frame, without which the
  // blob would read as truncated.
  bool finish() { return send(ZSTD_e_end); }
  const std::string& error() const { return error_; }

 private:
  bool send(ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{in_.data(), used_, 0};
    while (true) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      std::size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(left)) {
        error_ = ZSTD_getErrorName(left);
        return false;
      }
      blob_.insert(blob_.end(), out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out.pos));
      // Ending must repeat until zstd has flushed everything. Continuing only needs the input
      // taken, as zstd may keep data inside for later.
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
    used_ = 0;
    return true;
  }

  ZSTD_CCtx* cctx_;
  std::vector<std::uint8_t>& blob_;
  std::array<std::uint8_t, 1 << 16> in_;
  std::array<std::uint8_t, 1 << 16> out_;
  std::size_t used_ = 0;
  std::string error_;
};

}  // namespace

std::variant<std::vector<std::uint8_t>, std::string> build_catalog_rows(std::span<std::uint64_t> all_rows,
                                                                        std::uint32_t stamp,
                                                                        CatalogCompression compression) {
  // Packed, the order of the numbers is the order by key, then first year, then span.
  std::sort(all_rows.begin(), all_rows.end());
  // Only wholly equal rows are merged; the same key with other years stays as its own row. The
  // caller's span keeps its length, but its tail past the unique rows is no longer meaningful.
  auto rows = all_rows.first(static_cast<std::size_t>(std::unique(all_rows.begin(), all_rows.end()) - all_rows.begin()));

  // Two year bytes a row, plus the encoded key deltas added below.
  std::size_t payload_size = 2 * rows.size();
  std::uint64_t previous = 0;
  for (std::uint64_t r : rows) {
    payload_size += varint_size((r >> 16) - previous);
    previous = r >> 16;
  }

  std::vector<std::uint8_t> blob;
  // Reserved, not filled: the pages of the bound that the compressed bytes never reach stay untouched.
  blob.reserve(header_size + ZSTD_compressBound(payload_size));
  blob.insert(blob.end(), catalog_magic.begin(), catalog_magic.end());
  blob.push_back(catalog_version);
  put_u32(blob, stamp);
  // The count is taken after merging, so it matches the columns.
  put_u32(blob, static_cast<std::uint32_t>(rows.size()));

  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!cctx) return std::string("out of memory");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, compression.level);
  if (compression.window_log) ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, compression.window_log);
  // Set before the first byte is compressed; zstd reports an error if the bytes then sent do not
  // add up to this size.
  ZSTD_CCtx_setPledgedSrcSize(cctx.get(), payload_size);

  PayloadWriter out(cctx.get(), blob);
  bool ok = true;
  previous = 0;
  for (std::uint64_t r : rows) {
    std::uint64_t key = r >> 16;
    std::uint64_t d = key - previous;
    previous = key;
    // Runs at least once, so a repeated key, with delta 0, still writes its byte and the reader's
    // count holds. 300 goes out as AC 02.
    do {
      std::uint8_t b = d & 0x7f;
      d >>= 7;
      // After a failure ok stays false and put is not called again, so the first error text
      // survives.
      ok = ok && out.put(d ? (b | 0x80) : b);
    } while (d);
  }
  // Separate passes, because the reader expects each column whole, in this order. The casts cut
  // the row down to bits 8 to 15 here and to bits 0 to 7 in the next pass.
  for (std::uint64_t r : rows) ok = ok && out.put(static_cast<std::uint8_t>(r >> 8));
  for (std::uint64_t r : rows) ok = ok && out.put(static_cast<std::uint8_t>(r));
  if (!ok || !out.finish()) return out.error();
  return blob;
}

}  // namespace pellix::catalog
