/*
 * Checks request and reply framing on an in-memory stream, byte for byte. request() builds wire
 * bytes, and Reader and Writer pair a stream with the io_context that run() drives until one
 * coroutine ends, so a test can look at the bytes consumed or written between calls. A request is
 * a kind byte, a four-byte little-endian length and the body; a reply is a status byte, an
 * eight-byte little-endian length and the body. Requests are read either in one call or as header,
 * then body into a BodyBuffer that several requests share.
 */
#include "pellix/net/framing.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace pellix::net;
using pellix::net::test::MemoryStream;
using pellix::net::test::run;

// The declared length is written as given and not taken from the body, so a test can promise more
// than it sends: request(1, 4, "ab") yields 01 04 00 00 00 61 62, a frame two bytes short.
std::string request(std::uint8_t kind, std::uint32_t declared, std::string_view body) {
  std::string out(1, static_cast<char>(kind));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(declared >> (8 * i)));
  out.append(body);
  return out;
}

// The context must be declared before the stream, whose executor comes from it. Repeated reads go
// on from the stream's position, so several frames can be joined into one input.
struct Reader {
  asio::io_context ctx;
  MemoryStream stream;
  explicit Reader(std::string input) : stream(ctx.get_executor(), std::move(input)) {}
  std::expected<RequestFrame, NetError> read() { return run(ctx, read_request_frame(stream)); }
};

TEST(RequestFrame, ReadsKindAndBody) {
  Reader r(request(6, 5, "hello") + request(1, 0, ""));
  auto first = r.read();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->kind, 6);
  EXPECT_EQ(test::bytes_text(first->body), "hello");
  // A zero length yields an empty body with no read past the header.
  auto second = r.read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->kind, 1);
  EXPECT_TRUE(second->body.empty());
  // The first frame takes 5 + 5 bytes and the second only its 5 header bytes, 15 in all.
  EXPECT_EQ(r.stream.consumed(), 15u);
}

TEST(RequestFrame, KindIsNotChecked) {
  // 200 does not fit a signed char, so this also shows that the kind byte comes back unsigned.
  Reader r(request(200, 1, "x"));
  auto frame = r.read();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, 200);
}

TEST(RequestFrame, BodyAtTheLimitIsRead) {
  std::string body(max_request_body_bytes, 'b');
  // A last byte unlike the rest shows a body that was cut or shifted at its end.
  body.back() = 'z';
  Reader r(request(11, static_cast<std::uint32_t>(max_request_body_bytes), body));
  // With at most 1 MiB handed out at a time, the 64 MiB body needs at least 64 reads.
  r.stream.read_piece = 1 << 20;
  auto frame = r.read();
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  EXPECT_EQ(frame->body.size(), max_request_body_bytes);
  EXPECT_EQ(frame->body.back(), 'z');
}

TEST(RequestFrame, OverTheLimitIsRefusedBeforeTheBody) {
  Reader r(request(11, static_cast<std::uint32_t>(max_request_body_bytes + 1), "body bytes"));
  auto frame = r.read();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind(), NetError::Kind::Protocol);
  EXPECT_EQ(frame.error().text(), "protocol: request declares 67108865 bytes, over the 67108864 byte limit");
  // Ten body bytes are waiting in the stream; stopping at the header size proves none of them was
  // touched.
  EXPECT_EQ(r.stream.consumed(), request_header_bytes);
}

TEST(RequestFrame, EndOfStreamIsEarlyEof) {
  struct Case {
    const char* name;
    std::string input;
  };
  // The stream ends before the header, inside it and inside the body. The three must give the same
  // error, so a caller cannot tell from it where the peer stopped.
  const Case cases[] = {
      {"nothing", ""},
      {"three header bytes", request(1, 4, "").substr(0, 3)},
      {"short body", request(1, 4, "ab")},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    auto frame = r.read();
    ASSERT_FALSE(frame.has_value()) << c.name;
    EXPECT_EQ(frame.error().text(), "io: early eof") << c.name;
    ASSERT_NE(frame.error().cause(), nullptr);
    EXPECT_TRUE(is_early_eof(*frame.error().cause())) << c.name;
  }
}

TEST(RequestFrame, ReadFailureKeepsTheSystemError) {
  Reader r(request(1, 4, "ab"));
  // The stream reports this error instead of end of file once "ab" is used up, so the failure
  // strikes in mid-body. The expected text is built from the system's own message, because the
  // wording depends on the platform.
  r.stream.end_error = std::make_error_code(std::errc::connection_reset);
  auto frame = r.read();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), "io: " + std::make_error_code(std::errc::connection_reset).message());
}

