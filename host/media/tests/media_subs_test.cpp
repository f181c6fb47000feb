/*
 * Checks how subtitle files are recognised, matched to videos and labelled, working on path
 * strings alone. Paths first go into an index; a video is then looked up in one or more indexes,
 * and the tracks come back sorted with a label made from what the file name adds to the video's
 * name. Name folding is tested on its own because it decides which spellings count as the same.
 */
#include "pellix/host/media/subs.h"

#include <gtest/gtest.h>

namespace {

using namespace pellix::host;
using namespace pellix::host::media;

// The lookup takes pointers to indexes, so the index is a local that outlives the call.
std::vector<SubtitleTrack> tracks_of(const std::string& video, std::vector<std::string> subtitles) {
  SubtitleIndex index = index_subtitle_files(std::move(subtitles));
  const SubtitleIndex* indexes[] = {&index};
  return subtitles_for_video(video, indexes);
}

TEST(Subtitles, FileAndFolderNames) {
  // The extension is matched in any case, but it must come last and have a name before it. Folder
  // names are trimmed and must match whole, so "subbed" is refused.
  for (const char* name : {"movie.SRT", "a.ass", "a.b.vtt", "x.sup"}) EXPECT_TRUE(is_subtitle_file(name)) << name;
  for (const char* name : {".srt", "srt", "readme.srt.txt", "a.srt."}) EXPECT_FALSE(is_subtitle_file(name)) << name;
  for (const char* name : {" Subs ", "SUBTITLES", "sub"}) EXPECT_TRUE(is_subtitle_folder(name)) << name;
  EXPECT_FALSE(is_subtitle_folder("subbed"));
}

TEST(Subtitles, FoldingKeepsEveryAlphabeticCharacter) {
  // Folding lowercases and drops spaces, punctuation and bytes that are not valid UTF-8, here the
  // lone 0xff.
  const std::pair<const char*, const char*> cases[] = {
      {"The.Movie (2010)", "themovie2010"},
      // Vowel signs are marks, circled letters symbols; both are Alphabetic.
      {"\u0939\u093f\u0902\u0926\u0940", "\u0939\u093f\u0902\u0926\u0940"},  // Hindi
      {"\u24b6\u24b7 1", "\u24d0\u24d11"},
      {"\u00bd\u2167", "\u00bd\u2177"},  // numbers of categories No and Nl
      {"a\xff-b", "ab"},
  };
  for (const auto& [text, folded] : cases) EXPECT_EQ(fold_name(text), folded) << text;
}

TEST(Subtitles, Matching) {
  struct Case {
    std::string video;
    std::vector<std::string> subtitles;
    std::vector<SubtitleTrack> tracks;
  };
  // A bare language name in a Subs folder is not enough to tie it to the film beside it, but a
  // subfolder named after the video is. 1x02 and S01E02 name the same episode. A title without a
  // year still matches a video that has one.
  const Case cases[] = {
      {"Heat.mkv", {"Heat.srt"}, {{"Heat.srt", "Subtitles"}}},
      {"Heat.mkv", {"Heat 2.en.srt"}, {{"Heat 2.en.srt", "2 English"}}},
      {"Heat/Heat.mkv", {"Heat/Subs/English.srt"}, {}},
      {"Films/The Film (2010)/The.Film.2010.mkv", {"Elsewhere/the_film_2010_en.srt"},
       {{"Elsewhere/the_film_2010_en.srt", "English"}}},
      {"Show/Season 1/Show.S01E02.mkv", {"Show/Season 1/Subs/Show.S01E02/3_Spanish.srt"},
       {{"Show/Season 1/Subs/Show.S01E02/3_Spanish.srt", "Spanish"}}},
      {"Show/Season 1/Show - 1x02.mkv", {"Show/Season 1/S01E02.en.srt", "Show/Season 1/S01E03.en.srt"},
       {{"Show/Season 1/S01E02.en.srt", "English"}}},
      // The same episode by title, across folders; a different year is no track.
      {"A/Show (2019) S01E02.mkv", {"B/x/Show 2019 S01E02.srt", "C/Show 2018 S01E02.srt", "D/Show S01E02.srt"},
       {{"D/Show S01E02.srt", "Show S01e02"}, {"B/x/Show 2019 S01E02.srt", "Subtitles"}}},
      // Sorted by label, then path.
      {"Heat.mkv", {"Heat.fr.srt", "Heat.en.srt", "Heat.eng.forced.srt"},
       {{"Heat.en.srt", "English"}, {"Heat.eng.forced.srt", "English forced"}, {"Heat.fr.srt", "French"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    // The comparison covers order as well as content, so each expected list is written in sorted
    // order.
    EXPECT_EQ(tracks_of(c.video, c.subtitles), c.tracks);
  }
}

TEST(Subtitles, TwoIndexesGiveEachPathOnce) {
  SubtitleIndex near = index_subtitle_files({"Heat.en.srt"});
  SubtitleIndex shared = index_subtitle_files({"Heat.en.srt", "Heat.de.srt"});
  const SubtitleIndex* indexes[] = {&near, &shared};
  auto tracks = subtitles_for_video("Heat.mkv", indexes);
  // Heat.en.srt is in both indexes but gives one track, so two remain rather than three.
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].label, "English");
  EXPECT_EQ(tracks[1].label, "German");
}

TEST(Subtitles, Labels) {
  // The video's stem and a leading number are taken off before the rest is labelled: 2_Eng becomes
  // English. When nothing is left, as with Heat.srt, the label is Subtitles.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"Heat.srt", "Heat", "Subtitles"},
      {"Heat.en.srt", "Heat", "English"},
      {"Heat.eng.forced.srt", "Heat", "English forced"},
      {"Heat.English.SDH.srt", "Heat", "English SDH"},
      {"Heat.pt-BR.srt", "Heat", "Portuguese Br"},
      {"Heat.Notes.srt", "Heat", "Notes"},
      {"Subs/Heat/2_Eng.srt", "Heat", "English"},
      {"Subs/Heat/3_Director.srt", "Heat", "Director"},
      {"x.srt", "", "X"},
      {"ünter.srt", "", "Ünter"},
      {"---.srt", "Heat", "Subtitles"},
      {"Film.\u0dc3\u0dd2\u0d82\u0dc4\u0dbd.srt", "Film", "\u0dc3\u0dd2\u0d82\u0dc4\u0dbd"},  // Sinhala
  };
  for (const auto& [path, stem, label] : cases) EXPECT_EQ(subtitle_label(path, stem), label) << path;
  EXPECT_EQ(language_name("ENG"), "English");
  EXPECT_FALSE(language_name("xx"));
  EXPECT_EQ(token_label(""), "");
}

TEST(Subtitles, MatchSubtitlesLeavesOutVideosWithoutTracks) {
  auto matched = match_subtitles({"Heat.mkv", "Alien.mkv"}, {"Heat.srt"});
  // Alien has no entry at all, not an empty list.
  EXPECT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched.at("Heat.mkv").front().path, "Heat.srt");
  EXPECT_TRUE(match_subtitles({"Heat.mkv"}, {}).empty());
}

TEST(Subtitles, IndexListsSubtitleFolders) {
  auto index = index_subtitle_files({"Films/Heat/Subs/Extra/en.srt", "noext"});
  // The file is listed under each folder above Subs, up to the root, which is the empty key. Subs
  // itself and Extra are not keys.
  EXPECT_EQ(index.by_subs_folder.size(), 3u);
  for (const char* key : {"", "Films", "Films/Heat"}) EXPECT_TRUE(index.by_subs_folder.contains(key)) << key;
  EXPECT_TRUE(index.by_key.empty());
}

}  // namespace
