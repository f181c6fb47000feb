/*
 * Checks how a relative path is turned into a title, year, season, episode and confidence, using
 * tables of inputs and expected results. The first two tests call parse_media_path on whole paths,
 * including paths it must refuse. The rest test the smaller text functions one at a time: title
 * cleaning, year and episode search, season folders, number reading, and the tests for tags,
 * extras, system folders and video names. The tests share no state, so a failure in a small
 * function's table is a good place to start when a whole-path row breaks too.
 */
#include "pellix/host/media/parse.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace pellix::host;
using namespace pellix::host::media;
using std::nullopt;
using std::optional;
using std::uint16_t;

// The three flags come last and default to false, so a row stops at its last true flag. A row that
// sets only agrees must still spell out the two before it, as in "false, false, true".
struct PathCase {
  const char* path;
  const char* title;
  optional<uint16_t> year;
  optional<uint16_t> season;
  optional<uint16_t> episode;
  int confidence;
  bool category = false;
  bool release = false;
  bool agrees = false;
};

// For episodes, numbers in the file name outrank the season folder: "Season 2/Show.S03E04.mkv" is
// season 3. Its title is empty because no folder stands above the season folder to name the show.
// Where a season folder is present but the file has no episode number, as with "Pilot", the
// episode is 0 and the confidence falls to 45.
TEST(ParseMediaPath, Table) {
  // Confidence reflects where the facts came from. An episode with season and number in its file
  // name gets 95 under a season folder and 88 without one, or 80 if the file name holds no title.
  // A season folder with only an episode number in the file gives 78. A film with a year gets 90,
  // or 85 when a generic file name leaves the naming to the folder; without a year these become 55
  // and 60.
  const PathCase cases[] = {
      {"TV/Breaking Bad/Season 1/Breaking.Bad.S01E01.mkv", "Breaking Bad", nullopt, 1, 1, 95, true},
      {"Season 2/Show.S03E04.mkv", "", nullopt, 3, 4, 95},
      {"Shows/The.Office.S02E05.720p.mkv", "The Office", nullopt, 2, 5, 88, true, true},
      {"Lost/S01E01.mkv", "Lost", nullopt, 1, 1, 80},
      {"Lost/Season 3/Episode 7.mkv", "Lost", nullopt, 3, 7, 78},
      {"Lost/Season 3/Pilot.mkv", "Lost", nullopt, 3, 0, 45},
      {"Films/Alien (1979)/Alien.1979.1080p.BluRay.x264.mkv", "Alien", 1979, nullopt, nullopt, 90, true, true, true},
      {"Alien (1979)/movie.mkv", "Alien", 1979, nullopt, nullopt, 85, false, false, true},
      {"Alien/VTS_01_1.VOB", "Alien", nullopt, nullopt, nullopt, 60, false, false, true},
      {"movie.mkv", "movie", nullopt, nullopt, nullopt, 55},
      {"2001 A Space Odyssey (1968).mkv", "2001 A Space Odyssey", 1968, nullopt, nullopt, 90},
      {"1917.mkv", "1917", 1917, nullopt, nullopt, 90},
      {"Blade.Runner.2049.2017.mkv", "Blade Runner 2049", 2017, nullopt, nullopt, 90},
      {"Concert.2019-05-12.mkv", "Concert", nullopt, nullopt, nullopt, 55},
      {"Clip.1920x1080.mkv", "Clip", nullopt, nullopt, nullopt, 55},
      // The show folder's year goes with the series; the season folder's number is not used.
      {"Series/Doctor Who (2005)/Season 2/Doctor.Who.S03E01.mkv", "Doctor Who", 2005, 3, 1, 95, true},
      {"Show/Specials/Show.S00E02.mkv", "Show", nullopt, 0, 2, 95},
      {"Show - 1x05.avi", "Show", nullopt, 1, 5, 88},
      {"The Wire/the.wire.s01e01.mp4", "the wire", nullopt, 1, 1, 88},
      // A film named like its folder takes the folder's year when it has none of its own.
      {"Heat (1995)/Heat.mkv", "Heat", 1995, nullopt, nullopt, 90, false, false, true},
      {"Heat/Heat.mkv", "Heat", nullopt, nullopt, nullopt, 55, false, false, true},
      {"Other Name/Heat.mkv", "Heat", nullopt, nullopt, nullopt, 55},
      {"Films/Crème Brûlée (2004)/crème.brûlée.2004.mkv", "crème brûlée", 2004, nullopt, nullopt, 90, true, false, true},
      {"[Group] Film.Title.2010.WEB-DL.mkv", "Group Film Title", 2010, nullopt, nullopt, 90, false, true},
      {"Long.Road.2019.H.264.mkv", "Long Road", 2019, nullopt, nullopt, 90, false, true},
      // A disc copied whole is named by the folder that holds it, whatever its files are called.
      {"Films/Up (2009)/VIDEO_TS/VTS_01_1.VOB", "Up", 2009, nullopt, nullopt, 85, true, false, true},
      {"Up (2009)/video_ts/VTS_02_1.VOB", "Up", 2009, nullopt, nullopt, 85, false, false, true},
      {"Heat/VIDEO_TS/VIDEO_TS.VOB", "Heat", nullopt, nullopt, nullopt, 60, false, false, true},
      {"Films/Up (2009)/BDMV/STREAM/00000.m2ts", "Up", 2009, nullopt, nullopt, 85, true, false, true},
      // A resolution is never an episode's number.
      {"One Piece/Season 1/One.Piece.E1071.1080p.mkv", "One Piece", nullopt, 1, 1071, 78, false, true},
      {"Show/Season 2/Show.E07.2160p.mkv", "Show", nullopt, 2, 7, 78, false, true},
      {"Show/Season 2/Show.Episode.3.4K.mkv", "Show", nullopt, 2, 3, 78, false, true},
      {"Show/Season 2/Show.Pilot.720p.mkv", "Show", nullopt, 2, 0, 45, false, true},
      // Empty segments are no folders.
      {"Show//Season 1/Show.S01E02.mkv", "Show", nullopt, 1, 2, 95},
      {"Heat (1995)//Heat.mkv", "Heat", 1995, nullopt, nullopt, 90, false, false, true},
  };
  for (const auto& c : cases) {
    // Names the path in every failure message below, since the expectations themselves do not
    // print it.
    SCOPED_TRACE(c.path);
    auto parsed = parse_media_path(c.path);
    // Stops the whole test on a refused path, because the lines below dereference the result.
    // Later rows are then not run.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->title, c.title);
    EXPECT_EQ(parsed->year, c.year);
    EXPECT_EQ(parsed->season, c.season);
    EXPECT_EQ(parsed->episode, c.episode);
    EXPECT_EQ(parsed->confidence, c.confidence);
    EXPECT_EQ(parsed->in_category_folder, c.category);
    EXPECT_EQ(parsed->has_release_tag, c.release);
    EXPECT_EQ(parsed->agrees_with_folder, c.agrees);
  }
}

