/*
 * Asks the feed for the latest release in one exchange, gathers the body in memory, parses it and
 * lets pick_installer decide whether it is an offer for the running version. Errors are sorted by
 * how far the exchange came: no good answer, a refusing status, or a body that cannot be read or
 * parsed.
 */
#include "pellix/update/check.h"

#include <fmt/format.h>

namespace pellix::update {

std::expected<std::optional<Release>, UpdateError> check_for_update(std::string_view running,
                                                                    const UpdaterSettings& settings) {
  auto client = updater_client(settings);
  if (!client) return std::unexpected(client.error());

  std::uint16_t status = 0;
  std::string body;
  Exchange exchange{
      .url = fmt::format("{}/repos/{}/{}/releases/latest", settings.api_base, release_owner, release_repository),
      .headers = {"Accept: application/vnd.github+json"},
      .timeout = check_timeout,
      .on_head =
          [&](const AnswerHead& head) {
            // Kept outside the exchange because its result tells only how it ended. It stays 0
            // until a head arrives, which the switch below takes as unreachable.
            status = head.status;
            return status >= 200 && status <= 299;  // a refused answer's body is not read
          },
      .on_piece =
          [&](std::string_view piece) {
            body.append(piece);
            return true;
          },
      .stalled = {},
      .poll_slice = settings.poll_slice,
  };
  const ExchangeResult result = client->run(exchange);
  switch (result.end) {
    case ExchangeEnd::Done: break;
    // Only on_head can stop this exchange, as on_piece accepts everything, so status holds the
    // refused code, such as 404.
    case ExchangeEnd::Stopped: return std::unexpected(UpdateError::bad_status(status));
    case ExchangeEnd::Failed:
    case ExchangeEnd::Stalled:
      // A failure after a good head is a body that could not be read.
      if (status >= 200 && status <= 299) return std::unexpected(UpdateError::unreadable(result.error));
      return std::unexpected(UpdateError::unreachable(result.error));
  }

  const auto release = read_gh_release(body);
  if (!release) return std::unexpected(UpdateError::unreadable("error decoding response body"));
  return pick_installer(*release, running, settings.installers);
}

}  // namespace pellix::update
