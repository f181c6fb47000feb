// The library and media kinds. Until the library's and the media extras' handling is part of this
// build, each answers as a kind this host does not do yet.

#include "pellix/host/server_dispatch.h"

namespace pellix::host {

asio::awaitable<Handled> handle_library(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_library_art(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_progress(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_collections(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_thumbnail(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_stars(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_subtitles(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

}  // namespace pellix::host
