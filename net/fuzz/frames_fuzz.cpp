// Request frames read back to back from arbitrary bytes, handed out in pieces of arbitrary size.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "../tests/test_support.h"
#include "pellix/net/framing.h"

using namespace pellix::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks how many bytes each read may deliver.
  std::size_t piece = 1 + data[0] % 64;
  asio::io_context ctx;
  test::MemoryStream stream(ctx.get_executor(), std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  stream.read_piece = piece;
  for (;;) {
    auto before = stream.consumed();
    auto frame = test::run(ctx, read_request_frame(stream));
    if (!frame) {
      if (frame.error().text().empty()) std::abort();
      break;
    }
    if (stream.consumed() - before != request_header_bytes + frame->body.size()) std::abort();
    if (frame->body.size() > max_request_body_bytes) std::abort();
  }
  // Never more buffer than the bytes that came, give or take the first piece.
  if (stream.largest_read_buffer > 64 * 1024 && stream.largest_read_buffer > 2 * size) std::abort();
  return 0;
}
