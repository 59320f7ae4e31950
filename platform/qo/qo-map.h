/* qo-map.h: the in-house ordered settings map.
 *
 * A qo::map is an ordered map from byte-string keys to a value of
 * seventeen alternatives. Keys sort in plain byte order (unsigned byte
 * comparison, a proper prefix first), and lookups take a C string without
 * building a key object.
 */
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace qo {

/* The alternatives, in index order. The index is what typed checks and the
 * tagged wire form use, so this order must never change. */
using value = std::variant<std::monostate,               /* 0  empty */
                           bool,                         /* 1  boolean */
                           std::uint8_t,                 /* 2  byte */
                           double,                       /* 3  double */
                           std::int16_t,                 /* 4 */
                           std::int32_t,                 /* 5 */
                           std::int64_t,                 /* 6 */
                           std::uint16_t,                /* 7 */
                           std::uint32_t,                /* 8 */
                           std::uint64_t,                /* 9 */
                           std::array<std::int32_t, 2>,  /* 10 */
                           std::array<std::int32_t, 4>,  /* 11 */
                           std::array<std::uint32_t, 2>, /* 12 */
                           std::array<std::uint32_t, 4>, /* 13 */
                           std::array<double, 2>,        /* 14 */
                           std::array<double, 4>,        /* 15 */
                           std::string>;                 /* 16 string */

inline constexpr std::size_t alternative_count = std::variant_size_v<value>;
static_assert(alternative_count == 17);

enum alternative : std::size_t
{
  EMPTY = 0,
  BOOLEAN = 1,
  BYTE = 2,
  DOUBLE = 3,
  INT16 = 4,
  INT32 = 5,
  INT64 = 6,
  UINT16 = 7,
  UINT32 = 8,
  UINT64 = 9,
  PAIR32I = 10,
  QUAD32I = 11,
  PAIR32U = 12,
  QUAD32U = 13,
  PAIRD = 14,
  QUADD = 15,
  STRING = 16,
};

/* Byte-order comparison that accepts std::string, string_view and C strings
 * alike, so find("key") compares in place. A C string is measured on every
 * comparison; callers that look up often measure once and pass a
 * string_view. */
struct key_less
{
  using is_transparent = void;

  static std::string_view view(const std::string &s) noexcept { return s; }
  static std::string_view view(std::string_view s) noexcept { return s; }
  static std::string_view view(const char *s) noexcept { return std::string_view(s); }

  /* Settings keys are short and share long prefixes ("buffer.", "socket."),
   * so eight bytes at a time, loaded big-endian to keep byte order, beat a
   * call to memcmp. */
  static bool less(std::string_view l, std::string_view r) noexcept
  {
    const char *a = l.data(), *b = r.data();
    std::size_t n = l.size() < r.size() ? l.size() : r.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = __builtin_bswap64(x);
          y = __builtin_bswap64(y);
        }
        return x < y;
      }
    }
    for (; i < n; i++)
      if (a[i] != b[i])
        return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return l.size() < r.size();
  }

  template <typename A, typename B> bool operator()(const A &a, const B &b) const noexcept
  {
    return less(view(a), view(b));
  }
};

using map = std::map<std::string, value, key_less>;

/* Value equality: same alternative and equal contents; doubles compare
 * numerically, so NaN equals nothing and 0.0 equals -0.0. */
bool value_equal(const value &a, const value &b) noexcept;

/* Human-readable name of an alternative index, for diagnostics. */
const char *alternative_name(std::size_t index) noexcept;

} // namespace qo
