// The converter's state and admission, finding ffmpeg, the encoder routes and the command lines.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "convert_support.h"
#include "outside_video.h"
#include "pellix/host/convert/convert.h"
#include "pellix/net/media_kind.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::testing;
using namespace std::chrono_literals;

namespace {

using ConvertKind = ConvertError::Kind;

// A stored measurement in which only the count differs from test to test.
Measured measured_at_once(std::uint32_t n) {
  Measured m;
  m.by = "the processor";
  m.atOnce = n;
  m.speed = 2.0;
  m.settings = 2;
  return m;
}

// Lists a running conversion as the runner would, holding its slot through the guard.
ActiveGuard admit(Converter& c, std::string key) {
  // Takes the slot by hand, because the guard returned below only gives it back: when it is
  // destroyed, the count falls and the entry leaves the list.
  c.running->fetch_add(1);
  auto id = c.next_id.fetch_add(1);
  c.active->lock()->push_back(ActiveConversion{id, "dev", "film.mkv", std::move(key), 0, std::make_shared<StopSignal>()});
  return ActiveGuard(c, id);
}

// Turns the result of check_slot around so that it compares easily: nullopt means admitted,
// otherwise the kind of refusal. `same` is how many of the running conversions belong to the
// asking device.
std::optional<ConvertKind> convert_refusal(Converter& c, std::size_t same) {
  auto r = check_slot(c, same);
  if (r) return std::nullopt;
  return r.error().kind;
}

}  // namespace

TEST(ConverterLimit, ByHandElseMeasuredElseOne) {
  TempDir dir;
  Converter c(dir.path);
  // With neither a setting nor a measurement, one conversion is allowed.
  EXPECT_EQ(effective_limit(c), 1u);
  configure_converter(c, true, std::nullopt, measured_at_once(4));
  EXPECT_EQ(effective_limit(c), 4u);
  // A limit set by hand is capped at 12 and then wins over the measured 4.
  set_conversion_limit(c, 20);
  EXPECT_EQ(conversion_limit_setting(c), 12u);
  EXPECT_EQ(effective_limit(c), 12u);
  // 0 is a real setting that allows nothing, while nullopt below removes the setting and brings
  // the measured value back.
  set_conversion_limit(c, 0);
  EXPECT_EQ(effective_limit(c), 0u);
  set_conversion_limit(c, std::nullopt);
  EXPECT_EQ(effective_limit(c), 4u);
  // A stored value is taken as it stands.
  configure_converter(c, true, 20, std::nullopt);
  EXPECT_EQ(effective_limit(c), 20u);
}

TEST(ConverterAdmission, OffThenTooSlowThenBusy) {
  TempDir dir;
  Converter c(dir.path);
  EXPECT_EQ(convert_refusal(c, 0), std::nullopt);

  auto one = admit(c, "a");
  // The limit is still the default of 1. One is running and none of it is the device's own, so the
  // only slot is taken.
  EXPECT_EQ(convert_refusal(c, 0), ConvertKind::Busy);
  EXPECT_EQ(convert_refusal(c, 1), std::nullopt);  // the asking device's own does not count
  // 1 running minus 5 of the device's own must stop at 0; in unsigned arithmetic it would wrap to
  // a huge count and refuse with Busy.
  EXPECT_EQ(convert_refusal(c, 5), std::nullopt);  // more than are running: others count as 0

  set_conversion_limit(c, 0);
  // With limit 0 the answer is TooSlow even though no other device has a conversion running, so
  // this check does not depend on the count.
  EXPECT_EQ(convert_refusal(c, 1), ConvertKind::TooSlow);
  c.enabled.store(false);
  EXPECT_EQ(convert_refusal(c, 1), ConvertKind::Off);  // off comes first, also at limit 0 and with every slot taken

  c.enabled.store(true);
  set_conversion_limit(c, std::nullopt);
  configure_converter(c, true, std::nullopt, measured_at_once(0));
  EXPECT_EQ(convert_refusal(c, 1), ConvertKind::TooSlow);  // a measurement of 0 at once, no by-hand value

  set_conversion_limit(c, 2);
  // Two now run under a limit of 2. A device that owns one of them leaves 1 counted and gets in; a
  // device that owns none sees 2 and is refused.
  auto two = admit(c, "b");
  EXPECT_EQ(convert_refusal(c, 1), std::nullopt);
  EXPECT_EQ(convert_refusal(c, 0), ConvertKind::Busy);
}

