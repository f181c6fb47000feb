// The ffmpeg command lines of a live conversion, and the short run that reads a video's duration.

#include <algorithm>
#include <charconv>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "pellix/host/convert/convert.h"
#include "pellix/host/core/deadline.h"
#include "pellix/host/core/media_text.h"
#include "pellix/json/utf8.h"
#include "pellix/net/media_kind.h"

namespace pellix::host {

namespace fs = std::filesystem;

namespace {

// Builds ffmpeg argument lists and runs ffmpeg briefly to learn a video's duration. ffmpeg_args
// lays out a whole conversion for one route; media_input_only and input_from_handed then rewrite a
// finished list around its first "-i", and told_with_path reverses the renamed input in ffmpeg's
// messages. probe_media puts a much shorter list through the same two rewrites, collects the error
// pipe under a deadline and hands the text to parse_duration.
constexpr int output_width = 1920;

const char* vendor_encoder(Vendor v) {
  switch (v) {
    case Vendor::Nvidia: return "h264_nvenc";
    case Vendor::Intel: return "h264_qsv";
    case Vendor::Amd: return "h264_amf";
  }
  return "h264_nvenc";
}

// Subtitles go into Matroska as they are, except the MP4 family's, which Matroska cannot hold.
const char* subtitle_codec(const fs::path& path) {
  auto ext = path.extension().string();
  // An empty extension must leave here, since substr(1) below drops the dot: ".MP4" becomes "mp4".
  if (ext.empty() || !json::is_utf8(ext)) return "copy";
  auto lowered = ascii_lower(std::string_view(ext).substr(1));
  return (lowered == "mp4" || lowered == "m4v" || lowered == "mov") ? "srt" : "copy";
}

}  // namespace

std::vector<std::string> ffmpeg_args(const Route& route, const fs::path& path, double start, bool subtitles) {
  std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-nostdin"};
  switch (route.kind) {
    // The output format keeps decoded frames in GPU memory, where scale_cuda below expects them;
    // the Intel route pairs with vpp_qsv in the same way.
    case Route::Kind::Nvidia: a.insert(a.end(), {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"}); break;
    case Route::Kind::Intel: a.insert(a.end(), {"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"}); break;
    // No output format is set here, so decoded frames come back to system memory for the ordinary
    // scale filter.
    case Route::Kind::Hybrid:
      a.insert(a.end(), {"-hwaccel", route.vendor == Vendor::Nvidia ? "cuda" : "d3d11va"});
      break;
    case Route::Kind::Software: a.insert(a.end(), {"-skip_loop_filter", "all"}); break;
  }
  // Placed before "-i", this seeks in the input instead of decoding and discarding up to the
  // start; 12.5 is written as "12.500".
  if (start > 0) a.insert(a.end(), {"-ss", fmt::format("{:.3f}", start)});
  // A path here is its bytes, and ffmpeg opens exactly what it is given: a name that is not UTF-8
  // must reach it unchanged.
  a.insert(a.end(), {"-i", path.native()});
  // The "?" lets a file without sound convert, while a file without video still fails.
  a.insert(a.end(), {"-map", "0:v:0", "-map", "0:a?"});
  if (subtitles) a.insert(a.end(), {"-map", "0:s?"});
  a.insert(a.end(), {"-c:a", "copy"});
  if (subtitles) a.insert(a.end(), {"-c:s", subtitle_codec(path)});
  // -2 keeps the proportions with an even height, which 4:2:0 video needs: a 1440x1080 source
  // becomes 1920x1440.
  auto scale = fmt::format("{}:-2", output_width);
  switch (route.kind) {
    case Route::Kind::Nvidia:
      a.insert(a.end(), {"-vf", fmt::format("scale_cuda={}:format=nv12", scale), "-c:v", "h264_nvenc", "-preset", "p4"});
      break;
    case Route::Kind::Intel:
      a.insert(a.end(),
               {"-vf", fmt::format("vpp_qsv=w={}:h=-1:format=nv12", output_width), "-c:v", "h264_qsv", "-preset", "veryfast"});
      break;
    case Route::Kind::Hybrid:
      a.insert(a.end(), {"-vf", fmt::format("scale={},format=nv12", scale), "-c:v", vendor_encoder(route.vendor)});
      break;
    case Route::Kind::Software:
      a.insert(a.end(), {"-vf", fmt::format("scale={},format=yuv420p", scale), "-c:v", "libx264", "-preset", "ultrafast"});
      break;
  }
  // -copyts and the disabled shift keep the source's timestamps, so a conversion started at 600
  // seconds is stamped from about there, not from 0.
  a.insert(a.end(), {"-b:v", "8M", "-maxrate", "10M", "-bufsize", "16M", "-g", "48", "-copyts", "-avoid_negative_ts",
                     "disabled", "-f", "matroska", "-live", "1", "pipe:1"});
  return a;
}

std::vector<std::string> media_input_only(std::vector<std::string> args) {
  auto input = std::find(args.begin(), args.end(), "-i");
  args.insert(input, {"-format_whitelist", net::media_demuxers()});
  return args;
}

// Apply this after ffmpeg_args, which picks the subtitle codec from the real path's extension.
std::vector<std::string> input_from_handed(std::vector<std::string> args) {
  auto input = std::find(args.begin(), args.end(), "-i");
  if (input != args.end() && input + 1 != args.end()) *(input + 1) = std::string(handed_input_name);
  return args;
}

std::string told_with_path(std::string_view text, const fs::path& path) {
  std::string told;
  for (auto at = text.find(handed_input_name); at != std::string_view::npos; at = text.find(handed_input_name)) {
    told.append(text.substr(0, at));
    told.append(path.native());
    // The search goes on only in what follows the match, so a path that itself contains the handed
    // name cannot loop.
    text.remove_prefix(at + handed_input_name.size());
  }
  told.append(text);
  return told;
}

// "Duration: 01:02:03.50, start: 0" gives 3600 + 120 + 3.5 = 3723.5; "N/A" fails at the first
// number.
std::optional<double> parse_duration(std::string_view text) {
  constexpr std::string_view marker = "Duration: ";
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + marker.size());
  rest = trim_white_space(rest.substr(0, rest.find(',')));
  double parts[3];
  for (auto& part : parts) {
    if (rest.data() == nullptr) return std::nullopt;  // fewer than three pieces
    auto colon = rest.find(':');
    auto piece = rest.substr(0, colon);
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), part);
    if (ec != std::errc() || end != piece.data() + piece.size() || piece.empty()) return std::nullopt;
    // A default view has null data, which marks that no piece is left; "1:2:" instead leaves an
    // empty piece, refused by the number check.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  double seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
  if (seconds > 0) return seconds;
  return std::nullopt;
}

namespace {

// Everything the child writes to its standard error, and its end.
asio::awaitable<std::optional<std::string>> collect_stderr(platform::Child& child) {
  // Reading comes before waiting: a child blocked on a full pipe would never exit.
  auto text = co_await platform::read_to_end(*child.stderr_pipe());
  if (!text) co_return std::nullopt;
  auto ended = co_await child.wait();
  if (!ended) co_return std::nullopt;
  co_return std::move(*text);
}

}  // namespace

asio::awaitable<std::optional<double>> probe_media(Converter& c, const fs::path& path, int descriptor) {
  auto setup = co_await converter_setup(c);
  if (!setup.ffmpeg) co_return std::nullopt;
  auto command = ffmpeg_command(*setup.ffmpeg);
  // No "-loglevel error" here, because ffmpeg prints the duration line at its info level.
  command.args = media_input_only({"-hide_banner", "-nostdin", "-i", path.native()});
  if (descriptor >= 0) {
    command.args = input_from_handed(std::move(command.args));
    command.descriptors = {descriptor};
  }
  command.in = platform::Stdio::Null;
  command.out = platform::Stdio::Null;
  command.err = platform::Stdio::Pipe;
  command.kill_on_drop = true;
  auto ex = co_await asio::this_coro::executor;
  auto child = platform::Child::spawn(ex, command);
  if (!child) co_return std::nullopt;
  // Out of time, the child is killed as it goes.
  auto collecting = collect_stderr(*child);
  auto limit = Deadline::after(c.timings.media_probe);
  auto text = co_await within(std::move(collecting), std::move(limit));
  // The outer value is missing when time ran out, the inner one when reading or waiting failed.
  if (!text || !*text) co_return std::nullopt;
  // ffmpeg ends with an error when it is given no output; only what it said matters.
  co_return parse_duration(json::lossy_utf8(**text, json::Replace::EachSubpart));
}

}  // namespace pellix::host
