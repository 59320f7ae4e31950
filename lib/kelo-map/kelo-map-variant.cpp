/* kelo-map-variant.cpp: a map as a GVariant dictionary of type "a{sv}", and
 * back. */
#include "kelo-map-private.h"

#include <cstring>

#include "kelo-export.h"

/* GVariant strings must be valid UTF-8 without NUL bytes, map strings are
 * any bytes: a string that does not fit gets each bad byte replaced by
 * U+FFFD instead of a critical warning and a NULL value. */
static GVariant *
string_to_variant(const std::string &s)
{
  if (g_utf8_validate_len(s.data(), s.size(), nullptr))
    return g_variant_new_string(s.c_str());
  return g_variant_new_take_string(g_utf8_make_valid(s.data(), s.size()));
}

template <typename T, std::size_t N>
static GVariant *
array_to_variant(const GVariantType *element, const std::array<T, N> &a)
{
  return g_variant_new_fixed_array(element, a.data(), N, sizeof(T));
}

GVariant *
kelo_map_value_to_variant(const qo::value &value)
{
  switch (value.index()) {
    case qo::EMPTY:
      return nullptr;
    case qo::BOOLEAN:
      return g_variant_new_boolean(std::get<qo::BOOLEAN>(value));
    case qo::BYTE:
      return g_variant_new_byte(std::get<qo::BYTE>(value));
    case qo::DOUBLE:
      return g_variant_new_double(std::get<qo::DOUBLE>(value));
    case qo::INT16:
      return g_variant_new_int16(std::get<qo::INT16>(value));
    case qo::INT32:
      return g_variant_new_int32(std::get<qo::INT32>(value));
    case qo::INT64:
      return g_variant_new_int64(std::get<qo::INT64>(value));
    case qo::UINT16:
      return g_variant_new_uint16(std::get<qo::UINT16>(value));
    case qo::UINT32:
      return g_variant_new_uint32(std::get<qo::UINT32>(value));
    case qo::UINT64:
      return g_variant_new_uint64(std::get<qo::UINT64>(value));
    case qo::PAIR32I:
      return array_to_variant(G_VARIANT_TYPE_INT32, std::get<qo::PAIR32I>(value));
    case qo::QUAD32I:
      return array_to_variant(G_VARIANT_TYPE_INT32, std::get<qo::QUAD32I>(value));
    case qo::PAIR32U:
      return array_to_variant(G_VARIANT_TYPE_UINT32, std::get<qo::PAIR32U>(value));
    case qo::QUAD32U:
      return array_to_variant(G_VARIANT_TYPE_UINT32, std::get<qo::QUAD32U>(value));
    case qo::PAIRD:
      return array_to_variant(G_VARIANT_TYPE_DOUBLE, std::get<qo::PAIRD>(value));
    case qo::QUADD:
      return array_to_variant(G_VARIANT_TYPE_DOUBLE, std::get<qo::QUADD>(value));
    case qo::STRING:
      return string_to_variant(std::get<qo::STRING>(value));
  }
  return nullptr;
}

/**
 * kelo_map_to_variant:
 * @map: (nullable): a map
 *
 * Converts @map to a dictionary: every entry with a value, in key order,
 * becomes a key and the value's GVariant form as kelo_map_get_variant()
 * gives it; entries with an empty value are left out. A key that is not
 * valid UTF-8 has each invalid byte replaced by U+FFFD, as strings do. The
 * order inside the result is the dictionary's own.
 *
 * Returns: (transfer none) (nullable): a new floating GVariant of type
 * "a{sv}" (empty for an empty map), or NULL when @map is NULL.
 *
 * Since: 1.875
 */
KELO_EXPORT GVariant *
kelo_map_to_variant(const KeloMap *map)
{
  if (!map)
    return nullptr;
  g_auto(GVariantDict) dict = G_VARIANT_DICT_INIT(nullptr);
  for (const auto &[key, value] : map->map) {
    GVariant *v = kelo_map_value_to_variant(value);
    if (!v)
      continue;
    if (g_utf8_validate_len(key.data(), key.size(), nullptr)) {
      g_variant_dict_insert_value(&dict, key.c_str(), v);
    } else {
      g_autofree gchar *valid = g_utf8_make_valid(key.data(), key.size());
      g_variant_dict_insert_value(&dict, valid, v);
    }
  }
  return g_variant_dict_end(&dict);
}

/* Stores a fixed array of N elements of T when @v holds exactly that many
 * in exactly N * sizeof (T) bytes of serialised data. Data from outside may
 * be anything, so the size is checked before the elements are taken. */
