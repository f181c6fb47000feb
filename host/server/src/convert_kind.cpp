// The Convert kind: whether and how the host would convert a video, or the converted video itself as
// a stream of frames until it ends, fails or the device stops it.

#include <cmath>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "pellix/host/convert/convert.h"
#include "pellix/host/core/log.h"
#include "pellix/host/core/log_text.h"
#include "pellix/host/server/dispatch.h"
#include "pellix/host/server/replies.h"
#include "pellix/host/vault/jobs.h"
#include "pellix/host/vault/resolve.h"
#include "pellix/host/vault/share_paths.h"
#include "pellix/host/vault/uploads.h"
#include "pellix/host/vault/vault.h"

namespace pellix::host {

namespace {

using namespace asio::experimental::awaitable_operators;

HostError convert_refusal(const ConvertError& error) {
  if (error.kind == ConvertError::Kind::Failed) return HostError::bad_request(error.text());
  return HostError::unavailable(error.text());
}

// One byte from the device, which only means "stop"; its end or a failure means the same.
asio::awaitable<DeviceInput> read_one_byte(DeviceStream& stream) {
  std::array<std::uint8_t, 1> byte{};
  auto [ec, n] =
      co_await stream.async_read_some(asio::buffer(byte), asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec && n == 0) ec = asio::error::eof;
  co_return DeviceInput{ec};
}

// Streams the running conversion; the reply frame has gone out.
asio::awaitable<Handled> stream_conversion(Request& r, LiveConversion live) {
  auto& stream = r.stream;
  // The read stays outstanding across the steps and is ended only once the stream is over.
  DeviceInputs device(stream.get_executor(), [&stream] { return read_one_byte(stream); },
                      [&stream] { stream.cancel(); });
  Handled outcome;
  for (;;) {
    auto step = co_await pump_conversion(live, device);
    if (std::holds_alternative<DeviceInput>(step)) break;
    auto& event = std::get<ConversionEvent>(step).value;
    if (auto* output = std::get_if<ConversionEvent::Output>(&event)) {
      auto sent = co_await net::write_reply_frame(stream, net::ByteView(output->block.data(), output->block.size()));
      if (!sent) {
        outcome = std::unexpected(HostError::net(std::move(sent.error())));
        break;
      }
      continue;
    }
    // The read ends before the last frame goes out: what the device sends after that frame is its
    // next request, which must reach the connection whole. What it sent before is a stop.
    if (co_await device.finish()) break;
    if (std::holds_alternative<ConversionEvent::End>(event)) {
      if (auto sent = co_await net::write_reply_frame(stream, std::string_view()); !sent)
        outcome = std::unexpected(HostError::net(std::move(sent.error())));
      break;
    }
    const auto& failure = std::get<ConversionEvent::Error>(event).text;
    logger(server_target)->warn("a conversion stopped part-way: {}", log_cut(failure));
    // Named: the coroutine rule in runtime.h.
    auto message = fmt::format("the conversion stopped part-way: {}", failure);
    if (auto sent = co_await net::write_error_frame(stream, net::ErrorCode::Io, std::move(message)); !sent)
      outcome = std::unexpected(HostError::net(std::move(sent.error())));
    break;
  }
  // ffmpeg goes, and its slot with it, before the connection reads again.
  { auto done = std::move(live); }
  co_await device.finish();
  co_return outcome;
}

// The video as ffmpeg is to read it: the entry found beneath the vault, held, so that a name swapped
// meanwhile changes nothing read. A conversion reads the file as a Read would: a FIFO, a socket or a
// device is refused at once, as is a part file. A folder still reaches ffmpeg, which refuses it as
// it always has.
std::expected<VaultEntry, HostError> find_video(const Vault& vault, std::string_view path) {
  auto found = vault.find(path, LastLink::Follow);
  if (!found) return std::unexpected(std::move(found.error()));
  if (names_part_file(found->share)) return std::unexpected(part_file_refusal(path));
  auto meta = found->entry.metadata();
  if (!meta) return std::unexpected(io_error_to_host_error(path, meta.error()));
  if (!meta->regular && !meta->folder) return std::unexpected(io_error_to_host_error(path, platform::not_a_regular_file()));
  return std::move(*found);
}

}  // namespace

asio::awaitable<Handled> handle_convert(Request& r) {
  auto request = parse_request_body<ConvertRequest>(r.body);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto vault = co_await vault_served(*r.host);
  if (!vault) co_return std::unexpected(HostError::unavailable("no drive is being served"));
  auto find = [&] { return find_video(*vault, request->path); };
  auto found = co_await run_job(*r.host, std::move(find));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(std::move(found->error()));
  const VaultEntry& video = **found;

  auto& converter = r.host->converter;
  auto key = device_traffic_key(r.session).value_or(std::string());
  if (request->check) {
    auto route = co_await check_conversion(converter, key);
    if (!route) co_return std::unexpected(convert_refusal(route.error()));
    auto duration = co_await probe_media(converter, shown_path(*vault, video.share), video.entry.fd());
    ConvertReply reply{encoder_display_name(*route), duration};
    co_return co_await send_reply(r.stream, reply);
  }

  ConversionRequest conversion;
  conversion.file = shown_path(*vault, video.share);
  conversion.descriptor = video.entry.fd();
  conversion.start = std::isnan(request->start) || request->start < 0 ? 0 : request->start;
  conversion.device = r.session.device ? r.session.device->name : std::string();
  conversion.key = std::move(key);
  conversion.path_text = request->path;
  auto live = co_await run_conversion(converter, conversion);
  if (!live) co_return std::unexpected(convert_refusal(live.error()));
  ConvertReply reply{encoder_display_name(live->route), std::nullopt};
  if (auto sent = co_await send_reply(r.stream, reply); !sent) co_return sent;
  // A frame waiting for a full socket would not see the device go; the watch lets it go then. A
  // device that only reads slowly, or pauses, keeps its stream.
  auto streaming = stream_conversion(r, std::move(*live));
  auto watch = r.stream.watch_device();
  auto watched = std::move(streaming) || std::move(watch);
  auto ended = co_await std::move(watched);
  if (ended.index() == 0) co_return std::move(std::get<0>(ended));
  co_return std::unexpected(HostError::io(std::error_code(asio::error::operation_aborted)));
}

}  // namespace pellix::host
