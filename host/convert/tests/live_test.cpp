// Live conversions: admission, the attempts on each route, the output pump and how a stream ends.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "convert_support.h"
#include "pellix/host/convert/convert.h"

namespace fs = std::filesystem;
using namespace pellix::host;
using namespace pellix::host::testing;
using namespace std::chrono_literals;

namespace {

using ConvertKind = ConvertError::Kind;

using Socket = asio::local::stream_protocol::socket;

// An error comes back as a value rather than an exception, so a cancelled or closed socket ends
// this read as an ordinary DeviceInput.
asio::awaitable<DeviceInput> read_one_byte(Socket& s) {
  char byte;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
  // A byte that came gives an empty error code; otherwise the code says why none did, such as end
  // of file after a close. The byte itself is consumed and dropped, so whoever reads the socket
  // next starts after it.
  co_return DeviceInput{n == 1 ? std::error_code() : ec};
}

// A device connection: the host's end feeds the pump, the device's end is the test's.
struct TestDevice {
  explicit TestDevice(Runtime& rt) : host_end(rt.executor()), device_end(rt.executor()) {
    asio::local::connect_pair(host_end, device_end);
  }
  // Both functions hold `this`, so the TestDevice must stay where it is and outlive the
  // DeviceInputs. The first starts a read, the second ends one that is pending on the same socket.
  DeviceInputs inputs(Runtime& rt) {
    return DeviceInputs(rt.executor(), [this] { return read_one_byte(host_end); }, [this] { host_end.cancel(); });
  }
  Socket host_end;
  Socket device_end;
};

// How a stream went: the bytes, and how it ended ("end", "error: ...", "device").
struct Streamed {
  std::string bytes;
  std::string ended;
  // Counts Output events, so a test can tell that something was streamed before the end whatever
  // the size of the blocks.
  std::size_t blocks = 0;
};

// The conversion is moved in and held by this coroutine, while `device` is only a reference: the
// caller must keep it alive until the result is there.
asio::awaitable<Streamed> stream_all(LiveConversion live, DeviceInputs& device) {
  Streamed out;
  for (;;) {
    auto step = co_await pump_conversion(live, device);
    // The step is a variant: index 0 carries an event of the conversion, index 1 means that the
    // device sent something or closed.
    if (step.index() == 1) {
      out.ended = "device";
      break;
    }
    auto& event = std::get<0>(step).value;
    if (auto* o = std::get_if<ConversionEvent::Output>(&event)) {
      EXPECT_LE(o->block.size(), conversion_block_size);
      out.bytes.append(o->block.begin(), o->block.end());
      ++out.blocks;
      continue;
    }
    if (auto* e = std::get_if<ConversionEvent::Error>(&event)) {
      out.ended = "error: " + e->text;
    } else {
      // Only the end event is left here, as output went round the loop again and an error was
      // taken above. A stream stopped by a newer request also arrives this way.
      out.ended = "end";
    }
    break;
  }
  // However the stream ended, the device's read is brought to its end before returning, because it
  // works on a socket that belongs to the test and goes away with it.
  co_await device.finish();
  co_return out;
}

// The key tells devices apart. Two requests with the default key count as the same device, and the
// second ends the first, so tests that need conversions side by side must pass different keys.
ConversionRequest request(fs::path file, std::string key = "key-a", double start = 0) {
  return ConversionRequest{std::move(file), start, "Phone", std::move(key), "Films/a.mkv"};
}

using Started = std::expected<LiveConversion, ConvertError>;

// The request is taken by value so that it lives in this coroutine while run_conversion is
// suspended. The optional gives the task a result type that can be empty; start() unwraps it at
// once, which holds because a value is always returned here.
asio::awaitable<std::optional<Started>> start_in_task(Converter& c, ConversionRequest r) {
  auto started = co_await run_conversion(c, r);
  co_return std::optional<Started>(std::move(started));
}

// run_conversion from a task of the runtime, waited for.
Started start(Runtime& rt, Converter& c, ConversionRequest r) { return *run(rt, start_in_task(c, std::move(r))); }

// Reading error() of a result that holds a value is undefined, so a success gets a text of its
// own. A test that expected a failure then shows "<converting>" in its message.
std::string failure_of(const std::expected<LiveConversion, ConvertError>& r) {
  if (r) return "<converting>";
  return r.error().text();
}

// Compares whole arguments: "cuda" matches only where it stands alone, not as part of a longer
// argument.
bool has(const std::vector<std::string>& args, std::string_view a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

// "Nvidia+" for the NVIDIA route with subtitles, "Software-" for the processor without, from the arguments.
std::string attempt_name(const std::vector<std::string>& args) {
  // Whatever has neither "qsv" nor "cuda" is called Software, so the name is only right for the
  // three routes these tests use. The "0:s?" looked for next is the mapping of the subtitle
  // streams, present only in an attempt that includes them.
  std::string name = has(args, "qsv") ? "Intel" : has(args, "cuda") ? "Nvidia" : "Software";
  return name + (has(args, "0:s?") ? "+" : "-");
}

// A live conversion of `video` streamed to a device to its end, saved as `out`: Matroska at the
// full width.
void expect_matroska_at_full_width(Runtime& rt, Converter& c, const fs::path& video, const fs::path& out) {
  TestDevice device(rt);
  auto live = start(rt, c, request(video));
  // A failed ASSERT leaves only this helper, not the test that called it; nothing after the call
  // may rely on the file having been written.
  ASSERT_TRUE(live) << failure_of(live);
  auto inputs = device.inputs(rt);
  auto streamed = run(rt, stream_all(std::move(*live), inputs));
  EXPECT_EQ(streamed.ended, "end");
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before the probe opens the file.
  std::ofstream(out, std::ios::binary) << streamed.bytes;
  // "matroska,webm" is the one name ffprobe has for this container. The clips given here are 320
  // wide, so 1920 shows that the picture was scaled up.
  EXPECT_EQ(probe_format_and_width(out), "matroska,webm,1920");
}

}  // namespace

TEST(LiveConversion, StreamsWhatFfmpegWritesAndEndsWhenItEndsWell) {
  TempDir dir;
  // The pause makes the output come in two writes. The test compares the joined bytes and not the
  // number of blocks, since how writes fall into blocks depends on timing.
  FakeFfmpeg fake(dir.path, "printf 'first'; sleep 0.1; printf 'second'; exit 0");
  Converter c(dir.path);
  c.finish_setup({fake.program, {software}});
  Runtime rt(2, 1);
  TestDevice device(rt);
  auto live = start(rt, c, request("/v/a.mkv", "key-a", 12.5));
  ASSERT_TRUE(live) << failure_of(live);
  EXPECT_EQ(live->route, software);
  EXPECT_EQ(c.last_route.copy(), software);
  // The last argument asks for subtitles: the first attempt includes them, and as it works there
  // is no second one.
  EXPECT_EQ(fake.calls().front(), media_input_only(ffmpeg_args(software, "/v/a.mkv", 12.5, true)));
  auto listed = active_conversions(c);
  // The conversion is listed as soon as start returns, before anything has been pumped to the
  // device.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].device, "Phone");
  EXPECT_EQ(listed[0].file, "Films/a.mkv");
  EXPECT_EQ(listed[0].key, "key-a");
  EXPECT_GT(listed[0].since, 0u);

  auto inputs = device.inputs(rt);
  auto streamed = run(rt, stream_all(std::move(*live), inputs));
  EXPECT_EQ(streamed.bytes, "firstsecond");
  EXPECT_EQ(streamed.ended, "end");
  // The list of conversions and the running count are kept apart, so both are checked: a count
  // left at 1 would hold a slot that no stream uses.
  EXPECT_TRUE(active_conversions(c).empty());
  EXPECT_EQ(c.running->load(), 0u);
}

// The "x" on the standard output lets the attempt succeed, so the bad exit comes later as an Error
// event in the stream. Of "early line", "  last words  " and a blank line, the last that is not
// blank is told, without its spaces; with nothing on the error output, the exit code is told
// instead.
TEST(LiveConversion, AFailurePartWayTellsFfmpegsLastLineOrItsExitCode) {
  TempDir dir;
  Runtime rt(2, 1);
  struct Case {
    const char* body;
    const char* ended;
  };
  const Case cases[] = {
      {R"(echo "early line" >&2; printf 'x'; echo "  last words  " >&2; echo "   " >&2; exit 1)", "error: last words"},
      {"printf 'x'; exit 1", "error: ffmpeg stopped (exit code: 1)"},
  };
  int n = 0;
  for (const auto& k : cases) {
    FakeFfmpeg fake(dir.path / std::to_string(n++), k.body);
    Converter c(dir.path);
    c.finish_setup({fake.program, {software}});
    TestDevice device(rt);
    auto live = start(rt, c, request("/v/a.mkv"));
    ASSERT_TRUE(live) << failure_of(live);
    auto inputs = device.inputs(rt);
    auto streamed = run(rt, stream_all(std::move(*live), inputs));
    EXPECT_EQ(streamed.bytes, "x");
    EXPECT_EQ(streamed.ended, k.ended);
  }
}

// Nothing reaches the standard output here, so the failure comes from start itself and no stream
// exists. The first case ends its lines with \r\n, and the message must not keep the \r.
TEST(LiveConversion, AnAttemptFailsWithFfmpegsLastErrorLine) {
  TempDir dir;
  Runtime rt(2, 1);
  struct Case {
    const char* body;
    const char* failure;
  };
  const Case cases[] = {
      {R"(printf 'Input #0\r\nUnknown encoder\r\n' >&2; exit 1)", "Unknown encoder"},
      {"exit 1", "ffmpeg stopped"},
  };
  int n = 0;
  for (const auto& k : cases) {
    FakeFfmpeg fake(dir.path / std::to_string(n++), k.body);
    Converter c(dir.path);
    c.finish_setup({fake.program, {software}});
    auto live = start(rt, c, request("/v/a.mkv"));
    EXPECT_EQ(failure_of(live), std::string("the video could not be converted: ") + k.failure);
    EXPECT_EQ(fake.calls().size(), 2u);  // with and without subtitles
    // A start that fails must give back its entry and its slot by itself, since the caller gets no
    // LiveConversion whose end could do so.
    EXPECT_TRUE(active_conversions(c).empty());
    EXPECT_EQ(c.running->load(), 0u);
  }
}

TEST(LiveConversion, NothingComingOutInTimeKillsFfmpeg) {
  TempDir dir;
  auto pids = dir.path / "pids";
  // exec puts sleep in the place of the shell under the same process id, so the id written is that
  // of the process that has to be killed.
  FakeFfmpeg fake(dir.path, "echo $$ >> '" + pids.string() + "'; exec sleep 30");
  Converter c(dir.path);
  c.finish_setup({fake.program, {software}});
  // Far below the 30 seconds of the sleep, so that an attempt can only end by running out of time.
  c.timings.first_output = 200ms;
  Runtime rt(2, 1);
  auto live = start(rt, c, request("/v/a.mkv"));
  EXPECT_EQ(failure_of(live), "the video could not be converted: nothing came out in time");
  // Two ids: the attempt with subtitles and the one without each started a process, and both must
  // be gone.
  EXPECT_EQ(ended_processes(pids), 2u);
}

TEST(LiveConversion, AFailingRouteFallsBackAndSubtitlesAreDroppedOnRetry) {
  TempDir dir;
  // The arms are tried in order: both attempts with cuda fail on the first, the software attempt
  // with subtitles on the second, and only software without subtitles reaches the printf. The
  // quotes around 0:s? make its question mark a plain character instead of a wildcard.
  FakeFfmpeg fake(dir.path, R"(case "$*" in
  *cuda*) echo "no CUDA device" >&2; exit 1;;
  *"0:s?"*) echo "Subtitle codec 94213 is not supported" >&2; exit 1;;
esac
printf 'ok')");
  Converter c(dir.path);
  c.finish_setup({fake.program, {nvidia, software}});
  Runtime rt(2, 1);
  clear_log();
  auto live = start(rt, c, request("/v/a.mkv"));
  ASSERT_TRUE(live) << failure_of(live);
  EXPECT_EQ(live->route, software);
  std::vector<std::string> order;
  for (const auto& call : fake.calls()) order.push_back(attempt_name(call));
  EXPECT_EQ(order, (std::vector<std::string>{"Nvidia+", "Nvidia-", "Software+", "Software-"}));
  EXPECT_EQ(c.last_route.copy(), software);
  // Four attempts were made but one line is logged, for the route that worked.
  EXPECT_EQ(count_lines("info", "converting /v/a.mkv on the processor"), 1u);
}

