#pragma once
// Shared pieces of the network tests: an in-memory Asio stream and a way to run one coroutine.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace pellix::net::test {

// A stream over bytes in memory. Reads hand out at most `read_piece` bytes at a time and end with
// `end_error` once the input is used up; writes take at most `write_piece` bytes each, or fail
// with `write_error`.
class MemoryStream {
public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type executor, std::string input) : executor_(std::move(executor)), input_(std::move(input)) {}

  executor_type get_executor() { return executor_; }

  std::size_t read_piece = std::numeric_limits<std::size_t>::max();
  std::error_code end_error = asio::error::eof;
  std::size_t write_piece = std::numeric_limits<std::size_t>::max();
  std::error_code write_error;

  std::string written;
  std::size_t consumed() const { return position_; }
  // The largest buffer a reader offered: how much memory it committed before the bytes came.
  std::size_t largest_read_buffer = 0;

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          largest_read_buffer = std::max(largest_read_buffer, asio::buffer_size(buffers));
          std::error_code ec;
          std::size_t n = 0;
          if (position_ == input_.size()) {
            ec = end_error;
          } else {
            auto left = std::min(read_piece, input_.size() - position_);
            n = asio::buffer_copy(buffers, asio::buffer(input_.data() + position_, left));
            position_ += n;
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          std::error_code ec = write_error;
          std::size_t n = 0;
          if (!ec) {
            std::string bytes(asio::buffer_size(buffers), '\0');
            asio::buffer_copy(asio::buffer(bytes), buffers);
            n = std::min(write_piece, bytes.size());
            written.append(bytes, 0, n);
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

private:
  template <class Handler>
  void complete(Handler handler, std::error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(handler, executor_);
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
  }

  executor_type executor_;
  std::string input_;
  std::size_t position_ = 0;
};

// Runs the context until one coroutine ends (other tasks on it stay parked) and gives its result.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T value) {
    ctx.stop();
    if (e) {
      failure = e;
    } else {
      result.emplace(std::move(value));
    }
  });
  ctx.run();
  ctx.restart();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Output of a shell command, for checks against the openssl command-line tool.
inline std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline std::string bytes_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace pellix::net::test
