#include "pellix/host/core/runtime.h"

#include <gtest/gtest.h>

#include <string>

#include "host_support.h"

using namespace pellix::host;

namespace {

// g++ 12 destroys a temporary with a non-trivial destructor inside a co_await expression twice, so
// jobs that own data are named first, and temporaries capture by reference.
asio::awaitable<std::size_t> measure(asio::thread_pool& pool, std::string text) {
  auto job = [text] { return text.size(); };
  std::size_t first = co_await run_blocking(pool, job);
  std::size_t second = co_await run_blocking(pool, [&text] { return text.size(); });
  co_return first + second;
}

}  // namespace

TEST(RunBlocking, ANamedJobThatOwnsItsDataIsDestroyedOnce) {
  Runtime rt(1, 1);
  EXPECT_EQ(pellix::host::testing::run(rt, measure(rt.blocking_pool(), std::string(64, 'x'))), 128u);
}
