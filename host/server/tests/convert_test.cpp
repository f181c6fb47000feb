// The Convert kind end to end: a paired device over real TLS asks whether a video can be converted
// and receives it converted as frames, from the machine's ffmpeg or a stand-in script; and what the
// converter detection tells as sharing starts.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "convert_support.h"
#include "pellix/host/core/log.h"
#include "pellix/host/server/replies.h"
#include "pellix/json/json.h"
#include "server_support.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::testing;
using namespace std::chrono_literals;

namespace {

// What the real search finds on this machine, searched once.
const ConverterSetup& found_here() {
  // The search runs inside the initialiser of a static local, so the first call pays for it and
  // later calls return the same setup. The Runtime and Converter end with the lambda; the returned
  // setup is what lives on.
  static const ConverterSetup setup = [] {
    Runtime rt(1, 1);
    Converter c("/nonexistent/pellix-data");
    return run(rt, converter_setup(c));
  }();
  return setup;
}

// One video of `seconds` in the vault at "Films/clip.mkv", made once per length.
const fs::path& clip(double seconds) {
  // The folder is static like the map, so a clip made for one test is still there for the next one
  // that wants the same length.
  static TempDir dir;
  static std::map<double, fs::path> made;
  // A length not seen before gets an empty path here, and that emptiness is what tells that its
  // video has still to be made. The returned reference stays good while other lengths are added,
  // since a std::map does not move its entries.
  auto& path = made[seconds];
  if (path.empty()) {
    path = dir.path / fmt::format("clip-{}.mkv", seconds);
    make_video(path, "320x240", seconds);
  }
  return path;
}

// A host serving a vault with devices paired without a PIN; its converter starts with `setup`.
struct ConvertHost {
  // The order of these members matters. `vault` is made beneath `media`, and the constructor's
  // config() reads `vault` before `s` exists. Destruction runs the other way, so the host is gone
  // before its folder is removed.
  TempDir media;
  fs::path vault = make_vault(media.path / "Vault");
  SharingHost s;

  explicit ConvertHost(ConverterSetup setup, bool serve = true) : s(config(serve), {}, std::move(setup)) {}

  static fs::path make_vault(const fs::path& p) {
    // The folders come first because canonical() fails on a path that does not exist. "Films" must
    // also be there before put_clip() copies into it.
    fs::create_directories(p / "Films");
    return fs::canonical(p);
  }
  HostConfig config(bool serve) const {
    auto c = config_without_pin();
    // Without `serve` the folder is still made and put_clip() still works; the host is just not
    // told of it. That is how the case with no served vault differs from the others.
    if (serve) c.vault_path = vault;
    return c;
  }
  void put_clip(double seconds, std::string_view rel = "Films/clip.mkv") {
    fs::copy_file(clip(seconds), vault / rel, fs::copy_options::overwrite_existing);
  }
  // Each call opens a connection of its own and pairs it under `name`. The pointer lets a test
  // drop the connection midway with reset().
  std::unique_ptr<DeviceClient> device(std::string_view name) {
    auto d = std::make_unique<DeviceClient>(s.port);
    s.pair(*d, name);
    return d;
  }
  Converter& converter() { return s.state().converter; }
};

// `path` goes in as it is, without JSON escaping, so it must hold no quotes or backslashes.
// `extra` brings its own leading comma: with path "a.mkv", check false and extra ,"start":1.5 the
// result is {"path":"a.mkv","check":false,"start":1.5}.
std::string body(std::string_view path, bool check, std::string_view extra = "") {
  return fmt::format(R"({{"path":"{}","check":{}{}}})", path, check ? "true" : "false", extra);
}

// The output frames of a stream, and the frame that ended it (an empty one or an error frame).
struct DeviceStreamed {
  std::string bytes;
  std::size_t frames = 0;
  // The size of the largest single frame, to be held against conversion_block_size. The frame that
  // ends the stream counts in none of these three figures.
  std::size_t largest = 0;
  Reply last;
};

// Call this after the answer to the Convert request has been received. That answer is an ok frame
// with a body too, and would otherwise be counted as the first block of video.
DeviceStreamed read_stream(DeviceClient& d) {
  DeviceStreamed out;
  for (;;) {
    auto r = d.receive();
    // The error check is needed beside the empty one: an error frame carries a body of its own,
    // which must not be taken for video.
    if (!r.ok() || r.body.empty()) {
      out.last = std::move(r);
      return out;
    }
    out.bytes += r.body;
    out.largest = std::max(out.largest, r.body.size());
    ++out.frames;
  }
}

std::size_t lines_starting(std::string_view level, std::string_view prefix) {
  std::size_t n = 0;
  // The comparison yields 0 or 1, which is added to the count. A prefix is enough for messages
  // that end in a reason which differs from run to run.
  for (const auto& l : log_lines()) n += l.level == level && l.text.starts_with(prefix);
  return n;
}

}  // namespace

