#pragma once
// The asynchronous runtime the dashboard commands run on.

#include <asio/any_io_executor.hpp>

namespace pellix::shell {

asio::any_io_executor command_executor();

}  // namespace pellix::shell
