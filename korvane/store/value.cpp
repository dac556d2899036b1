/*
 * Gives two ways to read a database value: the as_ accessors throw when it holds another type,
 * while int_or_absent and text_or_absent return an absent result. The accessors share one template
 * that returns a reference into the variant, so text and blobs are not copied, and the reference
 * is good only until the value is changed or destroyed.
 */
#include "korvane/store/value.hpp"

#include <cmath>
#include <sstream>

#include "korvane/util/error.hpp"

namespace korvane {

namespace {

template <class T>
const T& get_or_throw(const Value::Storage& v, const char* wanted) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  throw Error(std::string("database value is not ") + wanted);
}

}  // namespace

std::int64_t Value::as_int() const { return get_or_throw<std::int64_t>(v_, "an integer"); }
double Value::as_real() const { return get_or_throw<double>(v_, "a real"); }
const std::string& Value::as_text() const { return get_or_throw<std::string>(v_, "text"); }
const Bytes& Value::as_blob() const { return get_or_throw<Bytes>(v_, "a blob"); }

std::string to_piece(const Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(double d) const {
      std::ostringstream out;
      // Seventeen significant digits identify a double exactly, so 0.1 comes out as
      // 0.10000000000000001.
      out.precision(17);
      out << d;
      return out.str();
    }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return std::string(b.begin(), b.end()); }
  };
  return std::visit(Visitor{}, value.storage());
}

std::optional<std::int64_t> int_or_absent(const Value& value) {
  if (value.is_int()) return value.as_int();
  if (!value.is_real()) return std::nullopt;
  // Only a real whose whole part fits in 64 bits converts; casting any other (or NaN) is
  // undefined, and a damaged file can hold one.
  const double whole = std::trunc(value.as_real());
  // 2^63 is exact as a double but one above the largest int64, hence the half-open range: -2^63
  // converts, 2^63 does not.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // NaN fails both comparisons, so the negated test rejects it too.
  if (!(whole >= -kTwoTo63 && whole < kTwoTo63)) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::optional<std::string> text_or_absent(const Value& value) {
  if (value.is_text()) return value.as_text();
  return std::nullopt;
}

}  // namespace korvane
