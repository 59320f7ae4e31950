#include "qo-map.h"

#define QO_EXPORT __attribute__((visibility("default")))

namespace qo {

QO_EXPORT bool
value_equal(const value &a, const value &b) noexcept
{
  /* std::variant compares the index first and then the held values with
   * their own operator==, which for doubles is the numeric comparison. */
  return a == b;
}

QO_EXPORT const char *
alternative_name(std::size_t index) noexcept
{
  static const char *const names[alternative_count] = {
    "empty",  "boolean", "byte",    "double",  "int16",   "int32", "int64", "uint16", "uint32",
    "uint64", "pair32i", "quad32i", "pair32u", "quad32u", "paird", "quadd", "string",
  };
  return index < alternative_count ? names[index] : "invalid";
}

} // namespace qo