// Refusals have several causes: an extras folder, a sample or trailer suffix, an extension that is
// not a library video, an empty stem or extension, or no file name at all.
TEST(ParseMediaPath, NotALibraryVideo) {
  for (const char* path : {"Movies/Film/Extras/Interview.mkv", "Film-sample.mkv", "Videos/Other/Clip.mkv",
                           "Film.srt", ".mkv", "Film.", "Film", "Film.mts", "Movies/Behind The Scenes/Film.mkv",
                           "Movies/Film - Trailer.mp4", "Film/Featurettes/a.mkv", "", "/", "//"}) {
    EXPECT_FALSE(parse_media_path(path)) << path;
  }
}

// The title ends at the first year or release detail, except that a year at the very start belongs
// to the title, so "1917" and "(2010) Film" keep theirs. A resolution gets no such exception and
// "2160p" becomes empty. A year may be followed by a letter but not by another digit, which is why
// "Movie 1999p" is cut and "Film 19999" is not. Hyphens inside a word stay; loose ones at the end
// go.
TEST(CleanTitle, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"Alien.1979.1080p", "Alien"},
      {"1917", "1917"},
      {"2160p", ""},
      {"Title (2020) [1080p]", "Title"},
      {"A_Film_{Extended}", "A Film"},
      {"The-Film - 2001", "The-Film"},
      {"Movie 1999p", "Movie"},
      {"Film 19999", "Film 19999"},
      {"Show season 2", "Show"},
      {"...", ""},
      {"", ""},
      {"Ｆｉｌｍ　Title", "Ｆｉｌｍ Title"},  // fullwidth letters and an ideographic space
      {"Film 5.1", "Film"},
      {"(2010) Film", "2010 Film"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_title(in), out) << in;
}

