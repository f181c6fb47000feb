/*
 * Checks which media kind a file name maps to and which extension is taken from it.
 */
#include "pellix/net/media_kind.h"

#include <gtest/gtest.h>

namespace {

using pellix::net::MediaKind;

TEST(MediaKind, ByExtension) {
  // Case is ignored, and both slash and backslash end a directory, so the dot in
  // "holiday.mp4/notes" does not count. A name that only starts with a dot, such as ".mp4", has no
  // extension.
  const std::pair<const char*, MediaKind> cases[] = {
      {"Film.MP4", MediaKind::Video},       {"a/b/clip.ts", MediaKind::Video},
      {"x.m2ts", MediaKind::Video},         {"x.3gp", MediaKind::Video},
      {"song.Flac", MediaKind::Audio},      {"a.wv", MediaKind::Audio},
      {"Photo.JPEG", MediaKind::Image},     {"p.heic", MediaKind::Image},
      {"C:\\Music\\track.mp3", MediaKind::Audio},
      {"archive.tar.gz", MediaKind::Other}, {".mp4", MediaKind::Other},
      {"name.", MediaKind::Other},          {"holiday.mp4/notes", MediaKind::Other},
      {"holiday.mp4\\notes", MediaKind::Other},
      {"noext", MediaKind::Other},          {"", MediaKind::Other},
      {"a.xvid", MediaKind::Other},         {"a.m2v", MediaKind::Other},
      {"a.mpe", MediaKind::Other},          {"a.ogm", MediaKind::Other},
      {"a.wmf", MediaKind::Other},          {"a.svg", MediaKind::Other},
      {"a.m", MediaKind::Other},            {"a.mpeg4", MediaKind::Other},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(pellix::net::media_kind_of(name), kind) << name;
}

TEST(MediaKind, ExtensionOf) {
  // The dot in "dir.d" is passed over: only the last path segment counts.
  EXPECT_EQ(pellix::net::extension_of("dir.d/File.MkV"), "mkv");
  EXPECT_EQ(pellix::net::extension_of("a.ÉX"), "Éx");  // only ASCII letters are lower-cased
  EXPECT_EQ(pellix::net::extension_of(".hidden"), "");
  EXPECT_EQ(pellix::net::extension_of("end."), "");
  // Pins the numeric value, so adding kinds before Other must not shift it.
  EXPECT_EQ(static_cast<int>(MediaKind::Other), 255);
}

}  // namespace
