// Live conversions: admission, the ffmpeg attempts on each route, and the output pump.

#include <algorithm>
#include <bit>
#include <span>
#include <tuple>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pellix/host/convert/convert.h"
#include "pellix/host/core/deadline.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/log_text.h"
#include "pellix/host/core/media_text.h"
#include "pellix/json/utf8.h"

namespace pellix::host {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// What an attempt hands on when ffmpeg has started to give output.
struct Started {
  platform::Child child;
  platform::Pipe output;
  std::vector<std::uint8_t> first_block;
  std::shared_ptr<Guarded<std::string>> said;
  std::shared_ptr<StopSignal> said_done;
};

// The last line of a text, without its line ending.
std::string last_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  auto at = text.rfind('\n');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

// Matroska's elements that tell how far ffmpeg has come.
constexpr std::uint64_t ebml_header_id = 0x1A45DFA3;
constexpr std::uint64_t segment_id = 0x18538067;
constexpr std::uint64_t cluster_id = 0x1F43B675;

// Whether the output has gone past Matroska's header: the EBML header, the Segment's start and the
// elements before its first Cluster, which the muxer writes before it takes any packet, and also when
// it then refuses a stream (subtitles it cannot hold). A Cluster begun, or bytes that are no Matroska
// header at all, is past it; false while what is held may still be the header.
bool past_matroska_header(std::span<const std::uint8_t> held) {
  constexpr std::uint64_t unknown = ~std::uint64_t{0};
  std::size_t at = 0;
  bool bad = false;
  // One EBML number at `at`: an id keeps its length marker (at most 4 bytes), a size drops it (at most
  // 8; every value bit set is "unknown"). None when the held bytes end first, or (`bad`) when it is no
  // number at all.
  auto number = [&](std::size_t most, bool id) -> std::optional<std::uint64_t> {
    if (at >= held.size()) return std::nullopt;
    const std::uint8_t first = held[at];
    const std::size_t length = static_cast<std::size_t>(std::countl_zero(first)) + 1;
    if (first == 0 || length > most) {
      bad = true;
      return std::nullopt;
    }
    if (held.size() - at < length) return std::nullopt;
    std::uint64_t value = id ? first : first & (0xFFu >> length);
    bool all_ones = value == (0xFFu >> length);
    for (std::size_t i = 1; i < length; ++i) {
      value = value << 8 | held[at + i];
      all_ones = all_ones && held[at + i] == 0xFF;
    }
    at += length;
    return !id && all_ones ? unknown : value;
  };
  // An element's id and size; none when the held bytes end first.
  auto element = [&]() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    auto id = number(4, true);
    if (!id) return std::nullopt;
    auto size = number(8, false);
    if (!size) return std::nullopt;
    return std::pair{*id, *size};
  };
  // What does not open as Matroska does is no header of it.
  constexpr std::uint8_t opening[] = {0x1A, 0x45, 0xDF, 0xA3};
  const std::size_t seen = std::min(held.size(), std::size(opening));
  if (!std::equal(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(seen), opening)) return true;
  auto header = element();
  if (!header) return bad;
  if (header->first != ebml_header_id || header->second == unknown) return true;
  if (held.size() - at < header->second) return false;
  at += header->second;
  auto segment = element();
  if (!segment) return bad;
  if (segment->first != segment_id) return true;
  for (;;) {
    const std::size_t start = at;
    auto id = number(4, true);
    if (!id) return bad;
    if (*id == cluster_id) return true;
    at = start;
    auto child = element();
    if (!child) return bad;
    if (child->second == unknown) return true;
    if (held.size() - at < child->second) return false;
    at += child->second;
  }
}

// What ffmpeg wrote to its error pipe, its handed input told by its name, as text.
std::string said_text(const std::expected<std::string, platform::IoError>& text, const fs::path& shown) {
  std::string said = text.value_or(std::string());
  if (!shown.empty()) said = told_with_path(said, shown);
  return json::lossy_utf8(said, json::Replace::EachSubpart);
}