template <std::size_t I, typename T, std::size_t N>
static void
store_array(qo::map &map, const gchar *key, GVariant *v)
{
  if (g_variant_get_size(v) != N * sizeof(T) || !g_variant_get_data(v))
    return;
  gsize n = 0;
  gconstpointer data = g_variant_get_fixed_array(v, &n, sizeof(T));
  if (n != N || !data)
    return;
  std::array<T, N> a;
  std::memcpy(a.data(), data, sizeof a);
  kelo_map_store(map, key, qo::value(std::in_place_index<I>, a));
}

template <std::size_t I2, std::size_t I4, typename T>
static void
store_pair_or_quad(qo::map &map, const gchar *key, GVariant *v, gsize children)
{
  if (children == 2)
    store_array<I2, T, 2>(map, key, v);
  else
    store_array<I4, T, 4>(map, key, v);
}

/* Converts one dictionary value; types without a counterpart are skipped. */
static void
store_variant(qo::map &map, const gchar *key, GVariant *v)
{
  const gchar *type = g_variant_get_type_string(v);
  if (type[0] != '\0' && type[1] == '\0') {
    switch (type[0]) {
      case 'b':
        kelo_map_store(
            map, key,
            qo::value(std::in_place_index<qo::BOOLEAN>, g_variant_get_boolean(v) != FALSE));
        return;
      case 'y':
        kelo_map_store(map, key, qo::value(std::in_place_index<qo::BYTE>, g_variant_get_byte(v)));
        return;
      case 'n':
        kelo_map_store(map, key, qo::value(std::in_place_index<qo::INT16>, g_variant_get_int16(v)));
        return;
      case 'q':
        kelo_map_store(map, key,
                       qo::value(std::in_place_index<qo::UINT16>, g_variant_get_uint16(v)));
        return;
      case 'i':
        kelo_map_store(map, key, qo::value(std::in_place_index<qo::INT32>, g_variant_get_int32(v)));
        return;
      case 'u':
        kelo_map_store(map, key,
                       qo::value(std::in_place_index<qo::UINT32>, g_variant_get_uint32(v)));
        return;
      case 'x':
        kelo_map_store(map, key, qo::value(std::in_place_index<qo::INT64>, g_variant_get_int64(v)));
        return;
      case 't':
        kelo_map_store(map, key,
                       qo::value(std::in_place_index<qo::UINT64>, g_variant_get_uint64(v)));
        return;
      case 'd':
        kelo_map_store(map, key,
                       qo::value(std::in_place_index<qo::DOUBLE>, g_variant_get_double(v)));
        return;
      case 's': {
        gsize len = 0;
        const gchar *s = g_variant_get_string(v, &len);
        try {
          kelo_map_store(map, key, qo::value(std::in_place_index<qo::STRING>, s, len));
        } catch (...) {
          kelo_map_out_of_memory();
        }
        return;
      }
      default:
        return;
    }
  }
  if (type[0] != 'a' || type[1] == '\0' || type[2] != '\0')
    return;
  if (type[1] != 'i' && type[1] != 'u' && type[1] != 'd')
    return;
  gsize children = g_variant_n_children(v);
  if (children != 2 && children != 4)
    return;
  if (type[1] == 'i')
    store_pair_or_quad<qo::PAIR32I, qo::QUAD32I, std::int32_t>(map, key, v, children);
  else if (type[1] == 'u')
    store_pair_or_quad<qo::PAIR32U, qo::QUAD32U, std::uint32_t>(map, key, v, children);
  else
    store_pair_or_quad<qo::PAIRD, qo::QUADD, double>(map, key, v, children);
}

/**
 * kelo_map_new_from_variant:
 * @variant: (nullable) (transfer none): a value of any type, from anywhere
 *
 * Converts a dictionary of type "a{sv}" to a map, entry by entry in the
 * dictionary's order, so that a later entry with the same key replaces an
 * earlier one. Values of types "b", "y", "n", "q", "i", "u", "x", "t", "d"
 * and "s" and arrays "ai", "au" and "ad" of 2 or 4 elements are converted;
 * every other entry, including arrays whose serialised data does not have
 * exactly the size of their elements, is skipped without a message. The
 * input is only read: it is neither sunk nor released.
 *
 * Returns: (transfer full) (nullable): a new map, or NULL when @variant is
 * not of type "a{sv}". Release it with g_object_unref().
 *
 * Since: 1.875
 */
KELO_EXPORT KeloMap *
kelo_map_new_from_variant(GVariant *variant)
{
  if (!variant || !g_variant_is_of_type(variant, G_VARIANT_TYPE_VARDICT))
    return nullptr;
  KeloMap *self = kelo_map_new();
  GVariantIter iter;
  g_variant_iter_init(&iter, variant);
  const gchar *key = nullptr;
  GVariant *value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    store_variant(self->map, key, value);
    g_variant_unref(value);
  }
  return self;
}
