#pragma once
// Typed codecs: how each member kind is read and written, and the declarative record form. Most code
// wants json.h, which wraps these in read<T>() / write() / try_write(); this header alone (without
// <expected>) is what the fuzz target builds on.
//
// A codec is a struct with
//   static bool read(Reader& r, T& out);           // false once a fault is recorded in `r`
//   static void write(Writer& w, const T& value);  // or, when writing can fail:
//   static constexpr bool fallible = true;  static bool write(Writer& w, const T& value);  // w.fail(...)
// Codec<T> is the codec of T; specialise it for a type of your own, or give one member its own codec
// with field_with<MyCodec>(...). OptionalWith / ListWith / MapWith wrap a member codec for
// std::optional, std::vector and text-keyed maps of such members.

#include <array>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellix/json/reader.h"
#include "pellix/json/writer.h"

namespace pellix::json {

template <class T>
struct Codec;

namespace detail {

template <class C>
constexpr bool fallible() {
  if constexpr (requires { C::fallible; }) {
    return C::fallible;
  } else {
    return false;
  }
}

template <class C, class T>
bool write_with(Writer& w, const T& value) {
  if constexpr (fallible<C>()) {
    return C::write(w, value);
  } else {
    C::write(w, value);
    return true;
  }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t>;

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool u = std::is_unsigned_v<T>;
  if constexpr (sizeof(T) == 1) return u ? "u8" : "i8";
  if constexpr (sizeof(T) == 2) return u ? "u16" : "i16";
  if constexpr (sizeof(T) == 4) return u ? "u32" : "i32";
  if constexpr (sizeof(T) == 8) return u ? "u64" : "i64";
}

}  // namespace detail

// ---- Scalars ----

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool value) { w.boolean(value); }
};

template <detail::Integer T>
struct Codec<T> {
  static_assert(sizeof(T) <= 8);
  static bool read(Reader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t value = 0;
      if (!r.read_unsigned(std::numeric_limits<T>::max(), detail::integer_name<T>(), value)) return false;
      out = static_cast<T>(value);
    } else {
      std::int64_t value = 0;
      if (!r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::integer_name<T>(),
                         value)) {
        return false;
      }
      out = static_cast<T>(value);
    }
    return true;
  }
  static void write(Writer& w, T value) {
    if constexpr (std::is_unsigned_v<T>) {
      w.unsigned_integer(value);
    } else {
      w.signed_integer(value);
    }
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& out) { return r.read_double(out); }
  static void write(Writer& w, double value) { w.number(value); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& value) { w.string(value); }
};

// ---- Enumerations by variant name ----
//
//   enum class ItemKind { Film, Series };
//   template <> struct pellix::json::EnumTexts<ItemKind> {
//     static constexpr EnumText<ItemKind> texts[] = {{ItemKind::Film, "film"}, {ItemKind::Series, "series"}};
//   };

template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

template <class E>
struct EnumTexts;

template <class E>
  requires std::is_enum_v<E> && requires { EnumTexts<E>::texts; }
struct Codec<E> {
  static constexpr std::size_t count = std::size(EnumTexts<E>::texts);
  static constexpr auto name_table = [] {
    std::array<std::string_view, count> names{};
    for (std::size_t i = 0; i < count; ++i) names[i] = EnumTexts<E>::texts[i].text;
    return names;
  }();

  static bool read(Reader& r, E& out) {
    std::size_t index = 0;
    if (!r.read_variant(name_table, index)) return false;
    out = EnumTexts<E>::texts[index].value;
    return true;
  }
  static void write(Writer& w, E value) {
    for (const auto& entry : EnumTexts<E>::texts) {
      if (entry.value == value) return w.string(entry.text);
    }
    unlisted_enum_value(static_cast<long long>(std::to_underlying(value)));
  }
};

// ---- Optional values, lists, maps with text keys ----

template <class Inner>
struct OptionalWith {
  static constexpr bool fallible = detail::fallible<Inner>();

  template <class T>
  static bool read(Reader& r, std::optional<T>& out) {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      out.reset();
      return true;
    }
    return Inner::read(r, out.emplace());
  }
  template <class T>
  static bool write(Writer& w, const std::optional<T>& value) {
    if (!value) {
      w.null();
      return true;
    }
    return detail::write_with<Inner>(w, *value);
  }
};

template <class Inner>
struct ListWith {
  static constexpr bool fallible = detail::fallible<Inner>();

  template <class T, class A>
  static bool read(Reader& r, std::vector<T, A>& out) {
    if (!r.begin_array("a sequence")) return false;
    out.clear();
    for (;;) {
      const int next = r.next_element();
      if (next < 0) return false;
      if (next == 0) break;
      if (!Inner::read(r, out.emplace_back())) return false;
    }
    return r.end_array();
  }
  template <class T, class A>
  static bool write(Writer& w, const std::vector<T, A>& value) {
    w.begin_array();
    for (const auto& element : value) {
      w.element();
      if (!detail::write_with<Inner>(w, element)) return false;
    }
    w.end_array();
    return true;
  }
};