asio::awaitable<std::expected<Started, std::string>> attempt(const fs::path& ffmpeg, const Route& route,
                                                            const ConversionRequest& request, bool subtitles,
                                                            std::chrono::nanoseconds first_output) {
  auto command = ffmpeg_command(ffmpeg);
  command.args = media_input_only(ffmpeg_args(route, request.file, request.start, subtitles));
  fs::path shown;
  if (request.descriptor >= 0) {
    command.args = input_from_handed(std::move(command.args));
    command.descriptors = {request.descriptor};
    shown = request.file;
  }
  command.in = platform::Stdio::Null;
  command.out = platform::Stdio::Pipe;
  command.err = platform::Stdio::Pipe;
  command.kill_on_drop = true;
  auto ex = co_await asio::this_coro::executor;
  auto child = platform::Child::spawn(ex, command);
  if (!child) co_return std::unexpected(fmt::format("ffmpeg would not start: {}", child.error().message()));

  // The attempt works once ffmpeg has gone past the header, into its first Cluster: a header alone
  // may be all a muxer that refuses a stream writes. Until then its bytes are held back, so that the
  // device's stream is the working attempt's from its first byte; a header that fills the block is
  // taken as working, as it cannot be held back whole.
  std::vector<std::uint8_t> block(conversion_block_size);
  std::size_t held = 0;
  const auto until = Deadline::Clock::now() + first_output;
  auto working = [&]() -> Started {
    block.resize(held);
    auto said = std::make_shared<Guarded<std::string>>("said lock");
    auto said_done = std::make_shared<StopSignal>();
    asio::co_spawn(ex, collect_ffmpeg_stderr(std::move(*child->stderr_pipe()), said, said_done, shown),
                   asio::detached);
    auto output = std::move(*child->stdout_pipe());
    return Started{std::move(*child), std::move(output), std::move(block), std::move(said), std::move(said_done)};
  };
  for (;;) {
    // The bytes read: 0 at the end of the output or on a failure.
    auto reading = child->stdout_pipe()->async_read_some(asio::buffer(block.data() + held, block.size() - held), tuple);
    auto read = co_await within(std::move(reading), Deadline::at(until));
    if (!read) {
      (void)child->kill();
      (void)co_await child->wait();
      co_return std::unexpected(std::string("nothing came out in time"));
    }
    auto n = std::get<1>(*read);
    if (n == 0) break;
    held += n;
    if (held == block.size() || past_matroska_header(std::span(block).first(held))) co_return working();
  }
  auto text = co_await platform::read_to_end(*child->stderr_pipe());
  const std::string said = said_text(text, shown);
  if (held > 0) {
    // A header and then the end: ffmpeg that ended well had nothing to convert after the start, and
    // its stream is the answer; one that failed is a failed attempt.
    auto ended = co_await within(child->wait(), Deadline::at(until));
    if (ended && *ended && (*ended)->success()) {
      block.resize(held);
      // It ended well, so what it said is never told.
      auto told = std::make_shared<Guarded<std::string>>("said lock");
      auto said_done = std::make_shared<StopSignal>();
      said_done->signal();
      auto output = std::move(*child->stdout_pipe());
      co_return Started{std::move(*child), std::move(output), std::move(block), std::move(told), std::move(said_done)};
    }
  }
  (void)child->kill();
  (void)co_await child->wait();
  auto line = last_line(said);
  if (line.empty()) co_return std::unexpected(std::string("ffmpeg stopped"));
  co_return std::unexpected(std::move(line));
}

// The routes in the order to try them: the one that last worked first.
std::vector<Route> ordered_routes(std::vector<Route> routes, const std::optional<Route>& last) {
  if (last) {
    auto at = std::find(routes.begin(), routes.end(), *last);
    if (at != routes.end()) std::rotate(routes.begin(), at, at + 1);
  }
  return routes;
}

bool any_listed(Converter& c, const std::vector<std::pair<std::uint64_t, std::shared_ptr<StopSignal>>>& stops) {
  auto list = c.active->lock();
  return std::any_of(list->begin(), list->end(), [&](const ActiveConversion& a) {
    return std::any_of(stops.begin(), stops.end(), [&](const auto& s) { return s.first == a.id; });
  });
}

