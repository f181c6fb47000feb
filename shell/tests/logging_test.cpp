/*
 * Checks the text side of logging: how a line is laid out, which targets and levels a filter lets
 * through, how durations and quoted text read, and how a panic is described. The tests call the
 * functions directly and compare exact strings or yes/no answers, so a change in spacing or
 * wording fails here. The environment test alone changes process-wide state, the PELLIX_LOG
 * variable, and unsets it before its last check.
 */
#include "pellix/shell/logging.h"

#include <gtest/gtest.h>

#include "pellix/net/text.h"
#include "pellix/shell/panic.h"

namespace pellix::shell {
namespace {

using namespace std::chrono;
using spdlog::level::level_enum;

TEST(LogLine, TimeLevelTargetAndMessage) {
  // The microseconds term gives the six-digit fraction; a time of whole seconds, as in the 1999
  // case below, still prints .000000.
  auto time = sys_days(year{2026} / 10 / 2) + 9h + 5min + 7s + 123456us;
  struct Case {
    level_enum level;
    // Levels take five columns, so INFO and WARN get an extra space in front and the targets line
    // up.
    const char* expected;
  } cases[] = {
      {spdlog::level::info, "2026-10-02T09:05:07.123456Z  INFO pellix_host_lib: hello"},
      {spdlog::level::warn, "2026-10-02T09:05:07.123456Z  WARN pellix_host_lib: hello"},
      {spdlog::level::err, "2026-10-02T09:05:07.123456Z ERROR pellix_host_lib: hello"},
      {spdlog::level::debug, "2026-10-02T09:05:07.123456Z DEBUG pellix_host_lib: hello"},
      {spdlog::level::trace, "2026-10-02T09:05:07.123456Z TRACE pellix_host_lib: hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_line(time, c.level, "pellix_host_lib", "hello"), c.expected);
  // A message with a line break goes on with no prefix.
  EXPECT_EQ(format_log_line(sys_days(year{1999} / 12 / 31) + 23h + 59min + 59s, spdlog::level::err, "t", "a\nb"),
            "1999-12-31T23:59:59.000000Z ERROR t: a\nb");
}

TEST(LogFilter, LongestTargetDecidesAndUnmatchedTargetsAreSilent) {
  auto standard = LogFilter::parse(default_filter);
  ASSERT_TRUE(standard);
  auto info_only = LogFilter::parse("pellix_host_lib=info");
  ASSERT_TRUE(info_only);
  // Both entries match pellix_host::media::thumbs and the longer one decides, so trace passes
  // there, while pellix_host::server falls under warn and loses info.
  auto nested = LogFilter::parse("pellix_host=warn, pellix_host::media=trace");
  ASSERT_TRUE(nested);
  struct Case {
    const LogFilter* filter;
    const char* target;
    level_enum level;
    bool written;
  } cases[] = {
      {&*standard, "pellix_host_lib", spdlog::level::debug, true},
      {&*standard, "pellix_host_lib", spdlog::level::trace, false},
      {&*standard, "pellix_host::server", spdlog::level::debug, true},
      {&*standard, "pellix_host::media::art", spdlog::level::info, true},
      {&*standard, "webkit", spdlog::level::err, false},
      {&*info_only, "pellix_host_lib", spdlog::level::debug, false},
      {&*info_only, "pellix_host_lib", spdlog::level::info, true},
      {&*info_only, "pellix_host::server", spdlog::level::err, false},
      {&*nested, "pellix_host::server", spdlog::level::info, false},
      {&*nested, "pellix_host::media::thumbs", spdlog::level::trace, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter->allows(c.target, c.level), c.written) << c.target;

  // In turn: nothing at all, an unknown level, no target before the sign, a space inside a target,
  // and separators alone.
  for (const char* bad : {"", "pellix_host=loud", "=debug", "pellix host=debug", ",,"}) {
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  }
  // A level without a target applies to whatever target asks.
  auto bare = LogFilter::parse("warn");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->allows("anything", spdlog::level::warn));
  EXPECT_FALSE(bare->allows("anything", spdlog::level::info));
}

TEST(LogFilter, EnvironmentReplacesTheDefaultOnlyWhenValid) {
  setenv("PELLIX_LOG", "pellix_host_lib=info", 1);
  EXPECT_FALSE(filter_from_environment().allows("pellix_host_lib", spdlog::level::debug));
  // The default lets debug through and the filter set before did not, so this tells a fallback
  // from a stale value.
  setenv("PELLIX_LOG", "not a filter!", 1);
  EXPECT_TRUE(filter_from_environment().allows("pellix_host_lib", spdlog::level::debug));
  unsetenv("PELLIX_LOG");
  EXPECT_TRUE(filter_from_environment().allows("pellix_host::server", spdlog::level::debug));
}

TEST(LogText, DurationsAndQuoting) {
  // The unit is the largest that leaves at least one whole, with trailing zeros dropped: 2500ms
  // gives 2.5s.
  EXPECT_EQ(format_duration(1834us), "1.834ms");
  EXPECT_EQ(format_duration(2s), "2s");
  EXPECT_EQ(format_duration(2500ms), "2.5s");
  EXPECT_EQ(format_duration(250ns), "250ns");
  EXPECT_EQ(format_duration(1500ns), "1.5µs");
  EXPECT_EQ(format_duration(3ms), "3ms");
  // Stays in seconds and keeps precision down to the nanosecond.
  EXPECT_EQ(format_seconds(12500ms), "12.5s");
  EXPECT_EQ(format_seconds(7s), "7s");
  EXPECT_EQ(format_seconds(5s + 1ns), "5.000000001s");
  EXPECT_EQ(net::debug_quoted(R"(C:\Users\me "x")"), R"("C:\\Users\\me \"x\"")");
  // The input holds a real line break; the raw string expects a backslash and an n.
  EXPECT_EQ(net::debug_quoted("a\nb"), R"("a\nb")");
}

TEST(Panic, DescriptionNamesThePlaceAndTheMessageOnTheNextLine) {
  // Captured once, so the expected place follows this line wherever it moves.
  auto here = std::source_location::current();
  EXPECT_EQ(panic_description(here, "could not start Pellix Host: no display"),
            std::string("panicked at ") + here.file_name() + ":" + std::to_string(here.line()) + ":" +
                std::to_string(here.column()) + ":\ncould not start Pellix Host: no display");
  // With no message, the closing colon and the line break go too.
  EXPECT_EQ(panic_description(here, ""), std::string("panicked at ") + here.file_name() + ":" +
                                              std::to_string(here.line()) + ":" + std::to_string(here.column()));
}

}  // namespace
}  // namespace pellix::shell