TEST(ConverterAdmission, RefusalTextsAndRouteNames) {
  EXPECT_EQ((ConvertError{ConvertKind::NoWay, {}}.text()), "this host has no way to convert video");
  EXPECT_EQ((ConvertError{ConvertKind::Off, {}}.text()), "video conversion is switched off on this host");
  EXPECT_EQ((ConvertError{ConvertKind::TooSlow, {}}.text()),
            "this host's computer is too slow to convert video as it is watched");
  EXPECT_EQ((ConvertError{ConvertKind::Busy, {}}.text()), "this host is already converting as much as it can");
  EXPECT_EQ(ConvertError::failed("nothing came out in time").text(),
            "the video could not be converted: nothing came out in time");

  // The display name is what a measurement stores in `by`; the debug name goes into error texts
  // such as that of a failed sample run.
  struct Case {
    Route route;
    const char* display;
    const char* debug;
  };
  for (auto c : {Case{nvidia, "NVIDIA graphics", "Nvidia"}, Case{intel, "Intel graphics", "Intel"},
                 Case{hybrid(Vendor::Nvidia), "graphics, with NVIDIA encoding", "Hybrid(Nvidia)"},
                 Case{hybrid(Vendor::Intel), "graphics, with Intel encoding", "Hybrid(Intel)"},
                 Case{hybrid(Vendor::Amd), "graphics, with AMD encoding", "Hybrid(Amd)"},
                 Case{software, "the processor", "Software"}}) {
    EXPECT_EQ(encoder_display_name(c.route), c.display);
    EXPECT_EQ(route_debug_name(c.route), c.debug);
  }
  EXPECT_EQ(hybrid(Vendor::Amd), hybrid(Vendor::Amd));
  EXPECT_NE(hybrid(Vendor::Amd), hybrid(Vendor::Intel));
}

TEST(ConverterList, DeviceCountsStopsAndTheGuard) {
  TempDir dir;
  Converter c(dir.path);
  // Optionals, so that one guard can be destroyed in the middle of the test while the others keep
  // their slots.
  std::optional<ActiveGuard> guards[4];
  guards[0].emplace(admit(c, ""));
  guards[1].emplace(admit(c, "key-a"));
  guards[2].emplace(admit(c, "key-b"));
  guards[3].emplace(admit(c, "key-a"));
  // An empty key matches nothing, not even the first conversion, whose own key is empty. Otherwise
  // conversions without a key would all count as one device.
  EXPECT_EQ(count_device_conversions(c, ""), 0u);
  EXPECT_EQ(count_device_conversions(c, "key-a"), 2u);
  // Keys are compared exactly, with upper and lower case kept apart.
  EXPECT_EQ(count_device_conversions(c, "KEY-A"), 0u);
  EXPECT_TRUE(device_conversion_stops(c.active->copy(), "").empty());
  auto stops = device_conversion_stops(c.active->copy(), "key-a");
  ASSERT_EQ(stops.size(), 2u);
  // Each entry pairs an id with its stop signal. Ids count from 1 in order of admission, so the
  // two conversions of key-a are 2 and 4.
  EXPECT_EQ(stops[0].first, 2u);
  EXPECT_EQ(stops[1].first, 4u);

  ASSERT_EQ(guards[2]->id(), 3u);
  // Destroying the guard takes conversion 3 off the list and lowers the count from 4 to 3; the
  // order of the rest stays as it was.
  guards[2].reset();
  EXPECT_EQ(c.running->load(), 3u);
  std::vector<std::uint64_t> ids;
  for (const auto& a : active_conversions(c)) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 4}));
}

