// The conversion measurement, with a stand-in ffmpeg and a clock the test sets per batch.

#include <gtest/gtest.h>

#include <fstream>

#include "convert_support.h"
#include "pellix/host/convert/convert.h"
#include "pellix/host/core/config.h"
#include "pellix/host/core/settings.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::testing;
using namespace std::chrono_literals;

namespace {

// Writes the file named by the last argument for a sample encode, unless the encoder is one that
// should fail; converts (does nothing) for every timed run, unless `convert_fails` says otherwise.
std::string script(const std::string& failing_encoders = "", const std::string& convert_fails = "false") {
  std::string s = "last=\"\"; for a in \"$@\"; do last=\"$a\"; done\n";
  // Only the making of the sample uses lavfi as its input, which is how the script tells it from a
  // timed run.
  s += "case \"$*\" in *lavfi*)\n";
  // Stands before the printf, so a failing encoder leaves no file behind.
  if (!failing_encoders.empty()) s += "  case \"$*\" in " + failing_encoders + ") exit 1;; esac\n";
  s += "  printf 'sample' > \"$last\"; exit 0;;\nesac\n";
  s += "if " + convert_fails + "; then exit 1; fi\nexit 0\n";
  return s;
}

struct Measuring {
  // Declared before the converter, whose directory lies inside it: members are made in this order
  // and destroyed in the reverse one.
  TempDir dir;
  std::unique_ptr<FakeFfmpeg> fake;
  Converter c{dir.path / "data"};
  Runtime rt{2, 1};
  std::unique_ptr<BatchClock> clock;