// A header alone must not make the host commit the declared size: the buffer follows the bytes.
TEST(RequestFrame, BodyBufferGrowsWithArrivingBytes) {
  Reader r(request(11, static_cast<std::uint32_t>(max_request_body_bytes), std::string(1000, 'x')));
  auto frame = r.read();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), "io: early eof");
  // The header promises 64 MiB but 1000 bytes follow. The stream records the largest buffer it was
  // offered, so a reader that allocated the declared size up front would exceed 64 KiB here.
  EXPECT_LE(r.stream.largest_read_buffer, 64u * 1024);

  // Bytes trickling in still make one exact body.
  std::string body(300 * 1024 + 7, '\0');
  // Neighbouring bytes differ by 31 modulo 256, so a byte lost or doubled at a piece boundary
  // misplaces the ones after it. The size, 75 * 4096 + 7, is no multiple of the piece size.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
  Reader trickle(request(11, static_cast<std::uint32_t>(body.size()), body));
  trickle.stream.read_piece = 4096;
  auto whole = trickle.read();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(test::bytes_text(whole->body), body);
}

// A connection's requests share one body buffer: each body reads exactly, in the same storage, and
// only an unusually large one gives the memory back after its request.
TEST(RequestFrame, BodiesOfOneConnectionShareTheirBuffer) {
  // The two big bodies stand on either side of the limit: `chunk` has exactly kept_body_bytes and
  // stays held, `large` has one byte more and is given back.
  std::string large(kept_body_bytes + 1, '\0');
  // Sparse marks, each 3 lower than the one before modulo 256, show a piece that landed in the
  // wrong place.
  for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>(i);
  std::string chunk(kept_body_bytes, 'c');
  Reader r(request(11, 5, "first") + request(2, 0, "") + request(11, static_cast<std::uint32_t>(chunk.size()), chunk) +
           request(11, static_cast<std::uint32_t>(large.size()), large) + request(6, 3, "end"));
  r.stream.read_piece = 100'000;
  BodyBuffer buffer;
  const std::uint8_t* storage = nullptr;
  struct Step {
    std::uint8_t kind;
    std::string_view body;
    std::size_t held_after;  // once the request is done
  };
  // The empty request leaves the 5 bytes of "first" held, so a zero length does not shrink the
  // buffer. After the large body nothing is held, and "end" starts again from 3.
  const Step steps[] = {{11, "first", 5}, {2, "", 5}, {11, chunk, chunk.size()}, {11, large, 0}, {6, "end", 3}};
  for (const auto& step : steps) {
    // The header has to be read first, since the body read takes its length from it.
    auto header = run(r.ctx, read_request_header(r.stream));
    ASSERT_TRUE(header.has_value()) << header.error().text();
    EXPECT_EQ(header->kind, step.kind);
    auto body = run(r.ctx, read_request_body(r.stream, *header, buffer));
    ASSERT_TRUE(body.has_value()) << body.error().text();
    // The body lies in the shared buffer, so it is compared before done_with() may give that
    // memory back.
    ASSERT_EQ(std::string(body->begin(), body->end()), step.body);
    if (!body->empty()) {
      if (!storage) storage = body->data();
      // The address must stay the same while the buffer grows and also after it has given memory
      // back, which a reallocating container would not promise.
      EXPECT_EQ(body->data(), storage);
    }
    buffer.done_with(header->length);
    EXPECT_EQ(buffer.held(), step.held_after);
  }
  buffer.release();
  EXPECT_EQ(buffer.held(), 0u);
}

TEST(RequestFrame, BufferedBodyKeepsTheFrameRules) {
  // Over the limit: refused before the body, which stays unread.
  Reader over(request(11, static_cast<std::uint32_t>(max_request_body_bytes + 1), "body bytes"));
  auto refused = run(over.ctx, read_request_header(over.stream));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "protocol: request declares 67108865 bytes, over the 67108864 byte limit");
  EXPECT_EQ(over.stream.consumed(), request_header_bytes);

  // A declared length alone reads in growing pieces, never the whole declared size at once.
  Reader cut(request(11, static_cast<std::uint32_t>(max_request_body_bytes), std::string(1000, 'x')));
  BodyBuffer buffer;
  auto header = run(cut.ctx, read_request_header(cut.stream));
  ASSERT_TRUE(header.has_value());
  auto body = run(cut.ctx, read_request_body(cut.stream, *header, buffer));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().text(), "io: early eof");
  EXPECT_LE(cut.stream.largest_read_buffer, 64u * 1024);

  // The largest body there may be.
  std::string most(max_request_body_bytes, 'b');
  most.back() = 'z';
  Reader full(request(11, static_cast<std::uint32_t>(most.size()), most));
  full.stream.read_piece = 1 << 20;
  auto full_header = run(full.ctx, read_request_header(full.stream));
  ASSERT_TRUE(full_header.has_value());
  // The same buffer served the read that ended early above, with no done_with() or release()
  // since, so a failed body must leave it usable.
  auto full_body = run(full.ctx, read_request_body(full.stream, *full_header, buffer));
  ASSERT_TRUE(full_body.has_value());
  EXPECT_EQ(full_body->size(), max_request_body_bytes);
  EXPECT_EQ(full_body->back(), 'z');
}

// The input is empty because only `written` matters here. The context again comes first, as the
// stream's initializer uses it.
struct Writer {
  asio::io_context ctx;
  MemoryStream stream{ctx.get_executor(), ""};
};

std::string hex_of(std::string_view s) { return hex_encode(s); }