asio::awaitable<ConversionEvent> conversion_step(LiveConversion& live) {
  std::vector<std::uint8_t> block(conversion_block_size);
  // The permit is taken only outside the race, as the device's input is: a stop that comes with a block
  // of output ends the next step.
  bool stopped = live.stop->take();
  std::error_code ec;
  std::size_t n = 0;
  if (!stopped) {
    auto raced = co_await (live.stop->signalled() || live.output.async_read_some(asio::buffer(block), tuple));
    if (raced.index() == 0) {
      (void)live.stop->take();
      stopped = true;
    } else {
      std::tie(ec, n) = std::get<1>(raced);
    }
  }
  if (stopped) {
    (void)live.child.kill();
    (void)co_await live.child.wait();
    co_return ConversionEvent{ConversionEvent::End{}};
  }
  if (n > 0) {
    block.resize(n);
    co_return ConversionEvent{ConversionEvent::Output{std::move(block)}};
  }
  if (ec && ec != asio::error::eof) co_return ConversionEvent{ConversionEvent::Error{ec.message()}};
  auto ended = co_await live.child.wait();
  if (!ended) co_return ConversionEvent{ConversionEvent::Error{ended.error().message()}};
  if (ended->success()) co_return ConversionEvent{ConversionEvent::End{}};
  // ffmpeg has ended, so its error pipe ends too: let its last lines be read before they are told.
  if (live.said_done) {
    auto said_all = live.said_done->wait();
    auto grace = Deadline::after(std::chrono::seconds(1));
    (void)co_await within(std::move(said_all), std::move(grace));
  }
  auto said = live.said->copy();
  if (!said.empty()) co_return ConversionEvent{ConversionEvent::Error{std::move(said)}};
  co_return ConversionEvent{ConversionEvent::Error{fmt::format("ffmpeg stopped ({})", platform::describe_exit(*ended))}};
}

}  // namespace

asio::awaitable<void> collect_ffmpeg_stderr(platform::Pipe pipe, std::shared_ptr<Guarded<std::string>> said,
                                            std::shared_ptr<StopSignal> done, fs::path shown) {
  struct Done {
    std::shared_ptr<StopSignal> signal;
    ~Done() {
      if (signal) signal->signal();
    }
  } signal_at_end{std::move(done)};
  std::string pending;
  std::vector<char> block(8192);
  // One line: false when it is not text, which ends the collection.
  auto take = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string named;
    if (!shown.empty()) {
      named = told_with_path(line, shown);
      line = named;
    }
    if (!json::is_utf8(line)) return false;
    auto trimmed = trim_white_space(line);
    if (!trimmed.empty()) *said->lock() = std::string(trimmed);
    return true;
  };
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(block), tuple);
    pending.append(block.data(), n);
    std::size_t used = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', used)) {
      if (!take(std::string_view(pending).substr(used, nl - used))) co_return;
      used = nl + 1;
    }
    pending.erase(0, used);
    if (ec) {
      if (ec == asio::error::eof && !pending.empty()) take(pending);
      co_return;
    }
  }
}

// ---- The device side ----

struct DeviceInputs::Shared {
  asio::any_io_executor executor;
  ReadOne read_one;
  std::function<void()> cancel;
  std::mutex mutex;
  bool reading = false;
  std::optional<DeviceInput> outcome;  // arrived, not yet taken
  std::shared_ptr<detail::Bell> bell;
};

namespace {

asio::awaitable<void> read_device(std::shared_ptr<DeviceInputs::Shared> shared) {
  auto got = co_await shared->read_one();
  std::shared_ptr<detail::Bell> bell;
  {
    std::lock_guard lock(shared->mutex);
    shared->outcome = got;
    shared->reading = false;
    bell = shared->bell;
  }
  if (bell) detail::ring(*bell);
}

}  // namespace

DeviceInputs::DeviceInputs(asio::any_io_executor executor, ReadOne read_one, std::function<void()> cancel)
    : shared_(std::make_shared<Shared>()) {
  shared_->executor = std::move(executor);
  shared_->read_one = std::move(read_one);
  shared_->cancel = std::move(cancel);
  shared_->bell = detail::make_bell(shared_->executor);
}

DeviceInputs::~DeviceInputs() = default;

asio::awaitable<void> DeviceInputs::arrived() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->outcome) co_return;
      if (!shared_->reading) {
        shared_->reading = true;
        asio::co_spawn(shared_->executor, read_device(shared_), asio::detached);
      }
    }
    co_await shared_->bell->async_receive(asio::use_awaitable);
  }
}

std::optional<DeviceInput> DeviceInputs::take() {
  std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->outcome, std::nullopt);
}

asio::awaitable<DeviceInput> DeviceInputs::next() {
  for (;;) {
    if (auto got = take()) co_return *got;
    co_await arrived();
  }
}

asio::awaitable<std::optional<DeviceInput>> DeviceInputs::finish() {
  bool cancelled = false;
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->reading) {
        auto got = std::move(shared_->outcome);
        shared_->outcome.reset();
        if (got && cancelled && got->error == asio::error::operation_aborted) got.reset();
        co_return got;
      }
    }
    // A cancel that comes before the read has begun finds nothing to cancel: ask again until the
    // read has ended, or the step would wait for a byte the device never sends.
    cancelled = true;
    shared_->cancel();
    auto rung = shared_->bell->async_receive(asio::use_awaitable);
    auto a_while = Deadline::after(std::chrono::milliseconds(50));
    (void)co_await within(std::move(rung), std::move(a_while));
  }
}