TEST(LiveConversion, TheRouteThatLastWorkedIsTriedFirst) {
  TempDir dir;
  // Each attempt puts its own arguments in its error line, so the failure that is reported shows
  // which attempt it came from.
  FakeFfmpeg fake(dir.path, R"(echo "failed: $*" >&2; exit 1)");
  Converter c(dir.path);
  c.finish_setup({fake.program, {nvidia, intel, software}});
  *c.last_route.lock() = intel;
  Runtime rt(2, 1);
  auto live = start(rt, c, request("/v/a.mkv"));
  ASSERT_FALSE(live);
  std::vector<std::string> order;
  for (const auto& call : fake.calls()) order.push_back(attempt_name(call));
  // The remembered route moves to the front and the others keep their order. Each route is tried
  // with and then without subtitles before the next one has its turn.
  EXPECT_EQ(order, (std::vector<std::string>{"Intel+", "Intel-", "Nvidia+", "Nvidia-", "Software+", "Software-"}));
  // The failure told is that of the last attempt, here software without subtitles, not that of the
  // preferred route.
  EXPECT_EQ(live.error().failure, "failed: " + joined(fake.calls().back()));
  EXPECT_EQ(c.last_route.copy(), intel);  // unchanged: nothing worked
}

TEST(LiveConversion, RefusalsComeBeforeAnyFfmpegRuns) {
  TempDir dir;
  // Output comes at once, so a start succeeds, and then the process stays, so the conversion keeps
  // its slot for the checks on the limit.
  FakeFfmpeg fake(dir.path, "printf 'data'; exec sleep 30");
  Runtime rt(2, 1);
  {
    Converter none(dir.path);
    none.finish_setup({fake.program, {}});
    EXPECT_EQ(failure_of(start(rt, none, request("/v/a.mkv"))), "this host has no way to convert video");
    // check_conversion answers as a start would, but without starting anything; the refusals below
    // are compared in the same way.
    EXPECT_EQ(run(rt, check_conversion(none, "key-a")).error().kind, ConvertKind::NoWay);
  }
  Converter c(dir.path);
  c.finish_setup({fake.program, {software}});
  c.enabled.store(false);
  EXPECT_EQ(start(rt, c, request("/v/a.mkv")).error().kind, ConvertKind::Off);
  EXPECT_EQ(run(rt, check_conversion(c, "key-a")).error().kind, ConvertKind::Off);
  c.enabled.store(true);
  set_conversion_limit(c, 0);
  // A limit of 0 is told as too slow and not as busy: waiting for another conversion to end would
  // not help.
  EXPECT_EQ(start(rt, c, request("/v/a.mkv")).error().kind, ConvertKind::TooSlow);
  EXPECT_TRUE(fake.calls().empty());

  // Limit 1 with another device's conversion running: busy, in both forms; the running device's own
  // check is not held back by its own conversion.
  set_conversion_limit(c, 1);
  // Never pumped, but held until the test ends, which keeps its entry listed and the only slot
  // taken.
  auto other = start(rt, c, request("/v/a.mkv", "key-other"));
  ASSERT_TRUE(other) << failure_of(other);
  EXPECT_EQ(start(rt, c, request("/v/b.mkv", "key-third")).error().kind, ConvertKind::Busy);
  EXPECT_EQ(run(rt, check_conversion(c, "key-third")).error().kind, ConvertKind::Busy);
  auto own = run(rt, check_conversion(c, "key-other"));
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, software);
  EXPECT_EQ(active_conversions(c).size(), 1u);
  // The one call is that of the conversion that runs; neither the refusals nor the checks started
  // ffmpeg.
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(LiveConversion, ANewerRequestOfTheSameDeviceEndsItsEarlierStream) {
  TempDir dir;
  FakeFfmpeg fake(dir.path, "while :; do printf 'data'; sleep 0.05; done");
  Converter c(dir.path);
  c.finish_setup({fake.program, {software}});
  Runtime rt(2, 1);
  // The new request goes on as soon as the earlier entry has left; a loaded machine may need more
  // than the usual 2 seconds for that.
  c.timings.stop_looks = 1000;
  TestDevice first_device(rt);
  auto first = start(rt, c, request("/v/a.mkv", "key-a"));
  ASSERT_TRUE(first) << failure_of(first);
  // Room for both devices, so that the second one is not refused as busy.
  set_conversion_limit(c, 2);
  auto other = start(rt, c, request("/v/a.mkv", "key-b"));
  ASSERT_TRUE(other) << failure_of(other);

  // The earlier stream is pumped as a connection would; the new request stops it and takes its place.
  auto inputs = first_device.inputs(rt);
  // Runs in the background because the start below blocks this thread until the earlier stream has
  // left, and that stream leaves only if something pumps it.
  auto streaming = asio::co_spawn(rt.executor(), stream_all(std::move(*first), inputs), asio::use_future);
  auto second = start(rt, c, request("/v/b.mkv", "key-a"));
  ASSERT_TRUE(second) << failure_of(second);
  auto streamed = streaming.get();
  // Being replaced counts as a normal end: the stream reports neither an error nor an input of the
  // device.
  EXPECT_EQ(streamed.ended, "end");
  EXPECT_GE(streamed.blocks, 1u);
  auto listed = active_conversions(c);
  ASSERT_EQ(listed.size(), 2u);
  // New entries go to the end: the replacement for key-a stands behind key-b, although key-a was
  // there first.
  EXPECT_EQ(listed[0].key, "key-b");  // the other device's conversion goes on
  EXPECT_EQ(listed[1].key, "key-a");
  EXPECT_EQ(listed[1].id, second->guard.id());
}

