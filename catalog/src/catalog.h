#pragma once
// The title catalog: known films and series with their years, built into the program as one blob.
//
// Blob layout (integers little-endian):
//   0   4  magic "PLXC"
//   4   1  version, 1
//   5   4  stamp, u32 YYYYMMDD of the day the catalog was made
//   9   4  count N, u32
//   13  .. zstd frame(s) up to the end, decompressing to:
//          N unsigned LEB128 key deltas (ascending keys, equal keys allowed, at most 10 bytes each)
//          N first-year bytes (0 = no year, else year - 1869)
//          N span bytes (last year = first year + span; 0 when there is no first year)

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellix::catalog {

inline constexpr std::string_view catalog_magic = "PLXC";
inline constexpr std::uint8_t catalog_version = 1;
inline constexpr std::size_t header_size = 13;
inline constexpr int year_base = 1869;
inline constexpr int max_varint_bytes = 10;

// What the catalog was made from. The full title dataset knows nearly every film, so a title it
// lacks is telling; the short authored list of best-known titles lacks most real films.
enum class CatalogKind : std::uint8_t { Full = 0, ShortList = 1 };

struct Catalog {
  std::vector<std::uint64_t> keys;
  std::vector<std::uint16_t> first_years;
  std::vector<std::uint16_t> last_years;
  std::uint32_t stamp = 0;
  CatalogKind kind = CatalogKind::Full;  // not in the blob: fixed when the program is built
};

enum class Verdict : std::uint8_t { Known = 0, YearDiffers = 1, Unknown = 2 };

struct CatalogError {
  enum class Kind { NotACatalog, BadVersion, Format, Decompress };
  Kind kind;
  std::uint8_t version = 0;  // BadVersion
  std::string text;          // Format's fixed text, Decompress's decoder error

  std::string message() const;
};

// The process-wide catalog from the blob built into the program; loaded on first call.
// nullptr when the blob does not parse or has no entries.
const Catalog* catalog();
// The kind of the catalog built into the program.
CatalogKind embedded_catalog_kind();

std::variant<Catalog, CatalogError> parse_catalog(std::span<const std::uint8_t> blob);

std::string normalize_title(std::string_view title);
std::vector<std::string> title_candidates(std::string_view title);
std::uint64_t catalog_key(bool is_series, std::string_view normalized);
Verdict lookup_title(const Catalog& catalog, bool is_series, std::string_view candidate,
                     std::optional<std::uint16_t> year);
Verdict catalog_verdict(const Catalog& catalog, bool is_series, std::string_view title,
                        std::optional<std::uint16_t> year);

// One entry for the builder: kind, title as written, first and last year (0 = no year).
struct CatalogEntry {
  bool is_series = false;
  std::string title;
  std::uint16_t first_year = 0;
  std::uint16_t last_year = 0;
};

// How the builder compresses the payload: a zstd level, and a window (log2 of its bytes; 0 for the
// level's own, whose tables grow with it).
struct CatalogCompression {
  int level = 19;
  int window_log = 0;
};

// Builds a blob from entries; fails with a text when a year lies outside what the columns hold.
std::variant<std::vector<std::uint8_t>, std::string> build_catalog(std::vector<CatalogEntry> entries,
                                                                   std::uint32_t stamp,
                                                                   CatalogCompression compression = {});

// One entry packed as the builder sorts it: key << 16 | first-year byte << 8 | span byte, so that
// large lists are held in 8 bytes an entry. Nothing when the years do not fit the columns (0 as the
// first year stands for no year) or the title normalises to nothing.
std::optional<std::uint64_t> catalog_row(bool is_series, std::string_view title, std::uint16_t first_year,
                                         std::uint16_t last_year);
// Builds a blob from packed entries, in any order and with repeats; sorts them in place.
std::variant<std::vector<std::uint8_t>, std::string> build_catalog_rows(std::span<std::uint64_t> rows,
                                                                        std::uint32_t stamp,
                                                                        CatalogCompression compression = {});

}  // namespace pellix::catalog
