/* sim-map.cpp: GVariant form and typed lookups of settings maps. */
#include "sim-map.h"

#include "kelo-qo-variant.h"

#include <cmath>
#include <vector>

namespace {

// Widens a numeric variant to double so that group_value can collect mixed elements in one array.
// Booleans, strings and nested variants are refused with out untouched. Integers of 64 bits beyond
// 2^53 may lose their low bits.
bool
number_of(GVariant *v, double *out)
{
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_BYTE:
      *out = g_variant_get_byte(v);
      return true;
    case G_VARIANT_CLASS_INT16:
      *out = g_variant_get_int16(v);
      return true;
    case G_VARIANT_CLASS_UINT16:
      *out = g_variant_get_uint16(v);
      return true;
    case G_VARIANT_CLASS_INT32:
      *out = g_variant_get_int32(v);
      return true;
    case G_VARIANT_CLASS_UINT32:
      *out = g_variant_get_uint32(v);
      return true;
    case G_VARIANT_CLASS_INT64:
      *out = (double)g_variant_get_int64(v);
      return true;
    case G_VARIANT_CLASS_UINT64:
      *out = (double)g_variant_get_uint64(v);
      return true;
    case G_VARIANT_CLASS_DOUBLE:
      *out = g_variant_get_double(v);
      return true;
    default:
      return false;
  }
}

/* Arrays and tuples of 2 or 4 numbers become pairs and quads; the element
 * type of the first element decides signed, unsigned or double. */
bool
group_value(GVariant *v, qo::value *out)
{
  gsize n = g_variant_n_children(v);
  if (n != 2 && n != 4)
    return false;
  std::vector<double> nums(n);
  // Only a placeholder: n is 2 or 4 here, so the first pass of the loop always replaces it.
  GVariantClass cls = G_VARIANT_CLASS_UINT32;
  for (gsize i = 0; i < n; i++) {
    // Each child is a new reference, released at the end of every pass and also on the early
    // return.
    g_autoptr(GVariant) c = g_variant_get_child_value(v, i);
    if (!number_of(c, &nums[i]))
      return false;
    if (i == 0)
      cls = g_variant_classify(c);
  }
  // The first element rules the rest: a tuple of int32 5 and double 2.7 becomes the signed pair 5,
  // 2, while the same values in reverse order give the double pair 2.7, 5.0.
  if (cls == G_VARIANT_CLASS_DOUBLE) {
    if (n == 2)
      *out = std::array<double, 2>{ nums[0], nums[1] };
    else
      *out = std::array<double, 4>{ nums[0], nums[1], nums[2], nums[3] };
  } else if (cls == G_VARIANT_CLASS_INT16 || cls == G_VARIANT_CLASS_INT32
             || cls == G_VARIANT_CLASS_INT64) {
    std::array<std::int32_t, 4> a{};
    for (gsize i = 0; i < n; i++)
      a[i] = (std::int32_t)nums[i];
    if (n == 2)
      *out = std::array<std::int32_t, 2>{ a[0], a[1] };
    else
      *out = a;
  } else {
    // Reached when the first element is a byte or an unsigned integer.
    std::array<std::uint32_t, 4> a{};
    for (gsize i = 0; i < n; i++)
      a[i] = (std::uint32_t)nums[i];
    if (n == 2)
      *out = std::array<std::uint32_t, 2>{ a[0], a[1] };
    else
      *out = a;
  }
  return true;
}

// Keeps the width of a scalar, so an int16 stays an int16 in the map. Types without a case, and
// groups that group_value refuses, return false and leave out unchanged.
bool
value_of(GVariant *v, qo::value *out)
{
  switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_BOOLEAN:
      *out = (bool)g_variant_get_boolean(v);
      return true;
    case G_VARIANT_CLASS_BYTE:
      *out = (std::uint8_t)g_variant_get_byte(v);
      return true;
    case G_VARIANT_CLASS_DOUBLE:
      *out = g_variant_get_double(v);
      return true;
    case G_VARIANT_CLASS_INT16:
      *out = (std::int16_t)g_variant_get_int16(v);
      return true;
    case G_VARIANT_CLASS_INT32:
      *out = (std::int32_t)g_variant_get_int32(v);
      return true;
    case G_VARIANT_CLASS_INT64:
      *out = (std::int64_t)g_variant_get_int64(v);
      return true;
    case G_VARIANT_CLASS_UINT16:
      *out = (std::uint16_t)g_variant_get_uint16(v);
      return true;
    case G_VARIANT_CLASS_UINT32:
      *out = (std::uint32_t)g_variant_get_uint32(v);
      return true;
    case G_VARIANT_CLASS_UINT64:
      *out = (std::uint64_t)g_variant_get_uint64(v);
      return true;
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
      *out = std::string(g_variant_get_string(v, nullptr));
      return true;
    case G_VARIANT_CLASS_ARRAY:
    case G_VARIANT_CLASS_TUPLE:
      return group_value(v, out);
    case G_VARIANT_CLASS_VARIANT: {
      // Unwraps by recursion, so a number boxed in several variants ends up as the plain number.
      g_autoptr(GVariant) inner = g_variant_get_variant(v);
      return value_of(inner, out);
    }
    default:
      return false;
  }
}