namespace {

// Whether a wait for the stop ends before `patience` is out; the wait is then cancelled.
asio::awaitable<bool> stop_arrives_within(StopSignal& stop, std::chrono::milliseconds patience) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  // The operator finishes with whichever ends first and cancels the other. Index 0 is the left
  // side, the stop signal.
  auto first = co_await (stop.wait() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace

TEST(ConverterList, AStopSignalKeepsOnePermit) {
  Runtime rt(2, 1);
  StopSignal stop;
  // A wait that ends ends at once: the long bound only stands for "never"; a wait that must not end
  // is given a moment.
  auto arrives = [&](std::chrono::milliseconds patience) { return run(rt, stranded(stop_arrives_within(stop, patience))); };
  // Two signals before any wait: the first wait below uses up the single permit, and the second
  // has to run out of time.
  stop.signal();
  stop.signal();
  EXPECT_TRUE(arrives(60s)) << "a signal while nobody waited was lost";
  EXPECT_FALSE(arrives(50ms)) << "two signals left more than one permit";
  // Follows a wait that timed out and was cancelled. Had that wait stayed registered, it could
  // swallow this signal and the next line would fail after its long bound.
  stop.signal();
  EXPECT_TRUE(arrives(60s)) << "the cancelled wait kept the next signal from the next wait";
  std::thread signaller([&] {
    // The delay gives the main thread time to be waiting already, so that the signal has to wake a
    // pending wait and not just leave a permit.
    std::this_thread::sleep_for(20ms);
    stop.signal();
  });
  EXPECT_TRUE(arrives(60s)) << "a signal from another thread did not end the pending wait";
  signaller.join();
  // `signalled` waits for the permit and leaves it.
  stop.signal();
  run(rt, stop.signalled());
  // The permit is still there after signalled, so the first take gets it and the second finds
  // none.
  EXPECT_TRUE(stop.take());
  EXPECT_FALSE(stop.take());
}

TEST(FindFfmpeg, NamedByTheVariableThenTheConverterFolderThenPath) {
  TempDir dir;
  auto converter_copy = dir.path / "data" / "converter" / "ffmpeg";
  auto on_path = dir.path / "bin2" / "ffmpeg";
  auto named = dir.path / "named-ffmpeg";
  // Empty files are enough, since the search looks only at whether a path exists and is not a
  // folder.
  write_file(converter_copy, "");
  write_file(on_path, "");
  write_file(named, "");
  fs::create_directories(dir.path / "bin1" / "ffmpeg");  // a folder of that name does not count
  // bin1 comes first and holds only the folder named ffmpeg, so the search has to go on to bin2.
  ScopedEnv path("PATH", (dir.path / "bin1").string() + ":" + (dir.path / "bin2").string());
  {
    ScopedEnv env("PELLIX_FFMPEG", named.string());
    EXPECT_EQ(find_ffmpeg(dir.path / "data"), named);
  }
  {
    // A variable that names a missing file is passed over and the search continues with the next
    // place.
    ScopedEnv env("PELLIX_FFMPEG", (dir.path / "missing").string());
    EXPECT_EQ(find_ffmpeg(dir.path / "data"), converter_copy);
  }
  ScopedEnv env("PELLIX_FFMPEG", std::nullopt);
  EXPECT_EQ(find_ffmpeg(dir.path / "data"), converter_copy);
  // "elsewhere" has no converter folder, so PATH decides. The search also looks beside the running
  // program and in its lib folder first, so this expects no ffmpeg in either place.
  EXPECT_EQ(find_ffmpeg(dir.path / "elsewhere"), on_path);
  // Laid over the earlier PATH setting. Locals are destroyed in reverse order, so the two undo
  // each other correctly.
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(find_ffmpeg(dir.path / "elsewhere"), std::nullopt);
}

TEST(Routes, CandidatesFollowTheWorkingEncoders) {
  struct Case {
    std::vector<Vendor> vendors;
    bool software;
    std::vector<Route> routes;
  };
  // The full list fixes the order, and the others show that nothing is added for an encoder that
  // does not work: AMD alone gives just its hybrid route, and an empty input gives no routes.
  const std::vector<Case> cases{
      {{Vendor::Nvidia, Vendor::Intel, Vendor::Amd},
       true,
       {nvidia, intel, hybrid(Vendor::Nvidia), hybrid(Vendor::Intel), hybrid(Vendor::Amd), software}},
      {{Vendor::Amd}, true, {hybrid(Vendor::Amd), software}},
      {{Vendor::Nvidia}, false, {nvidia, hybrid(Vendor::Nvidia)}},
      {{}, true, {software}},
      {{}, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(route_candidates(c.vendors, c.software), c.routes);
}

TEST(Routes, ProbesRunOneAfterAnotherWithTheTestEncode) {
  TempDir dir;
  // Only the NVIDIA encoder "works".
  FakeFfmpeg fake(dir.path, R"(case "$*" in *"-c:v h264_nvenc"*) exit 0;; esac; exit 1)");
  Runtime rt(1, 1);
  auto routes = run(rt, detect_routes(fake.program, 20s));
  // One working vendor encoder yields two routes, its own and the hybrid one. Software is missing
  // because the script also fails the libx264 probe.
  EXPECT_EQ(routes, (std::vector<Route>{nvidia, hybrid(Vendor::Nvidia)}));
  auto calls = fake.calls();
  // Stops the test if there are fewer calls, since the loop below indexes all four.
  ASSERT_EQ(calls.size(), 4u);
  const char* order[] = {"h264_nvenc", "h264_qsv", "h264_amf", "libx264"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i], (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                                  "testsrc2=size=1280x720:rate=24", "-t", "1", "-c:v", order[i], "-f",
                                                  "null", "-"}));
  }
}

TEST(Routes, AProbeThatHangsIsKilledAndDoesNotWork) {
  TempDir dir;
  // The shell writes its own process id, and exec then puts sleep in its place under the same id.
  // The process that is killed is therefore the one recorded in the file.
  FakeFfmpeg fake(dir.path, "echo $$ > '" + (dir.path / "pid").string() + "'; exec sleep 30");
  Runtime rt(1, 1);
  EXPECT_FALSE(run(rt, probe_encoder(fake.program, "libx264", 200ms)));
  auto pid = std::stoi(read_file(dir.path / "pid"));
  // Signal 0 delivers nothing and only tests whether the process exists. An ended child that
  // nobody has waited for would still be found, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // gone, not even a zombie
}

TEST(Routes, TheRealFfmpegConvertsOnTheProcessorOnly) {
  Runtime rt(1, 1);
  // Holds where none of the three hardware encoders works with this ffmpeg; the test depends on
  // the computer in that respect.
  EXPECT_EQ(run(rt, detect_routes(real_ffmpeg, 20s)), std::vector<Route>{software});
}

TEST(ConverterSetup, FilledOnceForEveryCallerWithTheHandedOverProgramFirst) {
  TempDir dir;
  // Only the libx264 probe succeeds, so the software route is the one to expect.
  FakeFfmpeg fake(dir.path / "lib", R"(case "$*" in *libx264*) exit 0;; esac; exit 1)");
  Converter c(dir.path / "data");
  set_ffmpeg_hint(c, fake.program);
  EXPECT_TRUE(ffmpeg_known(c));
  // The hint alone makes ffmpeg known, but nothing is probed until somebody asks for the setup.
  EXPECT_FALSE(c.setup());
  Runtime rt(2, 1);
  auto both = [](Converter& c) -> asio::awaitable<std::pair<ConverterSetup, ConverterSetup>> {
    using namespace asio::experimental::awaitable_operators;
    // Both run at the same time on one strand: while the first waits for its probe, the second
    // finds the fill claimed and queues for the result.
    auto [a, b] = co_await (converter_setup(c) && converter_setup(c));
    co_return std::pair{a, b};
  };
  auto [a, b] = run(rt, stranded(both(c)));
  EXPECT_EQ(a.ffmpeg, fake.program);
  EXPECT_EQ(a.routes, std::vector<Route>{software});
  EXPECT_EQ(b.routes, a.routes);
  // One detection is three hardware probes and one for libx264. Had each caller detected for
  // itself, there would be eight calls.
  EXPECT_EQ(fake.calls().size(), 4u);  // one detection
  auto later = run(rt, converter_setup(c));
  EXPECT_EQ(later.ffmpeg, fake.program);
  EXPECT_EQ(fake.calls().size(), 4u);
}

TEST(ConverterSetup, AHandedOverFolderLeavesTheSearchToFindFfmpeg) {
  TempDir dir;
  FakeFfmpeg fake(dir.path / "data" / "converter", "exit 1");
  Converter c(dir.path / "data");
  // A folder as the hint fails the file check in converter_setup, so the ordinary search runs and
  // reaches the converter folder.
  set_ffmpeg_hint(c, dir.path);
  // Removed for the test because the variable comes before the converter folder in the search.
  ScopedEnv env("PELLIX_FFMPEG", std::nullopt);
  Runtime rt(1, 1);
  auto setup = run(rt, converter_setup(c));
  EXPECT_EQ(setup.ffmpeg, fake.program);
  // An ffmpeg with no working encoder is still reported as found; only its list of routes is
  // empty.
  EXPECT_TRUE(setup.routes.empty());
}

TEST(CommandLines, TheSoftwareRouteWithSubtitles) {
  // The question mark in "0:a?" and "0:s?" makes a stream optional to ffmpeg, so a film without
  // sound or subtitles still converts. The video stream has no such mark and must be there. A
  // start of 0 adds no -ss.
  EXPECT_EQ(joined(ffmpeg_args(software, "/v/Film.MKV", 0, true)),
            "-hide_banner -loglevel error -nostdin -skip_loop_filter all -i /v/Film.MKV -map 0:v:0 -map 0:a? -map 0:s? "
            "-c:a copy -c:s copy -vf scale=1920:-2,format=yuv420p -c:v libx264 -preset ultrafast -b:v 8M -maxrate 10M "
            "-bufsize 16M -g 48 -copyts -avoid_negative_ts disabled -f matroska -live 1 pipe:1");
}

TEST(CommandLines, EachRouteHasItsInputAndVideoArguments) {
  struct Case {
    Route route;
    const char* front;
    const char* video;
  };
  // The first two routes keep the decoded frames on the graphics hardware and scale them there.
  // The hybrid ones give no output format for the decoder and use the plain scale filter, so the
  // scaling happens on the processor.
  const Case cases[] = {
      {nvidia, "-hwaccel cuda -hwaccel_output_format cuda", "-vf scale_cuda=1920:-2:format=nv12 -c:v h264_nvenc -preset p4"},
      {intel, "-hwaccel qsv -hwaccel_output_format qsv", "-vf vpp_qsv=w=1920:h=-1:format=nv12 -c:v h264_qsv -preset veryfast"},
      {hybrid(Vendor::Nvidia), "-hwaccel cuda", "-vf scale=1920:-2,format=nv12 -c:v h264_nvenc"},
      {hybrid(Vendor::Intel), "-hwaccel d3d11va", "-vf scale=1920:-2,format=nv12 -c:v h264_qsv"},
      {hybrid(Vendor::Amd), "-hwaccel d3d11va", "-vf scale=1920:-2,format=nv12 -c:v h264_amf"},
  };
  for (const auto& c : cases) {
    // Only the part before the input and the video arguments differ between routes. Streams, bit
    // rates, timestamps and output are the same for all of them.
    auto expected = std::string("-hide_banner -loglevel error -nostdin ") + c.front +
                    " -i /v/a.avi -map 0:v:0 -map 0:a? -c:a copy " + c.video +
                    " -b:v 8M -maxrate 10M -bufsize 16M -g 48 -copyts -avoid_negative_ts disabled -f matroska -live 1 pipe:1";
    EXPECT_EQ(joined(ffmpeg_args(c.route, "/v/a.avi", 0, false)), expected) << route_debug_name(c.route);
  }
}

TEST(CommandLines, StartAndSubtitleCodec) {
  // Gives the argument that follows a flag, or nullopt if the flag is missing or stands last, so
  // "no -ss" can be tested like any value.
  auto after = [](const std::vector<std::string>& args, const std::string& flag) -> std::optional<std::string> {
    auto at = std::find(args.begin(), args.end(), flag);
    if (at == args.end() || at + 1 == args.end()) return std::nullopt;
    return *(at + 1);
  };
  // The start is written in seconds with three decimals. Zero and NaN both mean starting at the
  // beginning and leave the flag out.
  EXPECT_EQ(after(ffmpeg_args(software, "/v/a.mkv", 12.5, false), "-ss"), "12.500");
  EXPECT_EQ(after(ffmpeg_args(software, "/v/a.mkv", 5, false), "-ss"), "5.000");
  EXPECT_EQ(after(ffmpeg_args(software, "/v/a.mkv", 0, false), "-ss"), std::nullopt);
  EXPECT_EQ(after(ffmpeg_args(software, "/v/a.mkv", std::numeric_limits<double>::quiet_NaN(), false), "-ss"),
            std::nullopt);
  // -ss comes before the input, so ffmpeg seeks in the file.
  auto seek = ffmpeg_args(software, "/v/a.mkv", 1, false);
  EXPECT_LT(std::find(seek.begin(), seek.end(), "-ss"), std::find(seek.begin(), seek.end(), "-i"));

  struct Case {
    const char* path;
    const char* codec;
  };
  // MP4 and QuickTime files carry their text subtitles in a form that Matroska cannot hold, so
  // they are converted to srt; others are copied. The extension is matched as a whole and without
  // regard to case: "Mov" counts, "mp4x" does not.
  for (auto c : {Case{"/v/a.mp4", "srt"}, Case{"/v/a.MP4", "srt"}, Case{"/v/a.m4v", "srt"}, Case{"/v/a.Mov", "srt"},
                 Case{"/v/a.mkv", "copy"}, Case{"/v/noext", "copy"}, Case{"/v/a.mp4x", "copy"},
                 Case{"/v/a.\xff", "copy"}}) {
    EXPECT_EQ(after(ffmpeg_args(software, c.path, 0, true), "-c:s"), c.codec) << c.path;
  }
  auto off = ffmpeg_args(software, "/v/a.mp4", 0, false);
  // With subtitles off, both the mapping and the codec have to go, even for an mp4.
  EXPECT_EQ(std::find(off.begin(), off.end(), "0:s?"), off.end());
  EXPECT_EQ(std::find(off.begin(), off.end(), "-c:s"), off.end());
  // The path holds a byte that is not valid UTF-8. It must reach ffmpeg unchanged, or the file
  // would not be found.
  EXPECT_EQ(after(ffmpeg_args(software, "/v/caf\xe9.mkv", 0, false), "-i"), "/v/caf\xe9.mkv");
}

TEST(CommandLines, DurationFromWhatFfmpegSays) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  // The first case adds up as 1 × 3600 + 2 × 60 + 3.5 = 3723.5. Fewer than three parts or a part
  // that is no number give nothing, as does a length of zero; a fourth part is ignored, and the
  // first Duration in the text wins.
  const Case cases[] = {
      {"  Duration: 01:02:03.50, start: 0.000000, bitrate: 4000 kb/s\n", 3723.5},
      {"Duration: N/A, bitrate: N/A", std::nullopt},
      {"Duration: 00:00:00.00, start: 0", std::nullopt},
      {"Duration: 10:20, start: 0", std::nullopt},
      {"Duration:  00:00:02.5  ", 2.5},
      {"Duration: 00:01:00.00:99, start: 0", 60.0},
      {"Duration: 00:00:05.00, start: 0\nDuration: 00:00:09.00, start: 0", 5.0},
      {"no duration here", std::nullopt},
      {"Duration: 00:x:05.00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_duration(c.text), c.seconds) << c.text;
}

TEST(CommandLines, MediaProbeReadsTheDurationOfARealVideo) {
  TempDir dir;
  auto video = dir.path / "clip.mkv";
  make_video(video, "160x120", 2.0);
  Converter c(dir.path);
  // Puts the setup in place directly, so probe_media finds its ffmpeg without any search or
  // encoder probes.
  c.finish_setup({real_ffmpeg, {software}});
  Runtime rt(1, 1);
  auto seconds = run(rt, probe_media(c, video));
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 2.0, 0.3);  // the audio may run a little longer
  write_file(dir.path / "not-a-video.mkv", "hello");
  EXPECT_EQ(run(rt, probe_media(c, dir.path / "not-a-video.mkv")), std::nullopt);
}

TEST(CommandLines, AVaultFileIsReadOnlyAsOneOfTheServedContainers) {
  auto args = media_input_only(ffmpeg_args(software, "/v/a.mkv", 5, true));
  auto input = std::find(args.begin(), args.end(), "-i");
  // Makes sure that the two steps back from "-i" stay inside the list.
  ASSERT_GE(input - args.begin(), 2);
  EXPECT_EQ(*(input - 2), "-format_whitelist");
  EXPECT_EQ(*(input - 1), pellix::net::media_demuxers());
  // Taking the added pair out again must give back the plain command, which shows that the pair is
  // the only difference.
  args.erase(input - 2, input);
  EXPECT_EQ(args, ffmpeg_args(software, "/v/a.mkv", 5, true)) << "nothing else changes";
}

TEST(CommandLines, MediaProbeReadsEveryContainerTheHostServesAndNoOther) {
  TempDir dir;
  Converter c(dir.path);
  c.finish_setup({real_ffmpeg, {software}});
  Runtime rt(1, 1);
  for (const auto& sample : container_samples()) {
    // Pictures have no duration to read.
    if (sample.picture) continue;
    SCOPED_TRACE(sample.file.filename().string());
    // A sample that could not be made should fail with its own message and not look like a
    // container that cannot be read.
    ASSERT_TRUE(fs::exists(sample.file)) << "the sample could not be made";
    auto seconds = run(rt, probe_media(c, sample.file));
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, 1.0, 0.3);
  }
  // A real video in a container no media extension names; and files that point to a video outside.
  auto nut = dir.path / "other.mkv";
  // The name ends in .mkv but the content is NUT, so a refusal here shows that the content decides
  // and not the extension.
  ASSERT_TRUE(pellix::testing::ffmpeg(fmt::format(
      "-f lavfi -i testsrc=size=176x144:rate=25:duration=1 -pix_fmt yuv420p -f nut {}", nut.string())));
  EXPECT_EQ(run(rt, probe_media(c, nut)), std::nullopt);
  // Each text refers to the outside video in a different way. A duration coming back would mean
  // that ffmpeg had followed the reference.
  for (const auto& pointer : pointers_to(OutsideVideo::shared())) {
    write_file(dir.path / "evil.mkv", pointer.text);
    EXPECT_EQ(run(rt, probe_media(c, dir.path / "evil.mkv")), std::nullopt) << pointer.kind;
  }
}