TEST(LiveConversion, TheDeviceSendingOrClosingEndsTheStreamAndFreesTheSlot) {
  TempDir dir;
  auto pids = dir.path / "pids";
  FakeFfmpeg fake(dir.path, "echo $$ >> '" + pids.string() + "'; while :; do printf 'data'; sleep 0.05; done");
  Converter c(dir.path);
  c.finish_setup({fake.program, {software}});
  Runtime rt(2, 1);
  // A byte and a close differ in the DeviceInput they give, an empty error code or an error, but
  // the pump must end the stream for both.
  for (bool close : {false, true}) {
    TestDevice device(rt);
    auto live = start(rt, c, request("/v/a.mkv"));
    ASSERT_TRUE(live) << failure_of(live);
    auto inputs = device.inputs(rt);
    auto streaming = asio::co_spawn(rt.executor(), stream_all(std::move(*live), inputs), asio::use_future);
    // Leaves time for the stream to get going, so the device interrupts a pump that is already
    // passing output.
    std::this_thread::sleep_for(150ms);
    if (close) {
      device.device_end.close();
    } else {
      asio::write(device.device_end, asio::buffer("!", 1));
    }
    auto streamed = streaming.get();
    EXPECT_EQ(streamed.ended, "device");
    EXPECT_TRUE(active_conversions(c).empty());
    EXPECT_EQ(c.running->load(), 0u);
  }
  ended_processes(pids);
}

