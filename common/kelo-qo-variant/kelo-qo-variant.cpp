/* kelo-qo-variant.cpp: the GVariant forms of qo::map values, one
 * conversion for every side of the bus. */
#include "kelo-qo-variant.h"

#include <cstring>

// The value is moved out in both branches. The name is copied only when an entry is added, so the
// view need only last for the call.
void
kelo_qo_store(qo::map &map, std::string_view name, qo::value &&value)
{
  /* One search serves both the replacement and the insertion; the key
   * string is only built when a new entry needs it. */
  auto it = map.lower_bound(name);
  // lower_bound gives the first key not less than the name, so one equality test tells replacement
  // from insertion. With keys "a" and "c", storing "b" finds "c", which is also the exact hint for
  // the new entry.
  if (it != map.end() && it->first == name)
    it->second = std::move(value);
  else
    map.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(name),
                     std::forward_as_tuple(std::move(value)));
}

/* GVariant strings must be valid UTF-8 without NUL bytes, map strings are
 * any bytes: a string that does not fit gets each bad byte replaced by
 * U+FFFD instead of a critical warning and a NULL value. */
static GVariant *
string_to_variant(const std::string &s)
{
  // With an explicit length GLib also rejects an embedded NUL, so c_str() cannot cut the string
  // short here.
  if (g_utf8_validate_len(s.data(), s.size(), nullptr))
    return g_variant_new_string(s.c_str());
  // The repaired copy is newly allocated and the variant takes it over; g_variant_new_string would
  // copy it again and leak this one.
  return g_variant_new_take_string(g_utf8_make_valid(s.data(), s.size()));
}

// The element type must describe T. GLib can compare only sizes, so mixing up INT32 and UINT32
// would go unnoticed.
template <typename T, std::size_t N>
static GVariant *
array_to_variant(const GVariantType *element, const std::array<T, N> &a)
{
  return g_variant_new_fixed_array(element, a.data(), N, sizeof(T));
}

// The result is a floating reference for the caller to sink, or null for a value with no GVariant
// form.
GVariant *
kelo_qo_value_to_variant(const qo::value &value)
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

/* Stores a fixed array of N elements of T when @v holds exactly that many
 * in exactly N * sizeof (T) bytes of serialised data. Data from outside may
 * be anything, so the size is checked before the elements are taken. */
template <std::size_t I, typename T, std::size_t N>
static void
store_array(qo::map &map, const gchar *key, GVariant *v)
{
  // A pair of int32 needs 2 * 4 = 8 bytes, a quad of doubles 4 * 8 = 32. On a mismatch the map
  // keeps whatever it already had under the key.
  if (g_variant_get_size(v) != N * sizeof(T) || !g_variant_get_data(v))
    return;
  gsize n = 0;
  gconstpointer data = g_variant_get_fixed_array(v, &n, sizeof(T));
  if (n != N || !data)
    return;
  std::array<T, N> a;
  // The elements still belong to the variant, so they are copied out before it is released.
  std::memcpy(a.data(), data, sizeof a);
  kelo_qo_store(map, key, qo::value(std::in_place_index<I>, a));
}

template <std::size_t I2, std::size_t I4, typename T>
static void
store_pair_or_quad(qo::map &map, const gchar *key, GVariant *v, gsize children)
{
  // Anything but 2 is taken as 4, so the caller filters the count first.
  if (children == 2)
    store_array<I2, T, 2>(map, key, v);
  else
    store_array<I4, T, 4>(map, key, v);
}

/* Converts one dictionary value; types without a counterpart are skipped. */
void
kelo_qo_store_variant(qo::map &map, const gchar *key, GVariant *v)
{
  const gchar *type = g_variant_get_type_string(v);
  // A one-letter type string is a basic type. Testing type[0] first keeps type[1] from being read
  // past the terminator.
  if (type[0] != '\0' && type[1] == '\0') {
    switch (type[0]) {
      case 'b':
        // Naming the alternative by index ties the stored type to the type letter rather than to
        // overload resolution.
        kelo_qo_store(
            map, key,
            qo::value(std::in_place_index<qo::BOOLEAN>, g_variant_get_boolean(v) != FALSE));
        return;
      case 'y':
        kelo_qo_store(map, key, qo::value(std::in_place_index<qo::BYTE>, g_variant_get_byte(v)));
        return;
      case 'n':
        kelo_qo_store(map, key, qo::value(std::in_place_index<qo::INT16>, g_variant_get_int16(v)));
        return;
      case 'q':
        kelo_qo_store(map, key,
                      qo::value(std::in_place_index<qo::UINT16>, g_variant_get_uint16(v)));
        return;
      case 'i':
        kelo_qo_store(map, key, qo::value(std::in_place_index<qo::INT32>, g_variant_get_int32(v)));
        return;
      case 'u':
        kelo_qo_store(map, key,
                      qo::value(std::in_place_index<qo::UINT32>, g_variant_get_uint32(v)));
        return;
      case 'x':
        kelo_qo_store(map, key, qo::value(std::in_place_index<qo::INT64>, g_variant_get_int64(v)));
        return;
      case 't':
        kelo_qo_store(map, key,
                      qo::value(std::in_place_index<qo::UINT64>, g_variant_get_uint64(v)));
        return;
      case 'd':
        kelo_qo_store(map, key,
                      qo::value(std::in_place_index<qo::DOUBLE>, g_variant_get_double(v)));
        return;
      case 's': {
        gsize len = 0;
        const gchar *s = g_variant_get_string(v, &len);
        kelo_qo_store(map, key, qo::value(std::in_place_index<qo::STRING>, s, len));
        return;
      }
      default:
        return;
    }
  }
  // Only "a" plus one letter goes on: "ai" passes, while "aai" and "a{sv}" are skipped.
  if (type[0] != 'a' || type[1] == '\0' || type[2] != '\0')
    return;
  if (type[1] != 'i' && type[1] != 'u' && type[1] != 'd')
    return;
  // The length alone chooses between pair and quad; an array of 0 or 3 elements is dropped.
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

GVariant *
kelo_qo_to_variant(const qo::map &map)
{
  g_auto(GVariantDict) dict = G_VARIANT_DICT_INIT(nullptr);
  for (const auto &[key, value] : map) {
    GVariant *v = kelo_qo_value_to_variant(value);
    // Empty values get no entry, so they do not survive a round trip through the bus form.
    if (!v)
      continue;
    // Repair can make distinct keys equal: the single bytes 0xFE and 0xFF both become U+FFFD, and
    // the one later in map order wins.
    if (g_utf8_validate_len(key.data(), key.size(), nullptr)) {
      g_variant_dict_insert_value(&dict, key.c_str(), v);
    } else {
      g_autofree gchar *valid = g_utf8_make_valid(key.data(), key.size());
      g_variant_dict_insert_value(&dict, valid, v);
    }
  }
  return g_variant_dict_end(&dict);
}

// Entries are merged into the map without clearing it. TRUE means the variant had the right type,
// not that every entry could be converted.
gboolean
kelo_qo_from_variant(GVariant *variant, qo::map &map)
{
  if (!variant || !g_variant_is_of_type(variant, G_VARIANT_TYPE_VARDICT))
    return FALSE;
  GVariantIter iter;
  g_variant_iter_init(&iter, variant);
  const gchar *key = nullptr;
  GVariant *value = nullptr;
  // "&s" borrows the key from the variant, while "v" hands over a new reference on each pass,
  // which the next line releases.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    [[maybe_unused]] g_autoptr(GVariant) owned = value;
    kelo_qo_store_variant(map, key, value);
  }
  return TRUE;
}