TEST(ReplyFrame, EmptySuccessIsNineBytes) {
  Writer w;
  auto ok = run(w.ctx, write_reply_frame(w.stream, std::string_view()));
  ASSERT_TRUE(ok.has_value());
  // One status byte 00 for success, then eight zero bytes of length.
  EXPECT_EQ(hex_of(w.stream.written), "000000000000000000");
}

TEST(ReplyFrame, SuccessCarriesLengthAndBody) {
  Writer w;
  ASSERT_TRUE(run(w.ctx, write_reply_frame(w.stream, std::string_view("{\"a\":1}"))).has_value());
  // The explicit size of 16 (9 header bytes and 7 of body) is needed because the literal begins
  // with a zero byte, where a plain conversion would stop.
  EXPECT_EQ(w.stream.written, std::string("\x00\x07\x00\x00\x00\x00\x00\x00\x00{\"a\":1}", 16));
}

TEST(ReplyFrame, HeaderOnlyThenCallerBytes) {
  Writer w;
  // Only the header goes out, so the caller must send exactly that many bytes itself. Each length
  // byte is different, which makes a wrong byte order visible.
  ASSERT_TRUE(run(w.ctx, write_reply_header(w.stream, 0x0102030405060708ull)).has_value());
  EXPECT_EQ(hex_of(w.stream.written), "000807060504030201");
}

TEST(ReplyFrame, ErrorFrameForDenied) {
  Writer w;
  ASSERT_TRUE(run(w.ctx, write_error_frame(w.stream, ErrorCode::Denied, "x")).has_value());
  std::string body = R"({"code":"denied","message":"x"})";
  ASSERT_EQ(body.size(), 31u);
  // Status 01 marks an error, and 1f is the body length, 31.
  EXPECT_EQ(hex_of(w.stream.written.substr(0, 9)), "011f00000000000000");
  EXPECT_EQ(w.stream.written.substr(9), body);
}

TEST(ReplyFrame, ErrorMessageIsEscaped) {
  Writer w;
  ASSERT_TRUE(run(w.ctx, write_error_frame(w.stream, ErrorCode::Io, "a \"b\" \\ c\nd")).has_value());
  EXPECT_EQ(w.stream.written.substr(9), R"({"code":"io","message":"a \"b\" \\ c\nd"})");
}

TEST(ReplyFrame, EveryCodeHasItsWireName) {
  const std::pair<ErrorCode, const char*> codes[] = {
      {ErrorCode::NotFound, "not_found"},     {ErrorCode::Denied, "denied"},
      {ErrorCode::Exists, "exists"},          {ErrorCode::NotEmpty, "not_empty"},
      {ErrorCode::Unauthenticated, "unauthenticated"}, {ErrorCode::BadRequest, "bad_request"},
      {ErrorCode::PairingRefused, "pairing_refused"},  {ErrorCode::Io, "io"},
      {ErrorCode::Unsupported, "unsupported"}, {ErrorCode::Unavailable, "unavailable"},
      {ErrorCode::SignedOut, "signed_out"},   {ErrorCode::Unknown, "unknown"},
  };
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    auto [code, name] = codes[i];
    // The table's order is part of the test: each code's numeric value must equal its row, so a
    // code inserted in the middle of the enum fails here.
    EXPECT_EQ(static_cast<std::size_t>(code), i);
    Writer w;
    ASSERT_TRUE(run(w.ctx, write_error_frame(w.stream, code, "m")).has_value());
    EXPECT_EQ(w.stream.written.substr(9), fmt::format(R"({{"code":"{}","message":"m"}})", name));
  }
}

TEST(ReplyFrame, WriteFailuresAreIo) {
  Writer failing;
  failing.stream.write_error = std::make_error_code(std::errc::broken_pipe);
  auto broken = run(failing.ctx, write_reply_frame(failing.stream, std::string_view("abc")));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), NetError::Kind::Io);
  EXPECT_EQ(broken.error().text(), "io: " + std::make_error_code(std::errc::broken_pipe).message());

  // A peer that takes no bytes is a failure, never a silent success.
  Writer stuck;
  // Each write now reports success with zero bytes taken, so the error has to come from the
  // missing progress and not from the stream.
  stuck.stream.write_piece = 0;
  auto zero = run(stuck.ctx, write_error_frame(stuck.stream, ErrorCode::Io, "m"));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().text(), "io: failed to write whole buffer");
}

}  // namespace

namespace {

// A file name that is not UTF-8 must not turn the error body into text that is no JSON.
TEST(ReplyFrame, InvalidUtf8InAMessageStaysValidJson) {
  asio::io_context ctx;
  MemoryStream stream(ctx.get_executor(), "");
  // The byte E9 is followed by a space and so starts no valid UTF-8 sequence. It is replaced by
  // U+FFFD, written EF BF BD, and the text around it is kept.
  ASSERT_TRUE(run(ctx, write_error_frame(stream, ErrorCode::NotFound, "caf\xe9 was not found")).has_value());
  auto body = stream.written.substr(9);
  EXPECT_EQ(body, "{\"code\":\"not_found\",\"message\":\"caf\xef\xbf\xbd was not found\"}");
  EXPECT_TRUE(pellix::json::validate(body).has_value());
}

}  // namespace
