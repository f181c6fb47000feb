#pragma once
// JSON text of every store, device body and dashboard record: the typed one-pass reader with exact
// error texts, and the compact and indented writers.
//
//   #include "pellix/json/json.h"
//
//   enum class ItemKind { Film, Series };
//   template <> struct pellix::json::EnumTexts<ItemKind> {
//     static constexpr EnumText<ItemKind> texts[] = {{ItemKind::Film, "film"}, {ItemKind::Series, "series"}};
//   };
//
//   struct Resolution {
//     std::uint32_t width = 0;
//     std::uint32_t height = 0;
//     static constexpr auto json_record() {
//       using namespace pellix::json;
//       return record("Resolution", field("width", &Resolution::width), field("height", &Resolution::height));
//     }
//     bool operator==(const Resolution&) const = default;
//   };
//
//   struct Item {
//     std::string id;                            // required
//     ItemKind kind = ItemKind::Film;            // required, "film" or "series"
//     std::optional<std::uint16_t> year;         // left out when absent; may be missing from an array
//     std::vector<std::string> tags;             // defaulted, left out when empty
//     bool hasArt = false;                       // defaulted
//     std::optional<Resolution> resolution;      // null when absent; an array must hold it
//     bool legacy = false;                       // read, never written
//     static constexpr auto json_record() {
//       using namespace pellix::json;
//       return record("Item",
//                     field("id", &Item::id),
//                     field("kind", &Item::kind),
//                     field("year", &Item::year, OmitAbsent | Defaulted),
//                     field("tags", &Item::tags, Defaulted | OmitEmpty),
//                     field("hasArt", &Item::hasArt, Defaulted),
//                     field("resolution", &Item::resolution),
//                     field("legacy", &Item::legacy, Defaulted | ReadOnly));
//     }
//   };
//
//   std::expected<Item, pellix::json::Error> item = pellix::json::read<Item>(R"({"id":"f1","kind":"film"})");
//   // item.error().message(): e.g. "missing field `id` at line 1 column 2"
//   std::string compact = pellix::json::write(*item);                       // {"id":"f1","kind":"film",...}
//   std::string indented = pellix::json::write(*item, pellix::json::Layout::Indented);
//   auto sizes = pellix::json::read<std::unordered_map<std::string, Resolution>>(text);  // plain maps and
//   auto list = pellix::json::read<std::vector<Item>>(text);                            // lists at the top
//
// A member with a way of its own (a path that may not be valid Unicode, bytes as hex text, ...) gets a
// codec (see codec.h):
//
//   struct PathText {
//     static constexpr bool fallible = true;
//     static bool read(pellix::json::Reader& r, std::filesystem::path& out) {
//       std::string text;
//       if (!r.read_string(text, "path string")) return false;
//       out = text;
//       return true;
//     }
//     static bool write(pellix::json::Writer& w, const std::filesystem::path& value) {
//       if (!pellix::json::is_utf8(value.native())) { w.fail("path contains invalid UTF-8 characters"); return false; }
//       w.string(value.native());
//       return true;
//     }
//   };
//   field_with<pellix::json::OptionalWith<PathText>>("vault_path", &HostConfig::vault_path)
//
// A record with such a member is written with try_write (write() refuses it at compile time).

#include <expected>
#include <string>
#include <string_view>

#include "pellix/json/codec.h"
#include "pellix/json/reader.h"
#include "pellix/json/writer.h"

namespace pellix::json {

// Reads one T from the whole text; only whitespace may stand around it.
template <class T, class C = Codec<T>>
std::expected<T, Error> read(std::string_view text) {
  Reader reader(text);
  T value{};
  if (!C::read(reader, value) || !reader.finish()) return std::unexpected(reader.error());
  return value;
}

// The text of a value whose writing cannot fail.
template <class T, class C = Codec<T>>
std::string write(const T& value, Layout layout = Layout::Compact) {
  static_assert(!detail::fallible<C>(), "this value has a member whose writing can fail: use try_write");
  Writer writer(layout);
  C::write(writer, value);
  return writer.take();
}

// The text of any value, or the message of the codec that could not write its member.
template <class T, class C = Codec<T>>
std::expected<std::string, Error> try_write(const T& value, Layout layout = Layout::Compact) {
  Writer writer(layout);
  if (!detail::write_with<C>(writer, value)) return std::unexpected(Error{writer.error_text()});
  return writer.take();
}

// Whether the text is exactly one well-formed JSON value (of any kind, nested to any depth).
std::expected<void, Error> validate(std::string_view text);

}  // namespace pellix::json