// A vault file reaches ffmpeg as a descriptor it inherits: every served container is still read, by
// its content alone with no name to go by, and what is read is the file opened, whatever is at its
// name by then.
TEST(CommandLines, AHandedFileIsReadWhateverIsAtItsNameNow) {
  TempDir dir;
  Converter c(dir.path);
  c.finish_setup({real_ffmpeg, {software}});
  Runtime rt(1, 1);
  // One sample of each demuxer, those that name-less guessing finds hardest among them.
  const std::set<std::string> one_each{"a.ts",  "a.mp4", "a.mkv", "a.avi", "a.asf", "a.flv", "a.mpeg", "a.vob",
                                       "a.ogv", "a.rmvb", "a.mp3", "a.wav", "a.aac", "a.flac", "a.wv", "a.aiff"};
  for (const auto& sample : container_samples()) {
    if (sample.picture || !one_each.contains(sample.file.filename().string())) continue;
    SCOPED_TRACE(sample.file.filename().string());
    // Opened with O_CLOEXEC, so a child does not inherit it by accident; the probe has to pass it
    // on deliberately.
    int fd = ::open(sample.file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Nothing was created at the path given here, so a duration can only come from the descriptor.
    auto seconds = run(rt, probe_media(c, dir.path / "elsewhere.mkv", fd));
    ::close(fd);
    ASSERT_TRUE(seconds);
    EXPECT_NEAR(*seconds, 1.0, 0.3);
  }
  auto video = dir.path / "clip.mkv";
  make_video(video, "160x120", 2.0);
  int fd = ::open(video.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  make_video(dir.path / "longer.mkv", "160x120", 5.0);
  // The rename puts the five-second video at the name, while fd still refers to the two-second
  // file opened before. The lengths are far enough apart for the tolerance of 0.3 to tell which
  // was read.
  fs::rename(dir.path / "longer.mkv", video);
  auto seconds = run(rt, probe_media(c, video, fd));
  ::close(fd);
  ASSERT_TRUE(seconds);
  EXPECT_NEAR(*seconds, 2.0, 0.3) << "the file opened, not the one now at its name";
}

TEST(CommandLines, AHandedFileIsNamedOnlyAsTheInputAndToldByItsPath) {
  auto args = input_from_handed(ffmpeg_args(software, "/v/a.mp4", 5, true));
  auto plain = ffmpeg_args(software, "/v/a.mp4", 5, true);
  auto input = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(input, args.end());
  // In the child the handed file is descriptor 3, and /proc/self lets ffmpeg open it like an
  // ordinary path.
  EXPECT_EQ(*(input + 1), "/proc/self/fd/3");
  *(input + 1) = "/v/a.mp4";
  // The new input name has no extension, so the subtitle codec must have been chosen from the real
  // path beforehand: srt, for an mp4.
  EXPECT_EQ(args, plain) << "nothing else changes, the subtitle codec of an mp4 included";

  EXPECT_EQ(told_with_path("/proc/self/fd/3: Invalid data found when processing input", "/v/a b.mkv"),
            "/v/a b.mkv: Invalid data found when processing input");
  // Every occurrence is replaced, and text without the descriptor's name comes back as it was.
  EXPECT_EQ(told_with_path("x /proc/self/fd/3 y /proc/self/fd/3", "/v"), "x /v y /v");
  EXPECT_EQ(told_with_path("nothing named", "/v"), "nothing named");

  TempDir dir;
  // ffmpeg started with an input and no output prints what it found to standard error and then
  // exits with a failure. The script does the same, so the probe must read the text in spite of
  // the exit code.
  FakeFfmpeg fake(dir.path, R"(echo "  Duration: 00:00:42.00, start: 0" >&2; exit 1)");
  Converter c(dir.path);
  c.finish_setup({fake.program, {}});
  Runtime rt(1, 1);
  // Any readable file will do, because the script never opens its input.
  int fd = ::open(fake.program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(run(rt, probe_media(c, "/v/a b.mkv", fd)), 42.0);
  ::close(fd);
  EXPECT_EQ(fake.calls().back(), (std::vector<std::string>{"-hide_banner", "-nostdin", "-format_whitelist",
                                                            pellix::net::media_demuxers(), "-i", "/proc/self/fd/3"}));
}

TEST(CommandLines, MediaProbeArgumentsAndItsLimit) {
  TempDir dir;
  FakeFfmpeg fake(dir.path, R"(echo "  Duration: 00:00:42.00, start: 0" >&2; exit 1)");
  Converter c(dir.path);
  c.finish_setup({fake.program, {}});
  Runtime rt(1, 1);
  // The space stays inside one argument, since no shell splits the command line.
  EXPECT_EQ(run(rt, probe_media(c, "/v/a b.mkv")), 42.0);
  EXPECT_EQ(fake.calls().back(), (std::vector<std::string>{"-hide_banner", "-nostdin", "-format_whitelist",
                                                            pellix::net::media_demuxers(), "-i", "/v/a b.mkv"}));

  FakeFfmpeg slow(dir.path / "slow", "exec sleep 30");
  Converter s(dir.path);
  s.finish_setup({slow.program, {}});
  // Far shorter than the 30 seconds of sleep, so the nullopt below comes from the limit.
  s.timings.media_probe = 200ms;
  EXPECT_EQ(run(rt, probe_media(s, "/v/a.mkv")), std::nullopt);

  Converter none(dir.path);
  // The setup is filled but holds no ffmpeg, so the probe has nothing to run and gives no
  // duration.
  none.finish_setup({});
  EXPECT_EQ(run(rt, probe_media(none, "/v/a.mkv")), std::nullopt);
}