  explicit Measuring(const std::string& body, std::vector<Route> routes = {software}) {
    fake = std::make_unique<FakeFfmpeg>(dir.path / "bin", body);
    c.finish_setup({fake->program, std::move(routes)});
    c.unix_now = [] { return std::int64_t{1'700'000'123}; };
  }
  // Readings of the clock, one step each: a run that succeeds reads it twice, one that fails once.
  void steps(std::vector<std::chrono::nanoseconds> s) {
    // The clock is kept in the member because the converter goes on using the function taken from
    // it.
    clock = std::make_unique<BatchClock>(std::move(s));
    c.monotonic_now = clock->function();
  }
  std::expected<Measured, std::string> measure() {
    // The converter is passed as a parameter and not captured: a coroutine made from a lambda does
    // not keep the lambda's captures alive.
    auto task = [](Converter& c) -> asio::awaitable<std::optional<std::expected<Measured, std::string>>> {
      co_return co_await pellix::host::measure(c);
    };
    return *run(rt, task(c));
  }
  std::size_t conversions() const {
    std::size_t n = 0;
    // Counts processes and not batches: a batch of 3 adds 3, and the run that chooses a route adds
    // 1.
    for (const auto& call : fake->calls()) n += std::find(call.begin(), call.end(), "-stream_loop") != call.end();
    return n;
  }
  std::vector<std::string> sample_encoders() const {
    std::vector<std::string> out;
    for (const auto& call : fake->calls()) {
      if (std::find(call.begin(), call.end(), "lavfi") == call.end()) continue;
      auto at = std::find(call.begin(), call.end(), "-c:v");
      // Takes the argument after "-c:v", which has to be there; the calls that make the sample
      // always name their encoder.
      out.push_back(*(at + 1));
    }
    return out;
  }
  fs::path sample() const { return dir.path / "data" / "converter" / "sample-4k-hevc10.mkv"; }
  // The encoder is given this name, and the finished content is then found under sample(). It must
  // be gone after a success and after a failure alike.
  fs::path part() const { return dir.path / "data" / "converter" / "sample-4k-hevc10.part.mkv"; }
};

// A run that succeeds in `elapsed`, after a second between runs.
std::vector<std::chrono::nanoseconds> ok(std::chrono::nanoseconds elapsed) { return {1s, elapsed}; }
std::vector<std::chrono::nanoseconds> at_speed(double speed) { return ok(elapsed_for_speed(speed)); }
// A failed run reads the clock only at its start, so it uses up one step; giving it two would
// shift the times of all the runs after it.
std::vector<std::chrono::nanoseconds> failed() { return {1s}; }
// Joins the steps in order: failed() followed by ok(8s) becomes 1s, 1s, 8s.
std::vector<std::chrono::nanoseconds> runs(std::initializer_list<std::vector<std::chrono::nanoseconds>> list) {
  std::vector<std::chrono::nanoseconds> out;
  for (const auto& r : list) out.insert(out.end(), r.begin(), r.end());
  return out;
}

}  // namespace

TEST(Measurement, TheFirstRouteThatConvertsIsChosenAndASecondSingleRunIsTimed) {
  Measuring m(script("", R"(case "$*" in *cuda*) true;; *) false;; esac)"), {nvidia, software});
  // In order: NVIDIA fails, the processor converts at 9.0 and is chosen, a single run is timed at
  // 2.25, and the batch of 2 manages only 1.0.
  m.steps(runs({failed(), at_speed(9.0), at_speed(2.25), at_speed(1.0)}));
  auto result = m.measure();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->by, "the processor");
  EXPECT_EQ(result->atOnce, 1u);
  // The 2.25 of the timed run, rounded to one decimal; the 9.0 of the run that chose the route is
  // not used.
  EXPECT_EQ(result->speed.value(), 2.3);
  EXPECT_EQ(result->at, 1'700'000'123);
  EXPECT_EQ(result->settings, 2u);
  EXPECT_EQ(stored_measurement(m.c), *result);
  EXPECT_EQ(m.c.last_route.copy(), software);
  EXPECT_FALSE(m.c.measuring.load());
  EXPECT_EQ(m.conversions(), 5u);  // NVIDIA once, the processor once to choose and once timed, then 2 at once
  // The first encoder worked, so no other was tried. Encoding on NVIDIA succeeds here although
  // converting there fails: the two are chosen separately.
  EXPECT_EQ(m.sample_encoders(), std::vector<std::string>{"hevc_nvenc"});
  EXPECT_EQ(read_file(m.sample()), "sample");
}

TEST(Measurement, TheSearchForTheNumberAtOnce) {
  struct Case {
    const char* name;
    std::vector<double> speeds;  // of one, then of the batches of 2, 3, ...
    std::uint32_t at_once;
    double speed;
    std::size_t conversions;  // the run that chose the route included
  };
  // The last column adds up the processes. In the fourth case that is 1 to choose, 1 alone, then
  // 2, 3 and 4 together, 11 in all; the batch of 4 at 1.1 is too slow, so 3 at once is kept, and
  // the speed stays the 2.0 of the single run. The third case ends at 6 although every batch kept
  // up.
  const Case cases[] = {
      {"too slow for one", {1.149}, 0, 1.1, 2},
      {"1.04 rounds down", {1.04}, 0, 1.0, 2},
      {"all keep up, no batch of 7", {3, 3, 3, 3, 3, 3}, 6, 3.0, 1 + 1 + 2 + 3 + 4 + 5 + 6},
      {"the batch of 4 is slower", {2, 2, 2, 1.1}, 3, 2.0, 1 + 1 + 2 + 3 + 4},
  };
  for (const auto& k : cases) {
    Measuring m(script());
    // The run that chooses the route comes first and uses up its own steps, before the speeds of
    // the case.
    auto s = runs({at_speed(5)});
    for (double v : k.speeds) {
      auto r = at_speed(v);
      s.insert(s.end(), r.begin(), r.end());
    }
    m.steps(s);
    auto result = m.measure();
    ASSERT_TRUE(result) << k.name << ": " << result.error();
    EXPECT_EQ(result->atOnce, k.at_once) << k.name;
    EXPECT_EQ(result->speed.value(), k.speed) << k.name;
    EXPECT_EQ(m.conversions(), k.conversions) << k.name;
  }
}

TEST(Measurement, ABatchThatFailsEndsTheSearch) {
  // From the third timed run on (the batch of 2), ffmpeg fails.
  Measuring m(script("", R"sh([ "$(grep -c stream_loop "$log")" -ge 3 ])sh"));
  m.steps(runs({at_speed(5), at_speed(2)}));
  auto result = m.measure();
  ASSERT_TRUE(result) << result.error();
  // The failed batch does not fail the measurement: what the single run showed still stands.
  EXPECT_EQ(result->atOnce, 1u);
  EXPECT_EQ(result->speed.value(), 2.0);
  // The batch's second run may be stopped by the first one's failure before it has logged its call;
  // a batch after the failing one would add three more.
  EXPECT_GE(m.conversions(), 3u);
  EXPECT_LE(m.conversions(), 4u);
}

TEST(Measurement, TheSampleIsMadeOnceByTheFirstEncoderThatWorks) {
  {
    // Only the NVIDIA encoder fails, so the next in line has to make the sample.
    Measuring m(script("*hevc_nvenc*"));
    m.steps(runs({at_speed(5), at_speed(1)}));
    write_file(m.sample(), "");  // an empty sample is made again
    ASSERT_TRUE(m.measure());
    EXPECT_EQ(m.sample_encoders(), (std::vector<std::string>{"hevc_nvenc", "hevc_qsv"}));
    EXPECT_EQ(read_file(m.sample()), "sample");
    EXPECT_FALSE(fs::exists(m.part()));
    // Call 0 is the encoder that failed, call 1 the one that worked.
    auto sample_call = m.fake->calls()[1];
    EXPECT_EQ(sample_call, (std::vector<std::string>{
                               "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=3840x2160:rate=24000/1001,noise=alls=12:allf=t+u", "-t", "3", "-c:v",
                               "hevc_qsv", "-profile:v", "main10", "-pix_fmt", "p010le", "-b:v", "20M", "-f",
                               "matroska", m.part().string()}));
  }
  {
    Measuring m(script());
    m.steps(runs({at_speed(5), at_speed(1)}));
    // Any content will do: a sample that is not empty is taken as it is, without a look at whether
    // it is a video.
    write_file(m.sample(), "kept");
    ASSERT_TRUE(m.measure());
    EXPECT_TRUE(m.sample_encoders().empty());
    EXPECT_EQ(read_file(m.sample()), "kept");
  }
}

TEST(Measurement, FailuresLeaveTheEarlierResultInForce) {
  Measured earlier;
  earlier.by = "NVIDIA graphics";
  earlier.atOnce = 4;
  earlier.speed = 3.0;
  earlier.settings = 2;
  struct Case {
    const char* name;
    std::string body;
    std::vector<Route> routes;
    std::vector<std::chrono::nanoseconds> steps;
    const char* failure;
  };
  const Case cases[] = {
      {"every encoder fails", script("*"), {software}, {}, "no HEVC encoder here could make the sample"},
      {"no routes", script(), {}, {}, "nothing here could convert the sample"},
      {"no route converts", script("", "true"), {nvidia, software}, {}, "nothing here could convert the sample"},
      // A clock that does not move gives no speed: the run fails rather than storing one.
      {"the timed run has no speed", script(), {software}, runs({at_speed(5), ok(0ns)}), "the conversions could not be timed"},
  };
  for (const auto& k : cases) {
    Measuring m(k.body, k.routes);
    m.steps(k.steps);
    // Puts the earlier result in force first, so the check below can tell a result that was kept
    // from one that was cleared.
    configure_converter(m.c, true, std::nullopt, earlier);
    auto result = m.measure();
    ASSERT_FALSE(result) << k.name;
    EXPECT_EQ(result.error(), k.failure) << k.name;
    EXPECT_EQ(stored_measurement(m.c), earlier) << k.name;
    // In the last case the processor did convert and was chosen, yet it is not remembered: the
    // route is noted only when the whole measurement succeeds.
    EXPECT_FALSE(m.c.last_route.copy()) << k.name;
    EXPECT_FALSE(m.c.measuring.load()) << k.name;
    EXPECT_FALSE(fs::exists(m.part())) << k.name;
  }

  Measuring busy(script());
  busy.c.measuring.store(true);
  EXPECT_EQ(busy.measure().error(), "already measuring");
  EXPECT_TRUE(busy.c.measuring.load());  // the running measurement keeps its flag

  Converter none(busy.dir.path);
  // An empty setup has no program at all, which is told before the routes are looked at.
  none.finish_setup({});
  auto task = [](Converter& c) -> asio::awaitable<std::optional<std::expected<Measured, std::string>>> {
    co_return co_await measure(c);
  };
  EXPECT_EQ(run(busy.rt, task(none))->error(), "no ffmpeg here");
}

TEST(Measurement, TimedRunsLoopTheSampleAndGiveUpOnAHangingOne) {
  TempDir dir;
  FakeFfmpeg fake(dir.path, "exit 0");
  Runtime rt(2, 1);
  BatchClock clock({1s, 8s});
  auto speed = run(rt, run_sample_conversions(fake.program, "/d/sample.mkv", software, 3, clock.function(), 300s));
  ASSERT_TRUE(speed) << speed.error();
  // Looping 3 times plays the sample 4 times, and 4 times 3 seconds is 12 seconds of video; done
  // in 8 seconds that is 1.5. The speed is that of one conversion, not multiplied by the 3 that
  // ran together.
  EXPECT_DOUBLE_EQ(*speed, 1.5);
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(joined(calls[0]),
            "-hide_banner -loglevel error -nostdin -skip_loop_filter all -stream_loop 3 -i /d/sample.mkv -map 0:v:0 "
            "-map 0:a? -c:a copy -vf scale=1920:-2,format=yuv420p -c:v libx264 -preset ultrafast -b:v 8M -maxrate 10M "
            "-bufsize 16M -g 48 -copyts -avoid_negative_ts disabled -f matroska -live 1 pipe:1");

  FakeFfmpeg failing(dir.path / "f", "exit 1");
  auto failure = run(rt, run_sample_conversions(failing.program, "/d/s.mkv", Route{Route::Kind::Hybrid, Vendor::Amd}, 3,
                                                clock.function(), 300s));
  // The message names the route and the size of the batch, so a failure at 3 at once can be told
  // from one of a single run.
  EXPECT_EQ(failure.error(), "Hybrid(Amd) failed with 3 at once");

  auto pids = dir.path / "pids";
  FakeFfmpeg hanging(dir.path / "h", "echo $$ >> '" + pids.string() + "'; exec sleep 30");
  // Long enough for both scripts to have written their ids on a busy machine, far short of their sleep.
  auto slow = run(rt, run_sample_conversions(hanging.program, "/d/s.mkv", software, 2, clock.function(), 3s));
  EXPECT_EQ(slow.error(), "took far too long");
  // Both processes of the batch must be ended when the time is up, not only the one that was being
  // waited for.
  EXPECT_EQ(ended_processes(pids), 2u);

  auto missing = run(rt, run_sample_conversions(dir.path / "none", "/d/s.mkv", software, 1, clock.function(), 1s));
  ASSERT_FALSE(missing);
  // Only the start of the message is compared, because the rest depends on the system.
  EXPECT_TRUE(missing.error().starts_with("ffmpeg would not start: ")) << missing.error();
}

TEST(Measurement, TheTaskKeepsTheResultInTheSettings) {
  Host host;
  host.start(fresh_config());
  auto bin = host.dir.path / "bin";
  FakeFfmpeg fake(bin, script());
  auto& c = host.state->converter;
  c.finish_setup({fake.program, {software}});
  // The route is chosen at 5, the single run gives 1.5 and the batch of 2 falls to 1.0, which
  // makes 1 at once.
  BatchClock clock(runs({at_speed(5), at_speed(1.5), at_speed(1.0)}));
  c.monotonic_now = clock.function();
  clear_log();
  run(*host.runtime, measure_conversion_task(host.state));
  // Copies the value out while the lock is held; the lock is gone by the end of the statement.
  auto kept = host.state->config.lock()->convert_measured;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->atOnce, 1u);
  EXPECT_EQ(kept->speed.value(), 1.5);
  EXPECT_EQ(kept->settings, 2u);
  // The result has to be in the file too and not only in memory, or it would be lost at the next
  // start.
  EXPECT_NE(read_file(host.config_path()).find(R"("by": "the processor")"), std::string::npos);
  EXPECT_EQ(count_lines("info", "measured video conversion: 1 at once on the processor, 1.5x real time for one"), 1u);

  // With the flag set, the measurement refuses at once, and the task turns that into a warning in
  // the log.
  c.measuring.store(true);
  run(*host.runtime, measure_conversion_task(host.state));
  EXPECT_EQ(count_lines("warning", "could not measure video conversion: already measuring"), 1u);
}
