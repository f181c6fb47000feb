// "host.log" as a device and a long run see it: text from outside never starts a line of its own, and
// the file stops growing at its cap.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pellix/net/protocol.h"
#include "pellix/shell/logging.h"
#include "pellix/shell/panic.h"
#include "server_support.h"

namespace pellix::shell {
namespace {

namespace fs = std::filesystem;
using host::Opcode;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "the file ends inside a line";
  return lines;
}

const std::regex& line_start() {
  static const std::regex start(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [a-z_:]+: )");
  return start;
}

TEST(LogText, ControlCharactersAreEscapes) {
  struct Case {
    std::string message;
    std::size_t kept_line_breaks;
    std::string written;
  } cases[] = {
      {"plain text, \"quoted\" and C:\\path", 0, "plain text, \"quoted\" and C:\\path"},
      {"a\nb\r\nc\td", 0, "a\\nb\\r\\nc\\td"},
      {std::string("nul\0byte", 8), 0, "nul\\u0000byte"},
      {"\x1b[31mred\x7f", 0, "\\u001b[31mred\\u007f"},
      // C1 controls as UTF-8; other characters beyond ASCII stay as they are.
      {"\xc2\x9b" "2J \xc2\x85 \xc2\xa0 é ✓", 0, "\\u009b2J \\u0085 \xc2\xa0 é ✓"},
      {"panicked at a.cpp:1:2:\nthe message\nmore", 1, "panicked at a.cpp:1:2:\nthe message\\nmore"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.message, c.kept_line_breaks), c.written) << c.message;
}

// A paired device asks for paths that hold line breaks and terminal controls; the failure lines the
// host writes stay one line each, with the texts escaped.
TEST(LogFile, ADeviceCannotWriteALineOfItsOwn) {
  host::testing::TempDir logs;
  auto log_file = logs.path / "host.log";
  ASSERT_TRUE(install_logger(log_file, *LogFilter::parse(default_filter)));

  host::testing::TempDir files;
  auto config = host::testing::config_without_pin();
  config.vault_path = fs::canonical(files.path);
  host::testing::SharingHost sharing(std::move(config));
  host::testing::DeviceClient phone(sharing.port);
  sharing.pair(phone);

  const std::string forged = "x\n2026-12-16T00:00:00.000000Z  INFO pellix_host_lib: FORGED LINE";
  auto stat = phone.call(Opcode::Stat, R"({"path":"x\n2026-12-16T00:00:00.000000Z  INFO pellix_host_lib: FORGED LINE"})");
  EXPECT_FALSE(stat.ok());
  EXPECT_NE(stat.message().find(forged), std::string::npos) << "the device's own answer keeps its text: " << stat.body;
  auto bell = phone.call(Opcode::Stat, R"({"path":"y\u001b[2J\u0000\r\u007f\u009bz"})");
  EXPECT_FALSE(bell.ok());
  // A body that does not parse, quoting what it found.
  auto broken = phone.call(Opcode::Stat, "{\"path\":1}\n2026-12-16T00:00:00.000000Z  INFO pellix_host_lib: FORGED BODY");
  EXPECT_FALSE(broken.ok());

  auto text = read_text(log_file);
  EXPECT_EQ(text.find("\n2026-12-16T00:00:00"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  for (const auto& line : lines_of(text)) EXPECT_TRUE(std::regex_search(line, line_start())) << line;
  EXPECT_NE(text.find(" DEBUG pellix_host::server: Stat failed: path escapes the share root: x\\n2026-12-16T00:00:00.000000Z  INFO pellix_host_lib: "
                      "FORGED LINE: contains a control character\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Stat failed: path escapes the share root: y\\u001b[2J\\u0000\\r\\u007f\\u009bz: contains NUL\n"), std::string::npos) << text;
}

// The panic hook's entry is the one that spans two lines: the place, then the failure's message.
TEST(LogFile, APanicKeepsItsMessageOnTheNextLineAndNoMore) {
  host::testing::TempDir logs;
  auto log_file = logs.path / "host.log";
  auto sink = open_log_file(log_file, *LogFilter::parse(default_filter));
  ASSERT_TRUE(sink);
  auto log = std::make_shared<spdlog::logger>(std::string(shell_target), sink);
  {
    PanicEntry entry;
    log->error("panic: {}", "panicked at a.cpp:1:2:\ncould not open x\n2026-12-16T00:00:00.000000Z ERROR forged");
  }
  log->error("after: {}", "a\nb");
  auto lines = lines_of(read_text(log_file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" ERROR pellix_host_lib: panic: panicked at a.cpp:1:2:")) << lines[0];
  EXPECT_EQ(lines[1], "could not open x\\n2026-12-16T00:00:00.000000Z ERROR forged");
  EXPECT_TRUE(lines[2].ends_with(" ERROR pellix_host_lib: after: a\\nb")) << lines[2];
}

// Past the cap the file is moved aside whole and begun afresh with a line saying so; where no second
// file can be had, the lines before are dropped instead. Either way the file keeps to the cap.
TEST(LogFile, StopsGrowingAtTheCap) {
  constexpr std::uint64_t cap = 4096;
  enum class Obstacle { None, AsideIsAFolder, DeletedMeanwhile };
  // Each line is about 100 bytes.
  struct Case {
    Obstacle obstacle;
    int count;
    std::string notice;
  } cases[] = {
      {Obstacle::None, 3 * cap / 100, "host.log reached 4 KiB; the lines before this one are in host.log.1"},
      {Obstacle::AsideIsAFolder, 3 * cap / 100, "host.log reached 4 KiB; the lines before this one were dropped"},
      // Only once past the cap: the next time the new file moves aside as usual.
      {Obstacle::DeletedMeanwhile, 3 * cap / 2 / 100, "host.log reached 4 KiB; the lines before this one were dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    host::testing::TempDir logs;
    auto log_file = logs.path / "host.log";
    auto aside = logs.path / "host.log.1";
    if (c.obstacle == Obstacle::AsideIsAFolder) fs::create_directories(aside / "kept");
    auto sink = open_log_file(log_file, *LogFilter::parse(default_filter), cap);
    ASSERT_TRUE(sink);
    auto log = std::make_shared<spdlog::logger>("pellix_host::server", sink);
    log->set_level(spdlog::level::debug);
    if (c.obstacle == Obstacle::DeletedMeanwhile) fs::remove(log_file);

    const int count = c.count;
    for (int i = 0; i < count; ++i) log->info("line {:05} of the run, padded to a steady length", i);

    ASSERT_TRUE(fs::exists(log_file));
    EXPECT_LE(fs::file_size(log_file), cap);
    auto lines = lines_of(read_text(log_file));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines.front().ends_with(" INFO pellix_host_lib: " + c.notice)) << lines.front();
    EXPECT_TRUE(std::regex_search(lines.front(), line_start())) << lines.front();
    EXPECT_TRUE(lines.back().ends_with(fmt::format("line {:05} of the run, padded to a steady length", count - 1)));

    if (c.obstacle == Obstacle::None) {
      // The two files together hold the latest lines without a gap.
      EXPECT_LE(fs::file_size(aside), cap);
      auto before = lines_of(read_text(aside));
      ASSERT_GE(before.size(), 2u);
      EXPECT_TRUE(before.front().ends_with(c.notice)) << "moved aside more than once";
      std::vector<std::string> run(before.begin() + 1, before.end());
      run.insert(run.end(), lines.begin() + 1, lines.end());
      int first = count - static_cast<int>(run.size());
      for (std::size_t i = 0; i < run.size(); ++i)
        EXPECT_TRUE(run[i].ends_with(fmt::format("line {:05} of the run, padded to a steady length", first + i)))
            << run[i];
    } else if (c.obstacle == Obstacle::AsideIsAFolder) {
      EXPECT_TRUE(fs::exists(aside / "kept"));
    }
  }
}

}  // namespace
}  // namespace pellix::shell
