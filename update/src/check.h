#pragma once
// The release check: one request to the release feed, answered as the Release on offer or none.

#include <expected>
#include <optional>
#include <string_view>

#include "pellix/update/client.h"
#include "pellix/update/error.h"
#include "pellix/update/release.h"

namespace pellix::update {

inline constexpr std::string_view release_owner = "pellix";
inline constexpr std::string_view release_repository = "pellix-host";
inline constexpr std::chrono::seconds check_timeout{20};

// Blocking: run it on the blocking pool. Keeps nothing and retries nothing.
std::expected<std::optional<Release>, UpdateError> check_for_update(std::string_view running,
                                                                    const UpdaterSettings& settings = {});

}  // namespace pellix::update