// Stops sent one after another into a stream whose output is always ready, each as a step begins, so
// that the stop and the output often end the same step. Gives how many stops the pump gave back in
// time (it gives back each in a few steps; one lost is never given back).
asio::awaitable<int> stops_taken(LiveConversion& live, DeviceInputs& inputs, Socket& device_end, int stops) {
  const char stop = '!';
  for (int taken = 0; taken < stops; ++taken) {
    co_await asio::async_write(device_end, asio::buffer(&stop, 1), asio::use_awaitable);
    // Each stop gets a limit of its own. It is looked at only between steps, which is enough
    // because output is always ready and no step waits for long.
    auto limit = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      auto step = co_await pump_conversion(live, inputs);
      if (step.index() == 1) break;
      // Neither output nor a device input means that the conversion itself ended; the count so far
      // then makes the test fail instead of looping on.
      if (!std::holds_alternative<ConversionEvent::Output>(std::get<0>(step).value)) co_return taken;
      if (std::chrono::steady_clock::now() > limit) co_return taken;
    }
  }
  co_return stops;
}

TEST(LiveConversion, AStopThatComesWithOutputIsNeverLost) {
  TempDir dir;
  // yes writes without a pause, so each step finds output waiting and competes with the device's
  // byte.
  FakeFfmpeg fake(dir.path, "exec yes converted");
  Converter c(dir.path);
  c.finish_setup({fake.program, {software}});
  Runtime rt(2, 1);
  TestDevice device(rt);
  auto live = start(rt, c, request("/v/a.mkv"));
  ASSERT_TRUE(live) << failure_of(live);
  auto inputs = device.inputs(rt);
  constexpr int stops = 300;
  // The conversion is passed by reference and pumped on after each stop: a device input ends only
  // the step, and it is up to the caller to end the stream.
  EXPECT_EQ(run(rt, stops_taken(*live, inputs, device.device_end, stops)), stops);

  // Nothing of what the device sends next was taken for a stop: its next request reaches the
  // connection whole.
  EXPECT_FALSE(run(rt, inputs.finish()).has_value());
  asio::write(device.device_end, asio::buffer("next", 4));
  std::string next(4, '\0');
  // Waits for all four bytes. Had a read left behind swallowed the "n", only "ext" would remain
  // and this call would not return.
  asio::read(device.host_end, asio::buffer(next));
  EXPECT_EQ(next, "next");
}