// A key given twice keeps the later value.
template <class Inner>
struct MapWith {
  static constexpr bool fallible = detail::fallible<Inner>();

  template <class M>
  static bool read(Reader& r, M& out) {
    if (!r.begin_object("a map")) return false;
    out.clear();
    for (;;) {
      std::string_view key;
      const int next = r.next_key(key);
      if (next < 0) return false;
      if (next == 0) break;
      auto [it, inserted] = out.try_emplace(std::string(key));
      if (!inserted) it->second = typename M::mapped_type{};
      if (!r.colon() || !Inner::read(r, it->second)) return false;
    }
    return r.end_object();
  }
  template <class M>
  static bool write(Writer& w, const M& value) {
    w.begin_object();
    for (const auto& [key, element] : value) {
      w.key(key);
      if (!detail::write_with<Inner>(w, element)) return false;
    }
    w.end_object();
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalWith<Codec<T>> {};
template <class T, class A>
struct Codec<std::vector<T, A>> : ListWith<Codec<T>> {};
template <class T, class Compare, class A>
struct Codec<std::map<std::string, T, Compare, A>> : MapWith<Codec<T>> {};
template <class T, class Hash, class Eq, class A>
struct Codec<std::unordered_map<std::string, T, Hash, Eq, A>> : MapWith<Codec<T>> {};

// ---- Records ----
//
// A record lists its keys once, in declared order (the written order, the order of the array form and
// the order in which missing keys are reported), in a static json_record():
//
//   struct Measured {
//     std::string by;
//     std::uint32_t atOnce = 0;
//     double speed = 0;
//     std::int64_t at = 0;
//     std::uint32_t settings = 0;
//
//     static constexpr auto json_record() {
//       using namespace pellix::json;
//       return record("Measured",  // "struct Measured", "struct Measured with 5 elements"
//                     field("by", &Measured::by), field("atOnce", &Measured::atOnce),
//                     field("speed", &Measured::speed), field("at", &Measured::at),
//                     field("settings", &Measured::settings, Defaulted));
//     }
//   };
//
// Modes (combine with |):
//   Required    (none given) a missing key fails: "missing field `k`", or "invalid length" in an array.
//               A std::optional member is the exception: missing from an object it reads as none,
//               missing from an array it fails unless also Defaulted.
//   Defaulted   missing from an object or an array, the member keeps the value that a default-
//               constructed record holds (so defaults are member initialisers).
//   OmitAbsent  a std::optional member that holds nothing is not written (neither key nor null).
//   OmitEmpty   a list, map or text that is empty is not written.
//   ReadOnly    read like any other key, never written.
// Keys a record does not define are read over; a defined key given twice fails.

enum Mode : unsigned {
  Required = 0,
  Defaulted = 1u << 0,
  OmitAbsent = 1u << 1,
  OmitEmpty = 1u << 2,
  ReadOnly = 1u << 3,
};

constexpr Mode operator|(Mode a, Mode b) { return static_cast<Mode>(static_cast<unsigned>(a) | static_cast<unsigned>(b)); }

// C is void for the member type's own Codec, named lazily so that declaring a record never
// instantiates the codecs of its members (argument-dependent lookup would otherwise do so).
template <class Owner, class Member, class C>
struct Field {
  using owner_type = Owner;
  using member_type = Member;
  using codec_type = std::conditional_t<std::is_void_v<C>, Codec<Member>, C>;
  std::string_view key;
  Member Owner::*member;
  Mode mode;
};

template <class Owner, class Member>
constexpr Field<Owner, Member, void> field(std::string_view key, Member Owner::*member, Mode mode = Required) {
  return {key, member, mode};
}

// A member read and written by a codec of the owner's choosing.
template <class C, class Owner, class Member>
constexpr Field<Owner, Member, C> field_with(std::string_view key, Member Owner::*member, Mode mode = Required) {
  return {key, member, mode};
}

template <class... Fields>
struct RecordSpec {
  std::string_view name;
  std::tuple<Fields...> fields;
};

template <class... Fields>
constexpr RecordSpec<Fields...> record(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

template <class T>
concept Record = requires { T::json_record(); };

namespace detail {

template <class Fields, std::size_t... I>
constexpr bool any_fallible(std::index_sequence<I...>) {
  return (fallible<typename std::tuple_element_t<I, Fields>::codec_type>() || ... || false);
}

template <class Fields, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> keys_of(const Fields& fields, std::index_sequence<I...>) {
  return {std::get<I>(fields).key...};
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static constexpr auto spec = T::json_record();
  using Fields = std::remove_cvref_t<decltype(T::json_record().fields)>;
  static constexpr std::size_t count = std::tuple_size_v<Fields>;

  static constexpr bool fallible = detail::any_fallible<Fields>(std::make_index_sequence<count>{});

  static bool read(Reader& r, T& out) {
    char next = 0;
    if (!r.peek_value(next)) return false;
    if (next == '{') return r.open() && read_object(r, out);
    if (next == '[') return r.open() && read_array(r, out);
    return r.fail_invalid_type(std::string("struct ").append(spec.name));
  }

  static bool write(Writer& w, const T& value) {
    w.begin_object();
    const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (write_member<I>(w, value) && ... && true);
    }(std::make_index_sequence<count>{});
    if (!ok) return false;
    w.end_object();
    return true;
  }

 private:
  static constexpr auto key_table = detail::keys_of(spec.fields, std::make_index_sequence<count>{});

  using MemberReader = bool (*)(Reader&, T&);

  template <std::size_t I>
  static bool read_member(Reader& r, T& out) {
    constexpr auto f = std::get<I>(spec.fields);
    return std::tuple_element_t<I, Fields>::codec_type::read(r, out.*(f.member));
  }

  template <std::size_t... I>
  static constexpr std::array<MemberReader, count> readers(std::index_sequence<I...>) {
    return {&read_member<I>...};
  }
  static constexpr std::array<MemberReader, count> reader_table = readers(std::make_index_sequence<count>{});

  static std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < count; ++i) {
      if (key_table[i] == key) return i;
    }
    return count;
  }

  // A member that did not appear in the object form.
  template <std::size_t I>
  static bool settle_missing(Reader& r, T& out) {
    constexpr auto f = std::get<I>(spec.fields);
    using M = typename std::tuple_element_t<I, Fields>::member_type;
    if constexpr ((f.mode & Defaulted) != 0) {
      return true;
    } else if constexpr (detail::is_optional<M>::value) {
      out.*(f.member) = std::nullopt;
      return true;
    } else {
      return r.fail_missing_field(f.key);
    }
  }

  static bool read_object(Reader& r, T& out) {
    std::bitset<count == 0 ? 1 : count> seen;
    for (;;) {
      std::string_view key;
      const int next = r.next_key(key);
      if (next < 0) return false;
      if (next == 0) break;
      const std::size_t i = index_of(key);
      if (i == count) {
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      if (seen[i]) return r.fail_duplicate_field(key_table[i]);
      seen[i] = true;
      if (!r.colon() || !reader_table[i](r, out)) return false;
    }
    const bool settled = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ((seen[I] || settle_missing<I>(r, out)) && ... && true);
    }(std::make_index_sequence<count>{});
    return settled && r.end_object();
  }

  template <std::size_t I>
  static bool read_position(Reader& r, T& out, bool& ended) {
    constexpr auto f = std::get<I>(spec.fields);
    if (!ended) {
      const int next = r.next_element();
      if (next < 0) return false;
      if (next > 0) return std::tuple_element_t<I, Fields>::codec_type::read(r, out.*(f.member));
      ended = true;
    }
    if constexpr ((f.mode & Defaulted) != 0) {
      return true;
    } else {
      return r.fail_invalid_length(I, spec.name, count);
    }
  }

  static bool read_array(Reader& r, T& out) {
    bool ended = false;
    const bool read_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (read_position<I>(r, out, ended) && ... && true);
    }(std::make_index_sequence<count>{});
    return read_all && r.end_array();
  }

