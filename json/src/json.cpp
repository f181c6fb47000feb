/*
 * Checks a text by skipping one value and letting only whitespace follow it.
 */
#include "pellix/json/json.h"

namespace pellix::json {

std::expected<void, Error> validate(std::string_view text) {
  Reader reader(text);
  if (!reader.skip_value() || !reader.finish()) return std::unexpected(reader.error());
  return {};
}

}  // namespace pellix::json