// The result points into the map and must not be used once that entry is gone.
const qo::value *
lookup(const qo::map &map, const char *key)
{
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

} // namespace

// Merges into out instead of clearing it: a key already there is overwritten, others stay. A NULL
// dict or one that is not a{sv} changes nothing, and an entry whose value cannot be converted is
// skipped without notice.
void
sim_map_from_variant(GVariant *dict, qo::map *out)
{
  if (!dict || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT))
    return;
  GVariantIter it;
  const char *key;
  GVariant *val;
  g_variant_iter_init(&it, dict);
  // "&s" borrows the key from the dict, so it is not freed, whereas "v" hands over a new reference
  // that every pass must drop. Leaving the loop early would leak it.
  while (g_variant_iter_next(&it, "{&sv}", &key, &val)) {
    qo::value v;
    if (value_of(val, &v))
      (*out)[key] = std::move(v);
    g_variant_unref(val);
  }
}

GVariant *
sim_map_to_variant(const qo::map &map)
{
  return kelo_qo_to_variant(map);
}

// Accepts an integer of any stored width if its value fits. A missing key, a wrong type and a
// value out of range all give nullopt, so callers cannot tell them apart.
std::optional<std::uint32_t>
sim_map_u32(const qo::map &map, const char *key)
{
  const qo::value *v = lookup(map, key);
  if (!v)
    return std::nullopt;
  return std::visit(
      [](const auto &x) -> std::optional<std::uint32_t> {
        using T = std::decay_t<decltype(x)>;
        // bool is an integral type in C++, so it must be ruled out first or true would read as 1.
        if constexpr (std::is_same_v<T, bool>)
          return std::nullopt;
        else if constexpr (std::is_integral_v<T>) {
          // 4294967295 passes; 4294967296 and -1 are refused instead of wrapping round.
          if (x < 0 || static_cast<std::uint64_t>(x) > G_MAXUINT32)
            return std::nullopt;
          return static_cast<std::uint32_t>(x);
        } else
          return std::nullopt;
      },
      *v);
}

// Looser than sim_map_u32: integers are taken as well, so a framerate stored as 30 reads as 30.0.
std::optional<double>
sim_map_double(const qo::map &map, const char *key)
{
  const qo::value *v = lookup(map, key);
  if (!v)
    return std::nullopt;
  return std::visit(
      [](const auto &x) -> std::optional<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>)
          return std::nullopt;
        else if constexpr (std::is_arithmetic_v<T>)
          return static_cast<double>(x);
        else
          return std::nullopt;
      },
      *v);
}

std::optional<bool>
sim_map_bool(const qo::map &map, const char *key)
{
  const qo::value *v = lookup(map, key);
  // The index is tested first because std::get throws on another alternative. A number 1 does not
  // count as true.
  if (v && v->index() == qo::BOOLEAN)
    return std::get<bool>(*v);
  return std::nullopt;
}

// Points at the string inside the map, not at a copy. An empty string is still returned; NULL
// means that the key is missing or holds another type.
const std::string *
sim_map_string(const qo::map &map, const char *key)
{
  const qo::value *v = lookup(map, key);
  return v && v->index() == qo::STRING ? &std::get<std::string>(*v) : nullptr;
}

std::optional<std::array<std::uint32_t, 2>>
sim_map_pair(const qo::map &map, const char *key)
{
  const qo::value *v = lookup(map, key);
  if (!v)
    return std::nullopt;
  switch (v->index()) {
    case qo::PAIR32U:
      return std::get<qo::PAIR32U>(*v);
    case qo::PAIR32I: {
      auto p = std::get<qo::PAIR32I>(*v);
      if (p[0] < 0 || p[1] < 0)
        return std::nullopt;
      return std::array<std::uint32_t, 2>{ (std::uint32_t)p[0], (std::uint32_t)p[1] };
    }
    case qo::PAIRD: {
      auto p = std::get<qo::PAIRD>(*v);
      // Written as a negated conjunction so that NaN, for which each comparison is false, is
      // refused too. Fractions are then cut off: 1280.9 and 720.0 give 1280 and 720.
      if (!(p[0] >= 0 && p[1] >= 0 && p[0] <= G_MAXUINT32 && p[1] <= G_MAXUINT32))
        return std::nullopt;
      return std::array<std::uint32_t, 2>{ (std::uint32_t)p[0], (std::uint32_t)p[1] };
    }
    default:
      return std::nullopt;
  }
}

// Takes unsigned quads as they are and signed ones if no element is negative. Unlike sim_map_pair
// it refuses doubles, so a crop sent as four doubles gives nullopt.
std::optional<std::array<std::uint32_t, 4>>
sim_map_quad(const qo::map &map, const char *key)
{
  const qo::value *v = lookup(map, key);
  if (!v)
    return std::nullopt;
  if (v->index() == qo::QUAD32U)
    return std::get<qo::QUAD32U>(*v);
  if (v->index() == qo::QUAD32I) {
    auto q = std::get<qo::QUAD32I>(*v);
    std::array<std::uint32_t, 4> r{};
    for (int i = 0; i < 4; i++) {
      if (q[i] < 0)
        return std::nullopt;
      r[i] = (std::uint32_t)q[i];
    }
    return r;
  }
  return std::nullopt;
}