// A newer conversion's stop, signalled from another thread as a step of a stream whose output is
// always ready begins: true when the stream ended by it in time (a lost stop lets it run on).
asio::awaitable<bool> ends_by_its_stop(LiveConversion live, DeviceInputs& inputs) {
  (void)co_await pump_conversion(live, inputs);  // the first block
  // Copies `stop` out of the conversion, so the function does not refer to `live` when it runs
  // later.
  auto signal = [stop = live.stop] { stop->signal(); };
  auto ex = co_await asio::this_coro::executor;
  // Posted instead of called, so that the signal can land while the step below is under way,
  // before or after its output is ready.
  asio::post(ex, signal);
  auto limit = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto step = co_await pump_conversion(live, inputs);
    // The device sends nothing in this test, so an input here would be a wrong answer and not a
    // stop.
    if (step.index() == 1) co_return false;
    auto& event = std::get<0>(step).value;
    if (std::holds_alternative<ConversionEvent::End>(event)) co_return true;
    if (!std::holds_alternative<ConversionEvent::Output>(event)) co_return false;
    if (std::chrono::steady_clock::now() > limit) co_return false;
  }
}

TEST(LiveConversion, AStopSignalThatComesWithOutputIsNeverLost) {
  TempDir dir;
  FakeFfmpeg fake(dir.path, "exec yes converted");
  Converter c(dir.path);
  c.finish_setup({fake.program, {software}});
  Runtime rt(2, 1);
  TestDevice device(rt);
  // One DeviceInputs serves all the rounds, so it must stay usable after a stream that ended by
  // its signal and not by the device.
  auto inputs = device.inputs(rt);
  int ended = 0;
  // Whether signal and output meet in one step is a matter of timing; many rounds make it likely
  // that some do.
  constexpr int rounds = 100;
  for (int round = 0; round < rounds; ++round) {
    auto live = start(rt, c, request("/v/a.mkv"));
    ASSERT_TRUE(live) << failure_of(live);
    if (run(rt, ends_by_its_stop(std::move(*live), inputs))) ++ended;
  }
  EXPECT_EQ(ended, rounds);
  EXPECT_FALSE(run(rt, inputs.finish()).has_value());
}

