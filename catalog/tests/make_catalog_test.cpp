// The catalog tool run on title lists in both of its input forms.
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "pellix/catalog/catalog.h"

namespace {

namespace fs = std::filesystem;
using pellix::catalog::Catalog;
using pellix::catalog::Verdict;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The test environment must set PELLIX_SOURCE_DIR to the source root; a path cannot be built from
// a null pointer.
fs::path fixture() { return fs::path(std::getenv("PELLIX_SOURCE_DIR")) / "catalog/tests/data/title_basics.tsv"; }

// Runs the real tool as a separate process in a folder of its own for each test, then reads back
// what it left there. Each run overwrites the outputs of the one before, so a result needed later
// must be copied first.
class MakeCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id keeps parallel test processes apart, and the counter keeps tests within one
    // process apart.
    dir_ = fs::temp_directory_path() / ("pellix-make-catalog-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The tool's exit status; its blob, source and messages are left in the folder.
  int run(const fs::path& titles) {
    // The quotes keep paths with spaces whole, and the redirect catches the tool's messages, which
    // go to standard error.
    std::string command = std::string(PELLIX_MAKE_CATALOG) + " '" + titles.string() + "' 20261201 '" +
                          (dir_ / "out.plxc").string() + "' '" + (dir_ / "out.cpp").string() + "' 2>'" +
                          (dir_ / "err.txt").string() + "'";
    // system() returns a wait status, not the exit code: an exit with 1 arrives as 256 on Linux
    // and must be unpacked. Anything but a normal exit becomes -1, which no test expects.
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string blob() const { return read_file(dir_ / "out.plxc"); }
  std::string source() const { return read_file(dir_ / "out.cpp"); }
  std::string messages() const { return read_file(dir_ / "err.txt"); }

  fs::path gzip(const fs::path& from, const std::string& name) {
    auto path = dir_ / name;
    std::string text = read_file(from);
    gzFile out = gzopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    // gzwrite returns the count of uncompressed bytes taken, hence the comparison with the text's
    // size.
    EXPECT_EQ(gzwrite(out, text.data(), static_cast<unsigned>(text.size())), int(text.size()));
    // Closing writes out the rest of the stream, so the file is complete only after this.
    EXPECT_EQ(gzclose(out), Z_OK);
    return path;
  }

  fs::path dir_;
};

// A blob that does not parse is recorded as a failure here, and std::get then throws, so the test
// stops before using it.
Catalog parse(const std::string& bytes) {
  auto parsed = pellix::catalog::parse_catalog(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_TRUE(std::holds_alternative<Catalog>(parsed));
  return std::get<Catalog>(std::move(parsed));
}

TEST_F(MakeCatalog, TitleDatasetPlainAndCompressed) {
  ASSERT_EQ(run(fixture()), 0) << messages();
  // A copy, because the compressed run below writes to the same file.
  const std::string plain = blob();
  // Kind 0 is the full catalog, chosen by the dataset's header line.
  EXPECT_NE(source().find("embedded_kind = 0;"), std::string::npos);
  // The header is not among the 35 rows, but the unreadable one is. The 23 titles are counted
  // before repeats fall out, which is why the parsed catalog has fewer keys.
  EXPECT_EQ(messages(), "make_catalog: 23 titles from 35 rows (left out, not nine fields: 1)\n");

  ASSERT_EQ(run(gzip(fixture(), "title.basics.tsv.gz")), 0) << messages();
  // The same rows must give the same bytes, whether or not zlib had to decompress them.
  EXPECT_EQ(blob(), plain);
  EXPECT_NE(source().find("embedded_kind = 0;"), std::string::npos);

  Catalog cat = parse(plain);
  EXPECT_EQ(cat.stamp, 20261201u);
  // Both titles of one film, one entry for each of a repeated row, a same-titled pair and a title
  // whose original differs only in case.
  EXPECT_EQ(cat.keys.size(), 20u);

  // Unknown proves that a row was left out, since a stored title with another year would give
  // YearDiffers. "Unfinished Dream" is asked without a year, which any stored entry would satisfy.
  // The stamp 20261201 divided by 10000 ends a running series in 2026, and the one-year tolerance
  // makes 2027 fit and 2028 not. Start years 1870 to 2124 fit the one-byte column; 1869 would be
  // stored as 0, which means no year.
  struct Case {
    bool series;
    const char* title;
    std::optional<std::uint16_t> year;
    Verdict want;
  } cases[] = {
      // Films from movie, tvMovie and video; series from tvSeries and tvMiniSeries; kinds apart.
      {false, "Harbour Lights", 1987, Verdict::Known},
      {false, "Harbour Lights", 1995, Verdict::YearDiffers},
      {true, "Harbour Lights", 1990, Verdict::Known},
      {false, "Winter Orchard", 2001, Verdict::Known},
      {false, "Backyard Legends", 2005, Verdict::Known},
      {true, "Quiet Field", 2014, Verdict::Known},
      {false, "Quiet Field", 1975, Verdict::Known},
      {false, "Quiet Field", 2010, Verdict::YearDiffers},
      {true, "Salt Road", 2015, Verdict::Known},
      // A series still running runs to the stamp's year.
      {true, "Night Ferry", 2027, Verdict::Known},
      {true, "Night Ferry", 2028, Verdict::YearDiffers},
      {true, "Coming Soon", 2030, Verdict::Known},
      // An end before the start: the start year alone.
      {true, "Backwards Clock", 2010, Verdict::Known},
      {true, "Backwards Clock", 2006, Verdict::YearDiffers},
      // Other types, adult titles, rows without a start year or with years the columns cannot hold.
      {false, "Tiny Paper Boat", 2010, Verdict::Unknown},
      {false, "Pilot Night", 2008, Verdict::Unknown},
      {true, "Pilot Night", 2008, Verdict::Unknown},
      {false, "Castle Quest", 1999, Verdict::Unknown},
      {false, "Gala Evening", 2011, Verdict::Unknown},
      {false, "Short Hop", 2012, Verdict::Unknown},
      {false, "First Light", 2013, Verdict::Unknown},
      {false, "Velvet Nights", 1999, Verdict::Unknown},
      {true, "Velvet Hours", 2002, Verdict::Unknown},
      {false, "Unfinished Dream", std::nullopt, Verdict::Unknown},
      {false, "Before Time", 1869, Verdict::Unknown},
      {false, "Far Future", 2125, Verdict::Unknown},
      {true, "Long Voyage", 1950, Verdict::Unknown},
      {false, "Broken Row", 1991, Verdict::Unknown},
      {false, "Edge of Time", 1870, Verdict::Known},
      {false, "Edge of Time", 2124, Verdict::Known},
      {false, "Edge of Time", 2000, Verdict::YearDiffers},
      // Primary and original title.
      {false, "Lantern Keeper", 1962, Verdict::Known},
      {false, "Le Gardien de la lanterne", 1962, Verdict::Known},
      {false, "Lone Harbor", 1994, Verdict::Known},
      {false, "Paper Moon Dance", 1988, Verdict::Known},
      {false, "Long Road", 1961, Verdict::Known},
      {false, "Long Road", 2004, Verdict::Known},
      {false, "Long Road", 1980, Verdict::YearDiffers},
      {false, "Creme Brulee", 2004, Verdict::Known},
      {false, "Duplicate Twin", 1999, Verdict::Known},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pellix::catalog::catalog_verdict(cat, c.series, c.title, c.year), c.want)
        << c.title << " " << (c.year ? int(*c.year) : -1);
}

TEST_F(MakeCatalog, CutOrForeignFilesFail) {
  auto whole = gzip(fixture(), "whole.tsv.gz");
  auto cut = dir_ / "cut.tsv.gz";
  // Half of the compressed bytes leave a stream without its end, which the reader must report as
  // an error and not take for a short file.
  write_file(cut, read_file(whole).substr(0, fs::file_size(whole) / 2));
  EXPECT_EQ(run(cut), 1);
  // Only the prefix is compared, as the rest of the message is zlib's own text.
  EXPECT_TRUE(messages().starts_with("make_catalog: " + cut.string() + ": ")) << messages();

  // Without the dataset's header the file is read as the authored list, which refuses the rows.
  auto headless = dir_ / "headless.tsv";
  auto text = read_file(fixture());
  write_file(headless, text.substr(text.find('\n') + 1));
  EXPECT_EQ(run(headless), 1);
  EXPECT_EQ(messages(), headless.string() + ":1: not a title line\n");

  // A file that cannot be opened fails before any output is written.
  EXPECT_EQ(run(dir_ / "missing.tsv"), 1);
}

TEST_F(MakeCatalog, AuthoredListMakesAShortListCatalog) {
  auto list = dir_ / "titles.tsv";
  // Covers a comment line, a "\r\n" ending, a film, a series still running and one with its last
  // year given.
  write_file(list, "# a comment\nf\tHarbour Lights\t1987\r\ns\tNight Ferry\t2019\ns\tSalt Road\t2015\t2015\n");
  ASSERT_EQ(run(list), 0) << messages();
  // Kind 1 is the short list.
  EXPECT_NE(source().find("embedded_kind = 1;"), std::string::npos);
  // Night Ferry has no last year and takes 2026 from the stamp; the film's last year is its first.
  // Building the same entries directly must give the tool's blob byte for byte.
  auto same = pellix::catalog::build_catalog(
      {{false, "Harbour Lights", 1987, 1987}, {true, "Night Ferry", 2019, 2026}, {true, "Salt Road", 2015, 2015}},
      20261201);
  const auto& want = std::get<std::vector<std::uint8_t>>(same);
  EXPECT_EQ(blob(), std::string(want.begin(), want.end()));
  // The line of counts belongs to the dataset form; an authored list that reads well prints
  // nothing.
  EXPECT_EQ(messages(), "");
}

}  // namespace
