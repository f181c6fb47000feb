#pragma once
// What the host's fuzz targets check of a record read from arbitrary bytes: whatever reads writes, the
// text written reads again, and the value read again is the one first read and writes the same bytes.

#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include "pellix/json/json.h"

namespace pellix::host::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// `same` compares two values of T as far as writing keeps them; `writable` says whether a value that
// read may still refuse to be written (and the write must then fail, not throw or crash).
template <class T, class Same, class Writable>
void round_trip(std::string_view text, Same same, Writable writable) {
  auto first = json::read<T>(text);
  if (!first) {
    check(!first.error().message().empty());
    return;
  }
  for (auto layout : {json::Layout::Compact, json::Layout::Indented}) {
    auto written = json::try_write(*first, layout);
    if (!written) {
      check(!writable(*first));
      return;
    }
    auto again = json::read<T>(*written);
    check(again.has_value());
    check(same(*first, *again));
    auto rewritten = json::try_write(*again, layout);
    check(rewritten.has_value() && *rewritten == *written);
  }
}

template <class T>
void round_trip(std::string_view text) {
  round_trip<T>(text, [](const T& a, const T& b) { return a == b; }, [](const T&) { return true; });
}

}  // namespace pellix::host::fuzz