// The device's read may not have begun when the stream ends and asks it to stop; it must stop all
// the same rather than wait for a byte the device never sends.
asio::awaitable<DeviceInput> read_one_byte_late(Socket& s) {
  asio::steady_timer late(co_await asio::this_coro::executor, 200ms);
  co_await late.async_wait(asio::use_awaitable);
  co_return co_await read_one_byte(s);
}

// The || operator waits for whichever side ends first and cancels the other. Waiting for an input
// starts the read, and the 1 ms timer gives up that wait while the read is still in its 200 ms
// delay, so finish() asks it to stop before the socket is being read.
asio::awaitable<bool> finish_ends_in_time(DeviceInputs& inputs) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer started(co_await asio::this_coro::executor, 1ms);
  co_await (inputs.arrived() || started.async_wait(asio::use_awaitable));  // the read is under way
  asio::steady_timer limit(co_await asio::this_coro::executor, 30s);
  auto raced = co_await (inputs.finish() || limit.async_wait(asio::use_awaitable));
  // Index 0 means that finish() ended before the 30 seconds were up; it must also bring no input,
  // as the device sent none. The limit turns a read that hangs into a failed test.
  co_return raced.index() == 0 && !std::get<0>(raced).has_value();
}

TEST(LiveConversion, TheDevicesReadStopsEvenWhenAskedBeforeItBegan) {
  Runtime rt(2, 1);
  TestDevice device(rt);
  DeviceInputs inputs(rt.executor(), [&] { return read_one_byte_late(device.host_end); },
                      [&] { device.host_end.cancel(); });
  // Both sides of || run at the same time and cancel each other, which Asio allows only where
  // their handlers cannot overlap; stranded() is there for that.
  EXPECT_TRUE(run(rt, stranded(finish_ends_in_time(inputs))));
}

TEST(LiveConversion, TheRealFfmpegMakesMatroskaAtTheFullWidth) {
  TempDir dir;
  auto video = dir.path / "clip.mp4";
  make_video(video, "320x240", 1.0);
  Converter c(dir.path);
  c.finish_setup({real_ffmpeg, {software}});
  Runtime rt(2, 1);
  expect_matroska_at_full_width(rt, c, video, dir.path / "out.mkv");
}

TEST(LiveConversion, TheRealFfmpegOpensANameThatIsNotUtf8ByItsOwnBytes) {
  TempDir dir;
  // The byte e9 is an accented e in Latin-1 but is not valid UTF-8 when a dot follows it. A path
  // keeps its bytes as they are, so any conversion of the name to text on the way to ffmpeg would
  // lose the file.
  auto video = dir.path / "caf\xe9.mkv";
  make_video(video, "320x240", 1.0);
  Converter c(dir.path);
  c.finish_setup({real_ffmpeg, {software}});
  Runtime rt(2, 1);
  // Probing and converting each hand the name to a program, so both are tried.
  EXPECT_TRUE(run(rt, probe_media(c, video)));
  expect_matroska_at_full_width(rt, c, video, dir.path / "out.mkv");
}
