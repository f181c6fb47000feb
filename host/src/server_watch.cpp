// The change feed. Until the folder watcher's feed is part of this build, Watch answers as a kind
// this host does not do yet.

#include "pellix/host/server_dispatch.h"

namespace pellix::host {

asio::awaitable<Handled> handle_watch(Request& r) { co_return co_await answer_not_yet_available(r.stream); }

}  // namespace pellix::host
