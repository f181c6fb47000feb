/*
 * Checks which dot names count as hidden and how mode bits become attributes, with no file on
 * disk.
 */
#include "pellix/platform/attributes.h"

#include <gtest/gtest.h>

namespace {

using pellix::platform::file_attributes;
using pellix::platform::is_hidden_name;

TEST(Attributes, DotFilesAreHiddenButNotTheHostsUploadFiles) {
  for (const char* name : {".hidden", ".git", ".PELLIX-x.part", ".pellix-x.PART", ".pellix-x.part.tmp"})
    EXPECT_TRUE(is_hidden_name(name)) << name;
  // The lower-case prefix and the ending must both match; ".pellix-.part" shows that nothing need
  // stand between them.
  for (const char* name : {".pellix-0123456789abcdef0123456789abcdef.part", ".pellix-.part", "visible", "a.b"})
    EXPECT_FALSE(is_hidden_name(name)) << name;
}

TEST(Attributes, ReadOnlyWhenTheOwnerMayNotWrite) {
  // 0444 lacks the owner's write bit (0200), which 0644 has.
  EXPECT_TRUE(file_attributes("a", S_IFREG | 0444).readonly);
  EXPECT_FALSE(file_attributes("a", S_IFREG | 0644).readonly);
  EXPECT_FALSE(file_attributes("a", S_IFREG | 0644).system);
}

}  // namespace
