// Finding ffmpeg and the encoder routes that work with it on this computer.

#include <cstdlib>
#include <system_error>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/convert/convert.h"
#include "pellix/host/core/state.h"
#include "pellix/platform/autostart.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

// A file, or anything else that is not a folder.
bool is_program_file(const fs::path& p) {
  // With an error_code, status reports a bad path instead of throwing. It follows links, so a link
  // to a program counts as the program.
  std::error_code ec;
  auto status = fs::status(p, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

struct VendorEncoder {
  Vendor vendor;
  const char* encoder;
};
// The order here is the order of the probes, and through detect_routes also that of the hybrid
// routes.
constexpr VendorEncoder vendor_encoders[] = {
    {Vendor::Nvidia, "h264_nvenc"}, {Vendor::Intel, "h264_qsv"}, {Vendor::Amd, "h264_amf"}};

}  // namespace

// The common start of the ffmpeg commands built here. The child outlives its handle unless the
// caller turns kill_on_drop on, as the probes and the measurement do.
platform::ProcessCommand ffmpeg_command(const fs::path& ffmpeg) {
  platform::ProcessCommand command;
  command.program = ffmpeg;
  command.creation_flags = no_console_window;
  command.kill_on_drop = false;
  return command;
}

// Returns the first candidate that exists and is not a folder: the one named by the variable, then
// beside this program, its "lib" folder, the converter folder, and last the folders of PATH. A
// named file that is missing does not end the search.
std::optional<fs::path> find_ffmpeg(const fs::path& data_dir) {
  std::vector<fs::path> candidates;
  if (const char* named = std::getenv("PELLIX_FFMPEG")) candidates.emplace_back(named);
  if (auto program = platform::program_path(); program && program->has_parent_path()) {
    auto folder = program->parent_path();
    candidates.push_back(folder / ffmpeg_program_name);
    candidates.push_back(folder / "lib" / ffmpeg_program_name);
  }
  candidates.push_back(data_dir / "converter" / ffmpeg_program_name);
  for (const auto& c : candidates) {
    if (is_program_file(c)) return c;
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      // For "/a::/b" the passes see "/a", then an empty entry, then "/b". Without a colon, substr
      // takes all that is left.
      auto colon = rest.find(':');
      auto folder = rest.substr(0, colon);
      // An empty entry stands for the working folder, as for the shell.
      auto candidate = (folder.empty() ? fs::path(".") : fs::path(folder)) / ffmpeg_program_name;
      if (is_program_file(candidate)) return candidate;
      // Has to come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
      // last entry would be tried forever.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

// Encodes one second of a generated picture and discards it. An ffmpeg can include an encoder that
// this computer's hardware cannot run, so only a real encode that exits with success within the
// limit counts.
asio::awaitable<bool> probe_encoder(const fs::path& ffmpeg, std::string_view encoder, std::chrono::nanoseconds limit) {
  auto command = ffmpeg_command(ffmpeg);
  command.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24",
                  "-t", "1", "-c:v", std::string(encoder), "-f", "null", "-"};
  command.out = platform::Stdio::Null;
  command.err = platform::Stdio::Null;
  command.kill_on_drop = true;
  auto ex = co_await asio::this_coro::executor;
  auto child = platform::Child::spawn(ex, command);
  if (!child) co_return false;
  auto ended = co_await child->wait_for(limit);
  // A probe that is given up is killed as the child goes.
  co_return ended && *ended && (*ended)->success();
}

// Lists the routes in order of preference, which measure relies on. Nvidia and Amd working, plus
// software, give Nvidia, Hybrid(Nvidia), Hybrid(Amd), Software; AMD has no route of its own
// besides the hybrid one.
std::vector<Route> route_candidates(const std::vector<Vendor>& vendors, bool software) {
  auto has = [&](Vendor v) { return std::find(vendors.begin(), vendors.end(), v) != vendors.end(); };
  std::vector<Route> routes;
  if (has(Vendor::Nvidia)) routes.push_back({Route::Kind::Nvidia, Vendor::Nvidia});
  if (has(Vendor::Intel)) routes.push_back({Route::Kind::Intel, Vendor::Nvidia});
  for (auto v : vendors) routes.push_back({Route::Kind::Hybrid, v});
  if (software) routes.push_back({Route::Kind::Software, Vendor::Nvidia});
  return routes;
}

// The probes run in turn and each gets the whole limit, so the four together can take up to four
// times as long.
asio::awaitable<std::vector<Route>> detect_routes(const fs::path& ffmpeg, std::chrono::nanoseconds limit) {
  std::vector<Vendor> working;
  for (const auto& v : vendor_encoders) {
    if (co_await probe_encoder(ffmpeg, v.encoder, limit)) working.push_back(v.vendor);
  }
  bool software = co_await probe_encoder(ffmpeg, "libx264", limit);
  co_return route_candidates(working, software);
}

// Detects once and shares the result. The first caller claims the fill through filling_, later
// ones wait on a bell, and once setup_ is set callers get a copy of it.
asio::awaitable<ConverterSetup> converter_setup(Converter& c) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<detail::Bell> bell;
    {
      std::lock_guard lock(c.setup_mutex_);
      if (c.setup_) co_return *c.setup_;
      if (c.filling_) {
        // The bell joins the list under the same lock that saw filling_, so the fill cannot end
        // unnoticed between the check and the wait.
        bell = detail::make_bell(ex);
        c.setup_waiters_.push_back(bell);
      } else {
        c.filling_ = true;
      }
    }
    if (!bell) break;
    // Waking up does not prove that there is a setup, so the loop checks again. After an abandoned
    // fill the first waiter to get the lock becomes the filler and the others queue once more.
    co_await bell->async_receive(asio::use_awaitable);
  }

  // A filler that is dropped half-way hands the fill to one of the waiters.
  struct Abandoned {
    Converter& c;
    bool done = false;
    ~Abandoned() {
      if (done) return;
      std::vector<std::shared_ptr<detail::Bell>> waiters;
      {
        std::lock_guard lock(c.setup_mutex_);
        // Cleared together with taking the waiters, so a caller arriving now either fills or joins
        // a new list. The bells ring after the lock is released, because the woken callers need
        // it.
        c.filling_ = false;
        waiters.swap(c.setup_waiters_);
      }
      for (auto& b : waiters) detail::ring(*b);
    }
  } abandoned{c};

  ConverterSetup found;
  auto hint = c.ffmpeg_hint.copy();
  if (hint && is_program_file(*hint)) {
    found.ffmpeg = *hint;
  } else {
    found.ffmpeg = find_ffmpeg(c.data_dir());
  }
  if (found.ffmpeg) found.routes = co_await detect_routes(*found.ffmpeg, c.timings.encoder_probe);
  c.finish_setup(found);
  // Set only after finish_setup has returned; an exception or a cancelled probe before this point
  // still wakes the waiters.
  abandoned.done = true;
  co_return *c.setup();
}

asio::awaitable<ConverterSetup> converter_setup(HostState& state) { co_return co_await converter_setup(state.converter); }

}  // namespace pellix::host