  template <std::size_t I>
  static bool write_member(Writer& w, const T& value) {
    constexpr auto f = std::get<I>(spec.fields);
    using M = typename std::tuple_element_t<I, Fields>::member_type;
    using C = typename std::tuple_element_t<I, Fields>::codec_type;
    if constexpr ((f.mode & ReadOnly) != 0) {
      return true;
    } else {
      const M& member = value.*(f.member);
      if constexpr ((f.mode & OmitAbsent) != 0) {
        static_assert(detail::is_optional<M>::value, "OmitAbsent needs a std::optional member");
        if (!member.has_value()) return true;
      }
      if constexpr ((f.mode & OmitEmpty) != 0) {
        static_assert(requires { member.empty(); }, "OmitEmpty needs a member with empty()");
        if (member.empty()) return true;
      }
      w.key(f.key);
      return detail::write_with<C>(w, member);
    }
  }
};

// ---- Reading and writing whole values with a given codec ----

template <class T, class C = Codec<T>>
bool read_value(Reader& r, T& out) {
  return C::read(r, out);
}

template <class T, class C = Codec<T>>
bool write_value(Writer& w, const T& value) {
  return detail::write_with<C>(w, value);
}

// Whether writing a T can fail (only through a codec that declares itself fallible).
template <class T, class C = Codec<T>>
inline constexpr bool can_fail_to_write = detail::fallible<C>();

}  // namespace pellix::json