// ---- What sharing's start tells of the converter ----

TEST(ConverterDetection, TellsWhatWasFoundAndMeasuresOnlyWhenItShould) {
  TempDir scripts;
  FakeFfmpeg fake(scripts.path, "exit 1");
  // The last value is the one the cases vary: a measurement stored with 2 is still good, while one
  // stored with 1 is out of date and is made again.
  auto measured = [](std::uint32_t settings) { return Measured{"the processor", 2, 3.0, 1'700'000'000, settings}; };
  struct Case {
    std::string name;
    ConverterSetup setup;
    bool handed_over;  // the program gave the converter a location
    std::optional<Measured> stored;
    std::string line;
    bool measures;
  };
  // A measurement is expected when three things hold together: the program handed over a location,
  // there is a route, and no measurement with the present settings is stored. Each case that
  // expects none breaks one or more of these. Where there are two routes, the line names the
  // first, so {nvidia, software} tells of NVIDIA graphics.
  std::vector<Case> cases{
      {"no ffmpeg", {}, false, std::nullopt, "no ffmpeg here, so video is not converted", false},
      {"no ffmpeg, handed over", {}, true, std::nullopt, "no ffmpeg here, so video is not converted", false},
      {"no route", {fake.program, {}}, true, std::nullopt, "ffmpeg is here but nothing can convert with it", false},
      {"found on the path", {fake.program, {nvidia, software}}, false, std::nullopt,
       "video can be converted on NVIDIA graphics", false},
      {"measured now", {fake.program, {software}}, true, measured(2), "video can be converted on the processor", false},
      {"never measured", {fake.program, {software}}, true, std::nullopt, "video can be converted on the processor", true},
      {"measured the old way", {fake.program, {software}}, true, measured(1), "video can be converted on the processor",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fake.log);
    Host h;
    auto config = fresh_config();
    config.convert_measured = c.stored;
    h.start(config);
    // Cleared after the host has started and before sharing does, so the single line expected
    // below comes from this case.
    clear_log();
    // The location and the setup are both in place before the server runs, because what it tells
    // and whether it measures depend on them.
    if (c.handed_over) set_ffmpeg_hint(h.state->converter, fake.program);
    h.state->converter.finish_setup(c.setup);
    // Port 0 lets the system choose a free port.
    auto bound = bind_server(h.state, 0, asio::ip::make_address("127.0.0.1"));
    ASSERT_TRUE(bound.has_value());
    SharingOptions options;
    options.discovery = std::nullopt;
    // The lambda captures nothing and takes its arguments by value. The lambda object is gone once
    // this statement ends, while the coroutine runs on; its parameters live in the coroutine's own
    // frame, whereas captures would be left dangling.
    spawn(h.runtime->executor(), [](BoundServer server, SharingOptions o) -> asio::awaitable<void> {
      co_await run_server(std::move(server), std::move(o));
    }(std::move(*bound), std::move(options)));

    EXPECT_TRUE(eventually([&] { return count_lines("info", c.line) == 1; }));
    if (c.measures) {
      // The stand-in cannot make the sample, so the measurement that started fails at once.
      EXPECT_TRUE(eventually([] { return lines_starting("warning", "could not measure video conversion: ") == 1; }));
      EXPECT_FALSE(fake.calls().empty());
    } else {
      // That something does not happen cannot be waited for, so a measurement started by mistake
      // is given a moment to show itself before the log and the calls are looked at.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(lines_starting("warning", "could not measure video conversion: "), 0u);
      EXPECT_TRUE(fake.calls().empty());
    }
  }
}

// ---- With the machine's ffmpeg ----

TEST(ConvertKind, ConvertsToTheEndAsMatroskaAtTheOutputWidth) {
  ASSERT_FALSE(found_here().routes.empty()) << "this machine's ffmpeg converts on no route";
  ConvertHost h(found_here());
  h.put_clip(1);
  auto phone = h.device("Phone");
  // The first route found is the one the host is expected to convert with, so both answers below
  // must carry its name.
  auto by = encoder_display_name(found_here().routes.front());

  auto checked = phone->call(Opcode::Convert, body("Films/clip.mkv", true));
  ASSERT_TRUE(checked.ok()) << checked.message();
  auto reply = pellix::json::read<ConvertReply>(checked.body);
  ASSERT_TRUE(reply.has_value()) << checked.body;
  EXPECT_EQ(reply->by, by);
  ASSERT_TRUE(reply->duration.has_value()) << checked.body;
  EXPECT_NEAR(*reply->duration, 1.0, 0.25);  // the sound may run a little longer

  auto started = phone->call(Opcode::Convert, body("Films/clip.mkv", false));
  ASSERT_TRUE(started.ok()) << started.message();
  // The whole body is compared: the answer that starts a stream names the route and, unlike a
  // check's, gives no duration.
  EXPECT_EQ(started.body, fmt::format(R"({{"by":"{}"}})", by));
  auto stream = read_stream(*phone);
  EXPECT_TRUE(stream.last.ok()) << stream.last.message();
  EXPECT_TRUE(stream.last.body.empty());
  EXPECT_GE(stream.frames, 1u);
  EXPECT_LE(stream.largest, conversion_block_size);

  TempDir out;
  write_file(out.path / "received.mkv", stream.bytes);
  // The clip is 320 wide, so a width of 1920 shows that the video was really converted and not
  // passed through. "matroska,webm" is ffprobe's one name for that family of formats.
  EXPECT_EQ(probe_format_and_width(out.path / "received.mkv"), "matroska,webm,1920");
  EXPECT_TRUE(phone->call(Opcode::Ping).ok());
  // Polled, because the device can have the end frame before the host has taken the conversion off
  // its list.
  EXPECT_TRUE(eventually([&] { return active_conversions(h.converter()).empty(); }));
  EXPECT_EQ(lines_starting("warning", "a conversion stopped part-way"), 0u);
}

TEST(ConvertKind, AByteFromTheDeviceStopsTheStreamAndTheNextRequestIsServed) {
  ASSERT_FALSE(found_here().routes.empty());
  ConvertHost h(found_here());
  // A minute of video makes it likely that the conversion is still running when the stop byte
  // arrives.
  h.put_clip(60);
  auto phone = h.device("Phone");
  // All three are sent before anything is read. The host must take exactly the one byte as the
  // stop: if "x" stayed in the stream, the next request would be read one byte out of step.
  phone->send(Opcode::Convert, body("Films/clip.mkv", false));
  phone->send_raw("x");
  phone->send(Opcode::Convert, body("Films/clip.mkv", true));

  auto started = phone->receive();
  ASSERT_TRUE(started.ok()) << started.message();
  // Blocks already on their way may come before the answer to the next request; no end frame does.
  for (;;) {
    auto r = phone->receive();
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_FALSE(r.body.empty()) << "the stream ended as if the video had";
    // The answer to the check is told from video by how its JSON begins. The stream's own answer
    // begins the same way but was received above, and it has no duration, which the next line asks
    // for.
    if (r.body.starts_with(R"({"by":)")) {
      EXPECT_NE(r.body.find(R"("duration":60)"), std::string::npos) << r.body;
      break;
    }
  }
  EXPECT_TRUE(eventually([&] { return active_conversions(h.converter()).empty(); }));
  EXPECT_TRUE(phone->call(Opcode::Ping).ok());
}

TEST(ConvertKind, ADeviceThatGoesAwayStopsFfmpegWithoutAnError) {
  ASSERT_FALSE(found_here().routes.empty());
  ConvertHost h(found_here());
  h.put_clip(60);
  auto phone = h.device("Phone");
  ASSERT_TRUE(phone->call(Opcode::Convert, body("Films/clip.mkv", false)).ok());
  // With a block in hand the conversion is surely under way, so the list can be checked at once,
  // without polling.
  auto first = phone->receive();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.body.empty());
  ASSERT_EQ(active_conversions(h.converter()).size(), 1u);
  EXPECT_EQ(active_conversions(h.converter())[0].device, "Phone");
  EXPECT_EQ(active_conversions(h.converter())[0].file, "Films/clip.mkv");
  // This closes the connection in mid-stream with frames still unread. The host must end the
  // conversion and log no warning, as a device leaving is no failure of the conversion.
  phone.reset();
  EXPECT_TRUE(eventually([&] { return active_conversions(h.converter()).empty(); }));
  EXPECT_EQ(lines_starting("warning", "a conversion stopped part-way"), 0u);
}

TEST(ConvertKind, AtTheLimitAnotherDeviceIsRefusedUntilAPlaceIsFree) {
  ASSERT_FALSE(found_here().routes.empty());
  ConvertHost h(found_here());
  h.put_clip(60);
  set_conversion_limit(h.converter(), 1);
  auto phone = h.device("Phone");
  auto tablet = h.device("Tablet");
  // The phone takes the one place, and a received block shows that it holds it.
  ASSERT_TRUE(phone->call(Opcode::Convert, body("Films/clip.mkv", false)).ok());
  ASSERT_TRUE(phone->receive().ok());

  // A check is refused at the limit just as a stream is, so a device learns that the host is full
  // before it tries to play.
  for (bool check : {true, false}) {
    auto refused = tablet->call(Opcode::Convert, body("Films/clip.mkv", check));
    EXPECT_EQ(refused.code(), "unavailable") << check;
    EXPECT_EQ(refused.message(), "this host is already converting as much as it can") << check;
  }
  phone->send_raw("x");
  EXPECT_TRUE(eventually([&] { return active_conversions(h.converter()).empty(); }));
  EXPECT_TRUE(tablet->call(Opcode::Convert, body("Films/clip.mkv", true)).ok());
}

TEST(ConvertKind, RefusalsBeforeAnyFrame) {
  struct Case {
    std::string name;
    std::function<void(ConvertHost&)> prepare;
    std::string path;
    std::string code;
    // An empty message leaves the text unchecked and compares the code alone.
    std::string message;  // none: any
    bool serve = true;
    bool has_ffmpeg = true;
  };
  // The values after the message are `serve` and then `has_ffmpeg`: "no ffmpeg" gives true, false
  // and "no served vault" gives just false. For "outside the vault" a clip really is put beside
  // the vault, so "denied" is told of a file that exists and not of a missing one.
  std::vector<Case> cases{
      {"switched off", [](ConvertHost& h) { h.converter().enabled = false; }, "Films/clip.mkv", "unavailable",
       "video conversion is switched off on this host"},
      {"limit 0", [](ConvertHost& h) { set_conversion_limit(h.converter(), 0); }, "Films/clip.mkv", "unavailable",
       "this host's computer is too slow to convert video as it is watched"},
      {"no ffmpeg", [](ConvertHost&) {}, "Films/clip.mkv", "unavailable", "this host has no way to convert video", true,
       false},
      {"no served vault", [](ConvertHost&) {}, "Films/clip.mkv", "unavailable", "no drive is being served", false},
      {"outside the vault", [](ConvertHost& h) { fs::copy_file(clip(1), h.media.path / "clip.mkv"); }, "../clip.mkv",
       "denied", ""},
      {"missing file", [](ConvertHost&) {}, "Films/none.mkv", "not_found", ""},
  };
  for (const auto& c : cases) {
    for (bool check : {true, false}) {
      SCOPED_TRACE(c.name + (check ? " (check)" : " (stream)"));
      ConvertHost h(c.has_ffmpeg ? ConverterSetup{real_ffmpeg, {software}} : ConverterSetup{}, c.serve);
      h.put_clip(1);
      c.prepare(h);
      auto phone = h.device("Phone");
      auto refused = phone->call(Opcode::Convert, body(c.path, check));
      EXPECT_EQ(refused.code(), c.code) << refused.body;
      if (!c.message.empty()) {
        EXPECT_EQ(refused.message(), c.message);
      }
      // The same connection answers a Ping, so the refusal was a single frame with nothing left
      // behind it.
      EXPECT_TRUE(phone->call(Opcode::Ping).ok());
      EXPECT_TRUE(active_conversions(h.converter()).empty());
    }
  }
  ConvertHost h(ConverterSetup{real_ffmpeg, {software}});
  auto phone = h.device("Phone");
  // The request has no path. Just the start of the message is compared, as the parser's own words
  // follow it.
  auto unread = phone->call(Opcode::Convert, R"({"check":true})");
  EXPECT_EQ(unread.code(), "bad_request");
  EXPECT_TRUE(unread.message().starts_with("request did not parse: ")) << unread.message();
}

// A FIFO, a socket and a device in the vault reach no ffmpeg: each is refused at once as a Read
// refuses it, in both forms, and holds no place, so another device converts meanwhile. (Before, a
// FIFO held the host's only place until ffmpeg gave up on it.)
TEST(ConvertKind, AFifoASocketOrADeviceIsRefusedAtOnceAndHoldsNoPlace) {
  ConvertHost h(ConverterSetup{real_ffmpeg, {software}});
  h.put_clip(1);
  // With one place, a refused file that kept it would show at once: the tablet's check below would
  // be refused too, since checks count against the limit.
  set_conversion_limit(h.converter(), 1);
  std::vector<std::string> specials{"Films/pipe.mkv", "Films/socket.mkv"};
  // Nothing ever writes to this pipe, so a plain open of it for reading would wait without end.
  ASSERT_EQ(::mkfifo((h.vault / specials[0]).c_str(), 0644), 0);
  int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto socket_path = (h.vault / specials[1]).string();
  // sun_path is a small fixed array. A path strictly shorter than it fits and leaves a zero after
  // it, because `address` starts out zeroed.
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Device 1, 5 is Linux's endless source of zero bytes. Where the node cannot be made, the case
  // is left out of the list and the test goes on with the other two.
  const bool device = ::mknod((h.vault / "Films/zero.mkv").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  if (device) specials.push_back("Films/zero.mkv");
  auto phone = h.device("Phone");
  auto tablet = h.device("Tablet");
  for (const auto& path : specials) {
    for (bool check : {true, false}) {
      SCOPED_TRACE(path + (check ? " (check)" : " (stream)"));
      const auto started = std::chrono::steady_clock::now();
      expect_error(phone->call(Opcode::Convert, body(path, check)), "denied", path + ": permission denied");
      // The bound is wide enough for a slow machine, yet catches a request that waits on the file.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
      EXPECT_TRUE(active_conversions(h.converter()).empty());
      EXPECT_TRUE(tablet->call(Opcode::Convert, body("Films/clip.mkv", true)).ok());
    }
  }
  ::close(socket);
  // The skip stands last, so the checks on the pipe and the socket have already run and any
  // failure among them still counts.
  if (!device) GTEST_SKIP() << "no device node can be made here (mknod needs root); the FIFO and the socket were tested";
}

// The real ffmpeg reads the file as the host hands it over and seeks in it: a stream asked to start
// part-way in runs to its end.
TEST(ConvertKind, AStreamThatStartsPartWayInRunsToItsEnd) {
  ConvertHost h(ConverterSetup{real_ffmpeg, {software}});
  h.put_clip(3);
  auto phone = h.device("Phone");
  ASSERT_TRUE(phone->call(Opcode::Convert, body("Films/clip.mkv", false, R"(,"start":1.5)")).ok());
  auto stream = read_stream(*phone);
  EXPECT_TRUE(stream.last.ok()) << stream.last.message();
  EXPECT_TRUE(stream.last.body.empty());
  EXPECT_GE(stream.frames, 1u);
  TempDir out;
  write_file(out.path / "received.mkv", stream.bytes);
  EXPECT_EQ(probe_format_and_width(out.path / "received.mkv"), "matroska,webm,1920");
}

// An MP4's subtitles in a file named .mkv: the Matroska muxer writes its header, then refuses them.
// That attempt is no working one; the one without subtitles gives the device the video.
TEST(ConvertKind, SubtitlesMatroskaCannotHoldAreLeftOutAndTheVideoComes) {
  ConvertHost h(ConverterSetup{real_ffmpeg, {software}});
  TempDir made;
  // The subtitle file is kept outside the vault; it is just an input for making the video.
  write_file(made.path / "subs.srt", "1\n00:00:00,000 --> 00:00:00,800\nhello\n");
  const auto video = h.vault / "Films" / "subtitled.mkv";
  ASSERT_TRUE(pellix::testing::ffmpeg(fmt::format(
      "-f lavfi -i testsrc=size=320x240:rate=10 -i '{}' -map 0:v -map 1:s -t 1 -c:v libx264 -preset ultrafast "
      "-c:s mov_text -f mp4 '{}'",
      (made.path / "subs.srt").string(), video.string())));
  auto phone = h.device("Phone");
  auto started = phone->call(Opcode::Convert, body("Films/subtitled.mkv", false));
  ASSERT_TRUE(started.ok()) << started.message();
  auto stream = read_stream(*phone);
  EXPECT_TRUE(stream.last.ok()) << stream.last.message();
  EXPECT_TRUE(stream.last.body.empty());
  TempDir out;
  write_file(out.path / "received.mkv", stream.bytes);
  EXPECT_EQ(probe_format_and_width(out.path / "received.mkv"), "matroska,webm,1920");
  // Played through to its end without an error.
  EXPECT_TRUE(pellix::testing::ffmpeg(fmt::format("-xerror -i '{}' -f null -", (out.path / "received.mkv").string())));

  // Past the end there is nothing to convert (and no sound, which ffmpeg would copy on): it writes the
  // header alone and ends well, and that is the stream.
  ASSERT_TRUE(phone->call(Opcode::Convert, body("Films/subtitled.mkv", false, R"(,"start":30)")).ok());
  auto past_end = read_stream(*phone);
  EXPECT_TRUE(past_end.last.ok()) << past_end.last.message();
  EXPECT_TRUE(past_end.last.body.empty());
  // These four bytes are the EBML mark that opens a Matroska file, so the device gets a valid
  // header even when no picture follows.
  EXPECT_TRUE(past_end.bytes.starts_with("\x1A\x45\xDF\xA3"));
}

TEST(ConvertKind, ACheckOfAFileWithoutALengthAnswersTheRouteAlone) {
  ConvertHost h(ConverterSetup{real_ffmpeg, {software}});
  write_file(h.vault / "Films" / "notes.mkv", "not a video at all");
  auto phone = h.device("Phone");
  auto checked = phone->call(Opcode::Convert, body("Films/notes.mkv", true));
  ASSERT_TRUE(checked.ok()) << checked.message();
  // Compared whole, so the duration must be left out altogether and not sent as null or 0. The
  // check succeeds although the same file cannot be streamed.
  EXPECT_EQ(checked.body, R"({"by":"the processor"})");
  // And its stream fails as ffmpeg tells it, naming the file by its path as ever.
  expect_error(phone->call(Opcode::Convert, body("Films/notes.mkv", false)), "bad_request",
               fmt::format("the video could not be converted: {}: Invalid data found when processing input",
                           (h.vault / "Films" / "notes.mkv").string()));
}

// ---- With a stand-in ffmpeg ----

TEST(ConvertKind, AFailurePartWayIsOneIoFrameAndTheConnectionGoesOn) {
  TempDir scripts;
  FakeFfmpeg fake(scripts.path, "printf 'some bytes'; echo 'Broken thing happened' >&2; exit 1");
  ConvertHost h(ConverterSetup{fake.program, {software}});
  h.put_clip(1);
  auto phone = h.device("Phone");
  auto started = phone->call(Opcode::Convert, body("Films/clip.mkv", false));
  ASSERT_TRUE(started.ok()) << started.message();
  EXPECT_EQ(started.body, R"({"by":"the processor"})");
  auto stream = read_stream(*phone);
  // What was converted before the failure still reaches the device, ahead of the error frame.
  EXPECT_EQ(stream.bytes, "some bytes");
  EXPECT_EQ(stream.last.code(), "io");
  EXPECT_EQ(stream.last.message(), "the conversion stopped part-way: Broken thing happened");
  EXPECT_EQ(count_lines("warning", "a conversion stopped part-way: Broken thing happened"), 1u);
  EXPECT_TRUE(phone->call(Opcode::Ping).ok());
  EXPECT_TRUE(eventually([&] { return active_conversions(h.converter()).empty(); }));
}

TEST(ConvertKind, StartsWhereTheDeviceAsksAndEndsWithOneEmptyFrame) {
  struct Case {
    std::string extra;
    std::optional<std::string> seek;  // the -ss value; none: from the beginning
  };
  // A start of 0 or below means the beginning, and then -ss is left out altogether. A start of
  // 12.5 is passed on with three decimals, as "12.500".
  const std::vector<Case> cases{{"", std::nullopt}, {R"(,"start":-5)", std::nullopt}, {R"(,"start":0)", std::nullopt},
                                {R"(,"start":12.5)", "12.500"}};
  TempDir scripts;
  FakeFfmpeg fake(scripts.path, "printf 'x'");
  ConvertHost h(ConverterSetup{fake.program, {software}});
  h.put_clip(1);
  auto phone = h.device("Phone");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Cleared for each case, so that exactly one call is found below and its arguments belong to
    // this request.
    fs::remove(fake.log);
    ASSERT_TRUE(phone->call(Opcode::Convert, body("Films/clip.mkv", false, c.extra)).ok());
    auto stream = read_stream(*phone);
    EXPECT_EQ(stream.bytes, "x");
    EXPECT_TRUE(stream.last.ok());
    EXPECT_TRUE(stream.last.body.empty());
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    auto ss = std::find(calls[0].begin(), calls[0].end(), "-ss");
    if (c.seek) {
      // This must stop the test when -ss is missing, because the next line reads the argument
      // after it.
      ASSERT_NE(ss, calls[0].end()) << joined(calls[0]);
      EXPECT_EQ(*(ss + 1), *c.seek);
    } else {
      EXPECT_EQ(ss, calls[0].end()) << joined(calls[0]);
    }
    EXPECT_TRUE(phone->call(Opcode::Ping).ok());
  }
}

TEST(ConvertKind, TheRequestSentRightAfterTheEndFrameArrivesWhole) {
  TempDir scripts;
  FakeFfmpeg fake(scripts.path, "printf 'x'");
  ConvertHost h(ConverterSetup{fake.program, {software}});
  h.put_clip(1);
  auto phone = h.device("Phone");
  // The host's read for a stop must not take the first byte of what comes after the end.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Whether the host is still reading for a stop when the Ping arrives is a matter of timing, so
    // one round could pass by luck; twenty on one connection make a lost byte likely to show. A
    // Ping without its first byte would not be read as a Ping.
    ASSERT_TRUE(phone->call(Opcode::Convert, body("Films/clip.mkv", false)).ok());
    auto stream = read_stream(*phone);
    ASSERT_TRUE(stream.last.ok());
    ASSERT_TRUE(stream.last.body.empty());
    ASSERT_TRUE(phone->call(Opcode::Ping).ok());
  }
}
