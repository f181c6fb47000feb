#pragma once
// Runs one coroutine on a benchmark client's own io_context, on the calling thread, to its end.

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace pellix::bench {

template <class T>
T run_on(asio::io_context& ctx, asio::awaitable<T> work) {
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.restart();
  ctx.run();
  return std::move(*out);
}

}  // namespace pellix::bench