// The last acceptable year wins, so "2001 then 1968" gives 1968, and numbers such as 1899, 2100
// and 2500 are out of range. A year that starts a full date or a resolution is rejected. In
// "2019-05-123" the three-digit day breaks the date pattern, so 2019 counts again; "1999x" has no
// digits after the "x" and is no resolution.
TEST(FindYear, Table) {
  const std::pair<const char*, optional<uint16_t>> cases[] = {
      {"Alien 1979", 1979},        {"1899 2100", nullopt},     {"12345", nullopt},
      {"2019-05-12", nullopt},     {"2019.05.12x", nullopt},      {"2019-05_12 extra", nullopt},
      {"2019-05-123", 2019},       {"1920x1080", nullopt},     {"1920X1080", nullopt},
      {"1999x", 1999},             {"2001 then 1968", 1968},   {"1968 then 2500", 1968},
      {"", nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(find_year(in), out) << in;
}

// A season word without a number gives season 0, but an episode word needs a number above 0. The
// "x" form accepts "12x01" and refuses "1920x1080", so a frame size is not read as an episode.
TEST(FindSeasonEpisode, Table) {
  const std::pair<const char*, optional<SeasonEpisode>> cases[] = {
      {"show s01e02", SeasonEpisode{1, 2}},
      {"Show.S01.E02", SeasonEpisode{1, 2}},
      {"Show S1 - E2", SeasonEpisode{1, 2}},
      {"show 1x05", SeasonEpisode{1, 5}},
      {"show 12x01", SeasonEpisode{12, 1}},
      {"clip 1920x1080", nullopt},
      {"show season episode 3", SeasonEpisode{0, 3}},
      {"show season 2 episode 0", nullopt},
      {"show season 2 episode 4", SeasonEpisode{2, 4}},
      {"show s01", nullopt},            // the season runs to the end
      {"mars2 s03e04", SeasonEpisode{3, 4}},  // the first "s" fails, the next one matches
      {"show s70000e01", nullopt},      // a number above 65535 fails that attempt
      {"x05", nullopt},                 // an "x" at the start does not count
      {"show s01 x", nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(find_season_episode(in), out) << in;
}

TEST(FindSeasonFolder, Table) {
  // Gives the braced lists below a vector type. The views point at string literals, so they stay
  // valid for the call.
  auto find = [](std::vector<std::string_view> folders) { return find_season_folder(folders); };
  EXPECT_EQ(find({"Show", "Specials"}), (SeasonFolder{0, 0}));
  EXPECT_EQ(find({"Show", " special "}), (SeasonFolder{0, 0}));
  // Case, separators and leading zeros do not matter, but the whole folder name must be the season
  // word and its number. That is why "Season 2a" and "Seasons 2" fail below, and "Season 70000"
  // fails because it exceeds 16 bits.
  for (const char* name : {"Season 02", "season_2", "Series-3", "S01", "s.4"}) {
    EXPECT_TRUE(find({"Show", name})) << name;
  }
  EXPECT_EQ(find({"Show", "Season 02"})->season, 2);
  for (const char* name : {"s", "Season", "Seasons 2", "Season 2a", "Season 70000", "Show"}) {
    EXPECT_FALSE(find({name})) << name;
  }
  // The nearest qualifying folder wins and its depth counts from the file's folder.
  EXPECT_EQ(find({"Season 1", "Disc 1"}), (SeasonFolder{1, 1}));
}

// The end is the index after the last digit: two digits read from index 2 end at 4. Finding no
// digits is not a failure but gives value 0 with end equal to the start, even when the start lies
// past the text. A caller must compare end with the start to tell a missing number from a real 0.
// Only a value above 65535 returns nothing.
TEST(ReadNumber, Bounds) {
  EXPECT_EQ(read_number("ab12c", 2)->value, 12);
  EXPECT_EQ(read_number("ab12c", 2)->end, 4u);
  EXPECT_EQ(read_number("abc", 1)->end, 1u);
  EXPECT_EQ(read_number("abc", 1)->value, 0);
  EXPECT_EQ(read_number("65535", 0)->value, 65535);
  EXPECT_FALSE(read_number("65536", 0));
  EXPECT_EQ(read_number("12", 5)->end, 5u);
}

TEST(NameTests, ReleaseTagsCategoriesExtrasSystemFolders) {
  // Tags match without regard to case and across their inner separators. "WEB" alone is not
  // enough, whereas "WEB-DL" is.
  for (const char* stem : {"Film.WEB-DL", "Film.Blu-ray", "Film.H.264", "Film.10-bit", "Film.2160P", "Film [x265]"})
    EXPECT_TRUE(has_release_tag(stem)) << stem;
  for (const char* stem : {"Film.WEB", "Film.HDR", "Crème"}) EXPECT_FALSE(has_release_tag(stem)) << stem;

  // One matching folder anywhere in the path is enough, after trimming and with "_" or "-" read as
  // a space. The whole name has to match, so "TVShows2" fails.
  auto category = [](std::vector<std::string_view> folders) { return in_category_folder(folders); };
  EXPECT_TRUE(category({" TV_Shows "}));
  EXPECT_TRUE(category({"Media", "tv-series", "X"}));
  EXPECT_FALSE(category({"TVShows2"}));

  for (const char* path : {"Film/movie-trailer.mkv", "Film - Sample.mkv", "Deleted_Scenes/x.mkv", "BONUS/x.mkv"})
    EXPECT_TRUE(is_extra(path)) << path;
  // An extras word counts as a whole folder name or as a separate word ending the file name, so
  // "Trailer Park Boys" and "mother" stay ordinary. Dots in a folder name are not read as spaces
  // here, unlike the underscore in "Deleted_Scenes" above.
  for (const char* path : {"Trailer Park Boys/x.mkv", "Samples2/x.mkv", "mother.mkv", "Behind.The.Scenes/x.mkv"}) EXPECT_FALSE(is_extra(path)) << path;

  // Every segment is compared whole, including the last one, so a path that ends in the folder
  // itself also matches. "my.git" and "Windowsill" only contain such a name and do not.
  for (const char* path : {"$RECYCLE.BIN/a.mkv", "a/ Windows /b", "x/node_modules", "Program Files (x86)/f.mp4", ".git"})
    EXPECT_TRUE(in_system_folder(path)) << path;
  for (const char* path : {"Windowsill/a.mkv", "", "a//b", "my.git/x"}) EXPECT_FALSE(in_system_folder(path)) << path;
}

TEST(NameTests, VideoNamesAndExtensions) {
  for (const char* name : {"a.mkv", "A.MP4", "x.ts", ".hidden.webm", "a.b.m2ts"}) EXPECT_TRUE(is_video_name(name)) << name;
  // "mts" is a video to the media kind but not a library video name.
  for (const char* name : {".mkv", "mkv", "a.", "a.mts", "a.mkv.txt"}) EXPECT_FALSE(is_video_name(name)) << name;

  // The split is at the last dot. A leading dot gives an empty stem rather than no result, so
  // callers that need a real name must check the stem; only a name without a dot returns nothing.
  EXPECT_EQ(split_extension("a.b.c")->stem, "a.b");
  EXPECT_EQ(split_extension("a.b.c")->extension, "c");
  EXPECT_EQ(split_extension(".srt")->stem, "");
  EXPECT_FALSE(split_extension("README"));
}

}  // namespace
