// The file kinds: listing, describing and reading vault files, the archive stream, uploads, and the
// changes of folders and entries. Until the vault's file jobs are part of this build, each answers
// as a kind this host does not do yet.

#include "pellix/host/server_dispatch.h"

namespace pellix::host {

asio::awaitable<Handled> handle_list(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_stat(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_read(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_read_batch(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_write_begin(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_write_chunk(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_write_commit(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_write_abort(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_mkdir(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_rename(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_remove(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_space(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

asio::awaitable<Handled> handle_copy(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

}  // namespace pellix::host
