/*
 * Lowers the process's soft limit on open files, has it raised again, and compares the result with
 * the kernel's hard limit.
 */
#include "pellix/platform/limits.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

using namespace pellix::platform;

TEST(OpenFileLimit, IsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit lowered = before;
  // Only the soft limit drops; an unprivileged process could not raise a lowered hard limit again.
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(open_file_limit(), 32u);

  auto raised = raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  ::setrlimit(RLIMIT_NOFILE, &before);
  // Checked after the restore, since a failed ASSERT returns at once.
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(*raised, before.rlim_max);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}
