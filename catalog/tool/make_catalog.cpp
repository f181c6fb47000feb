// Builds the title catalog blob from a title list and writes it as a C++ source that embeds the
// bytes.
//
//   make_catalog <titles> <stamp YYYYMMDD> <out.plxc> <out.cpp>
//
// The titles are either the authored short list or the public title dataset in its tab-separated
// "title basics" form, gzip-compressed or plain; the dataset is told by its header line, and its
// catalog is marked as a full one in the source.
//
// Each line of the authored list: kind ("f" film, "s" series), title, first year, and for series the
// last year (left out while it still runs: it then runs to the stamp's year); "#" starts a comment line.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/catalog/catalog.h"

namespace {

using pellix::catalog::CatalogKind;

constexpr std::string_view basics_header =
    "tconst\ttitleType\tprimaryTitle\toriginalTitle\tisAdult\tstartYear\tendYear\truntimeMinutes\tgenres";
constexpr std::string_view no_value = "\\N";
// The hashes of a full list hold no long repeats to find: a window of 128 KiB makes a blob within a
// thousandth of the level's own 8 MiB window, whose tables alone take several times the list's memory.
constexpr pellix::catalog::CatalogCompression dataset_compression{.level = 19, .window_log = 17};

// Lines of a gzip-compressed or plain file (zlib passes plain files through), without their "\n".
class LineReader {
 public:
  explicit LineReader(const char* path) : file_(gzopen(path, "rb")), buffer_(1 << 20) {
    if (file_) gzbuffer(file_, 1 << 17);
  }
  ~LineReader() {
    if (file_) gzclose(file_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool opened() const { return file_ != nullptr; }
  const std::string& error() const { return error_; }

  // False at the end and on a read failure (error() then says which); the line lasts until the next call.
  bool next(std::string_view& line) {
    while (true) {
      if (const void* nl = std::memchr(buffer_.data() + begin_, '\n', end_ - begin_)) {
        auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer_.data());
        line = std::string_view(buffer_.data() + begin_, at - begin_);
        begin_ = at + 1;
        return true;
      }
      if (ended_) {
        if (begin_ == end_) return false;
        line = std::string_view(buffer_.data() + begin_, end_ - begin_);
        begin_ = end_;
        return true;
      }
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      int got = gzread(file_, buffer_.data() + end_, static_cast<unsigned>(buffer_.size() - end_));
      if (got < 0 || (got == 0 && !read_to_the_end())) {
        int code = 0;
        error_ = gzerror(file_, &code);
        if (error_.empty()) error_ = "read failed";
        return false;
      }
      if (got == 0) ended_ = true;
      end_ += static_cast<std::size_t>(got);
    }
  }

 private:
  // A compressed stream cut short ends in Z_BUF_ERROR rather than a clean end.
  bool read_to_the_end() {
    int code = Z_OK;
    gzerror(file_, &code);
    return code == Z_OK;
  }

  gzFile file_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::string error_;
};

// The packed rows of a large list in one block grown with realloc: glibc grows a block that large by
// remapping its pages, so the list is never held twice as a vector holds it while it grows.
class Rows {
 public:
  Rows() = default;
  ~Rows() { std::free(data_); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  bool push_back(std::uint64_t row) {
    if (size_ == capacity_) {
      std::size_t capacity = capacity_ ? 2 * capacity_ : std::size_t{1} << 16;
      auto* grown = static_cast<std::uint64_t*>(std::realloc(data_, capacity * sizeof row));
      if (!grown) return false;
      data_ = grown;
      capacity_ = capacity;
    }
    data_[size_++] = row;
    return true;
  }
  std::span<std::uint64_t> span() { return {data_, size_}; }

 private:
  std::uint64_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

bool parse_year(std::string_view text, std::uint16_t& year) {
  if (text.empty()) {
    year = 0;
    return true;
  }
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), year);
  return ec == std::errc{} && p == text.data() + text.size();
}

void strip_cr(std::string_view& line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
}

// The authored list, one title a line; any line that does not read fails the build.
bool read_authored(LineReader& in, std::string_view first_line, const char* path, std::uint32_t stamp,
                   std::vector<pellix::catalog::CatalogEntry>& entries) {
  std::string_view view = first_line;
  int number = 0;
  do {
    ++number;
    strip_cr(view);
    if (view.empty() || view[0] == '#') continue;
    auto fields = split_tabs(std::string(view));
    pellix::catalog::CatalogEntry e;
    bool ok = fields.size() >= 3 && (fields[0] == "f" || fields[0] == "s") && !fields[1].empty() &&
              parse_year(fields[2], e.first_year) && (fields.size() < 4 || parse_year(fields[3], e.last_year));
    if (!ok || fields.size() > 4) {
      std::cerr << path << ":" << number << ": not a title line\n";
      return false;
    }
    e.is_series = fields[0] == "s";
    e.title = fields[1];
    if (e.last_year == 0) e.last_year = e.is_series ? static_cast<std::uint16_t>(stamp / 10000) : e.first_year;
    entries.push_back(std::move(e));
  } while (in.next(view));
  return true;
}

struct DatasetCounts {
  std::uint64_t rows = 0;
  std::uint64_t unreadable = 0;  // not nine fields
  std::uint64_t kept = 0;        // titles, both of a row counted
};

// The title dataset: films and series with a start year, adult titles left out, each under its
// primary and, where it differs, its original title. Titles whose years the columns cannot hold or
// that normalise to nothing are left out rather than failing a build over one odd row.
bool read_dataset(LineReader& in, std::uint32_t stamp, Rows& rows, DatasetCounts& counts) {
  const auto stamp_year = static_cast<std::uint16_t>(stamp / 10000);
  std::string_view line;
  std::array<std::string_view, 9> f;
  while (in.next(line)) {
    ++counts.rows;
    strip_cr(line);
    std::size_t n = 0, start = 0;
    for (bool more = true; more && n <= f.size(); ++n) {
      auto tab = line.find('\t', start);
      more = tab != std::string_view::npos;
      if (n < f.size()) f[n] = line.substr(start, more ? tab - start : std::string_view::npos);
      start = tab + 1;
    }
    if (n != f.size()) {
      ++counts.unreadable;
      continue;
    }
    std::string_view type = f[1];
    bool series = type == "tvSeries" || type == "tvMiniSeries";
    if (!series && type != "movie" && type != "tvMovie" && type != "video") continue;
    if (f[4] == "1") continue;
    std::uint16_t first = 0, last = 0;
    if (f[5] == no_value || !parse_year(f[5], first) || first == 0) continue;
    if (!series) {
      last = first;
    } else if (f[6] == no_value) {
      last = std::max(first, stamp_year);  // still running
    } else if (!parse_year(f[6], last) || last < first) {
      last = first;
    }
    auto add = [&](std::string_view title) {
      if (title.empty() || title == no_value) return true;
      auto row = pellix::catalog::catalog_row(series, title, first, last);
      if (!row) return true;
      ++counts.kept;
      return rows.push_back(*row);
    };
    if (!add(f[2]) || (f[3] != f[2] && !add(f[3]))) return false;
  }
  return true;
}

// The bytes as one string literal of octal escapes: compilers take a long literal in their stride,
// where a brace list of millions of numbers costs them minutes and gigabytes.
bool write_source(const char* path, const std::vector<std::uint8_t>& blob, CatalogKind kind) {
  std::ofstream out(path, std::ios::binary);
  out << "// Generated by make_catalog; do not edit.\n#include <cstddef>\n#include <cstdint>\n"
         "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n"
         "namespace pellix::catalog {\nextern const std::uint8_t embedded_blob[];\n"
         "extern const std::size_t embedded_blob_size;\nextern const std::uint8_t embedded_kind;\n"
         "alignas(16) const std::uint8_t embedded_blob[] =\n\"";
  std::string text;
  text.reserve(64 * 4 + 3);
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::uint8_t b = blob[i];
    text += '\\';
    text += char('0' + (b >> 6));
    text += char('0' + ((b >> 3) & 7));
    text += char('0' + (b & 7));
    if (i % 64 == 63 && i + 1 < blob.size()) {
      text += "\"\n\"";
      out << text;
      text.clear();
    }
  }
  out << text << "\";\nconst std::size_t embedded_blob_size = " << blob.size()
      << ";\nconst std::uint8_t embedded_kind = " << unsigned(kind) << ";\n}\n";
  return bool(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: make_catalog <titles> <stamp> <out.plxc> <out.cpp>\n";
    return 2;
  }
  LineReader in(argv[1]);
  if (!in.opened()) {
    std::cerr << "make_catalog: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::uint32_t stamp = 0;
  std::string stamp_text = argv[2];
  std::from_chars(stamp_text.data(), stamp_text.data() + stamp_text.size(), stamp);

  std::variant<std::vector<std::uint8_t>, std::string> built;
  CatalogKind kind = CatalogKind::ShortList;
  std::string_view first_line;
  bool any = in.next(first_line);
  std::string_view header = first_line;
  strip_cr(header);
  if (any && header == basics_header) {
    kind = CatalogKind::Full;
    Rows rows;
    DatasetCounts counts;
    if (!read_dataset(in, stamp, rows, counts)) {
      std::cerr << "make_catalog: out of memory\n";
      return 1;
    }
    if (!in.error().empty()) {
      std::cerr << "make_catalog: " << argv[1] << ": " << in.error() << "\n";
      return 1;
    }
    std::cerr << "make_catalog: " << counts.kept << " titles from " << counts.rows << " rows";
    if (counts.unreadable) std::cerr << " (left out, not nine fields: " << counts.unreadable << ")";
    std::cerr << "\n";
    built = pellix::catalog::build_catalog_rows(rows.span(), stamp, dataset_compression);
  } else {
    std::vector<pellix::catalog::CatalogEntry> entries;
    if (any && !read_authored(in, first_line, argv[1], stamp, entries)) return 1;
    if (!in.error().empty()) {
      std::cerr << "make_catalog: " << argv[1] << ": " << in.error() << "\n";
      return 1;
    }
    built = pellix::catalog::build_catalog(std::move(entries), stamp);
  }
  if (auto* err = std::get_if<std::string>(&built)) {
    std::cerr << "make_catalog: " << *err << "\n";
    return 1;
  }
  const auto& blob = std::get<std::vector<std::uint8_t>>(built);
  std::ofstream blob_out(argv[3], std::ios::binary);
  blob_out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  if (!blob_out.flush() || !write_source(argv[4], blob, kind)) {
    std::cerr << "make_catalog: cannot write the catalog\n";
    return 1;
  }
  return 0;
}