// ---- Admission and the runner ----

asio::awaitable<std::expected<Route, ConvertError>> check_conversion(Converter& c, std::string_view key) {
  auto setup = co_await converter_setup(c);
  if (!setup.ffmpeg || setup.routes.empty()) co_return std::unexpected(ConvertError{ConvertError::Kind::NoWay, {}});
  auto same = count_device_conversions(c, key);
  if (auto room = check_slot(c, same); !room) co_return std::unexpected(room.error());
  if (auto last = c.last_route.copy()) co_return *last;
  co_return setup.routes.front();
}

asio::awaitable<std::expected<LiveConversion, ConvertError>> run_conversion(Converter& c,
                                                                           const ConversionRequest& request) {
  auto ex = co_await asio::this_coro::executor;
  auto setup = co_await converter_setup(c);
  if (!setup.ffmpeg || setup.routes.empty()) co_return std::unexpected(ConvertError{ConvertError::Kind::NoWay, {}});

  // The device's own earlier conversions give way to this one.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StopSignal>>> stops;
  {
    auto list = c.active->lock();
    stops = device_conversion_stops(*list, request.key);
  }
  for (auto& [id, stop] : stops) stop->signal();
  if (!stops.empty()) {
    asio::steady_timer pause(ex);
    for (int look = 1; any_listed(c, stops) && look < c.timings.stop_looks; ++look) {
      pause.expires_after(c.timings.stop_look);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

  if (auto room = check_slot(c, 0); !room) co_return std::unexpected(room.error());
  // Two requests that both passed the check cannot both take the last slot.
  auto before = c.running->fetch_add(1);
  ActiveGuard guard(c, c.next_id.fetch_add(1));
  if (before >= effective_limit(c)) co_return std::unexpected(ConvertError{ConvertError::Kind::Busy, {}});
  auto stop = std::make_shared<StopSignal>();
  {
    auto since = c.unix_now();
    auto list = c.active->lock();
    list->push_back(ActiveConversion{guard.id(), request.device, request.path_text, request.key,
                                     static_cast<std::uint64_t>(since < 0 ? 0 : since), stop});
  }

  auto routes = ordered_routes(setup.routes, c.last_route.copy());
  auto log = logger(convert_target);
  std::string failure;
  for (const auto& route : routes) {
    for (bool subtitles : {true, false}) {
      auto started = co_await attempt(*setup.ffmpeg, route, request, subtitles, c.timings.first_output);
      if (started) {
        *c.last_route.lock() = route;
        log->info("converting {} on {}", log_cut(json::lossy_utf8(request.file.native(), json::Replace::EachSubpart)),
                  encoder_display_name(route));
        co_return LiveConversion{std::move(guard),          route,
                                 std::move(started->child), std::move(started->output),
                                 std::move(started->first_block), std::move(started->said),
                                 std::move(stop),           std::move(started->said_done)};
      }
      log->debug("{} (subtitles {}) did not convert: {}", route_debug_name(route), subtitles, started.error());
      failure = std::move(started.error());
    }
  }
  co_return std::unexpected(ConvertError::failed(std::move(failure)));
}

namespace {

// What the device sent is taken only here, never inside the race: when the conversion's side wins
// while the device's read has just ended too, that input waits for the next step, which gives it first.
asio::awaitable<std::variant<ConversionEvent, DeviceInput>> race_step(LiveConversion& live, DeviceInputs& device) {
  using Step = std::variant<ConversionEvent, DeviceInput>;
  if (auto got = device.take()) co_return Step{*got};
  auto raced = co_await (device.arrived() || conversion_step(live));
  if (raced.index() == 0) co_return Step{*device.take()};
  co_return Step{std::move(std::get<1>(raced))};
}

}  // namespace

asio::awaitable<std::variant<ConversionEvent, DeviceInput>> pump_conversion(LiveConversion& live,
                                                                           DeviceInputs& device) {
  using Step = std::variant<ConversionEvent, DeviceInput>;
  // The block read while waiting for the first output goes out first, whatever else is waiting.
  if (live.first_block) {
    auto block = std::move(*live.first_block);
    live.first_block.reset();
    co_return Step{ConversionEvent{ConversionEvent::Output{std::move(block)}}};
  }
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), race_step(live, device), asio::use_awaitable);
}

}  // namespace pellix::host
