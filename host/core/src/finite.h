#pragma once
// A stored floating-point value that is always finite.
//
// The writers put a non-finite double down as null, and the store readers refuse null for these
// members, so one NaN handed to a record would make its whole file unreadable at the next start
// (for "host.json": the host would not start at all). The value is made finite (0) the moment it
// is assigned instead.

#include <cmath>

#include "pellix/json/codec.h"

namespace pellix::host {

class Finite {
public:
  constexpr Finite() = default;
  Finite(double value) : value_(std::isfinite(value) ? value : 0.0) {}  // NOLINT: stands in for a double

  constexpr operator double() const { return value_; }  // NOLINT: reads as a plain double
  constexpr double value() const { return value_; }

  friend constexpr bool operator==(Finite, Finite) = default;

private:
  double value_ = 0.0;
};

}  // namespace pellix::host

template <>
struct pellix::json::Codec<pellix::host::Finite> {
  static bool read(Reader& r, pellix::host::Finite& out) {
    double value = 0;
    if (!r.read_double(value)) return false;
    out = value;
    return true;
  }
  static void write(Writer& w, pellix::host::Finite value) { w.number(value.value()); }
};
