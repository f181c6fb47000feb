// The share-path check on arbitrary text: what it lets through must be a plain relative path.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pellix/net/protocol.h"

using namespace pellix::net;

namespace {

// Aborts in every build, unlike assert, which NDEBUG removes; the fuzzer reports the abort as a
// crash.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  auto cleaned = clean_share_path(path);
  if (!cleaned) {
    auto* unsafe = cleaned.error().get<ProtoError::UnsafePath>();
    // A refusal must be of this one kind and quote the input unchanged at its start.
    check(unsafe != nullptr && unsafe->text.starts_with(path));
    return 0;
  }
  const std::string& out = *cleaned;
  check(!out.empty() && out.size() <= size);
  check(out.find('\\') == std::string::npos && out.find('\0') == std::string::npos);
  check(out.front() != '/' && out.back() != '/' && out.find("//") == std::string::npos);
  // Refuses a drive prefix such as "C:"; | 0x20 folds the letter to lower case, 0x43 to 0x63.
  check(!(out.size() >= 2 && out[1] == ':'  && ((out[0] | 0x20) >= 'a' && (out[0] | 0x20) <= 'z')));
  std::size_t start = 0;
  // With "a/b" the segments start at 0 and 2, then start becomes 4 and the loop ends.
  while (start <= out.size()) {
    auto end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    auto segment = std::string_view(out).substr(start, end - start);
    check(!segment.empty() && segment != "." && segment != "..");
    // Windows drops trailing dots and spaces, so "a." would name the same file as "a".
    check(segment.back() != '.' && segment.back() != ' ');
    start = end + 1;
  }
  // Cleaning is idempotent.
  auto again = clean_share_path(out);
  check(again.has_value() && *again == out);
  return 0;
}
