/* kelo-map.cpp: the KeloMap object, its store rule and typed access. */
#include "kelo-map-private.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "kelo-export.h"
#include "kelo-qo-variant.h"

/**
 * KeloMap:
 *
 * An ordered map from byte-string keys to typed values, the container of
 * every settings, reply, info, event and metadata block of the library.
 * Keys sort in plain byte order. A map has no lock: it may be read from
 * several threads at once only while no thread modifies it.
 *
 * Only kelo_map_empty(), kelo_map_size(), kelo_map_clone() and
 * kelo_map_to_variant() accept NULL for a map. Every other function given
 * something that is not a map, or NULL for a key or a key array, emits a
 * critical warning and returns what a missing key would give: the default
 * for the getters, FALSE for the tests, NULL for the filters.
 */

KELO_EXPORT GType kelo_map_get_type(void);

G_DEFINE_FINAL_TYPE(KeloMap, kelo_map, G_TYPE_OBJECT)

static void
kelo_map_finalize(GObject *object)
{
  std::destroy_at(&KELO_MAP(object)->map);
  G_OBJECT_CLASS(kelo_map_parent_class)->finalize(object);
}

static void
kelo_map_class_init(KeloMapClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = kelo_map_finalize;
}

static void
kelo_map_init(KeloMap *self)
{
  /* GObject hands out zeroed memory; the container needs its constructor. */
  new (&self->map) qo::map();
}

void
kelo_map_out_of_memory() noexcept
{
  /* "<2>" is the critical priority prefix the journal understands. abort()
   * rather than std::terminate(), whose handler would print more. */
  std::fputs("<2>kelo_map_set: Out of memory\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void
kelo_map_store(qo::map &map, std::string_view name, qo::value &&value) noexcept
{
  try {
    kelo_qo_store(map, name, std::move(value));
  } catch (...) {
    kelo_map_out_of_memory();
  }
}

void
kelo_map_store(qo::map &map, std::string_view name, const qo::value &value) noexcept
{
  try {
    auto it = map.lower_bound(name);
    if (it != map.end() && it->first == name)
      it->second = value;
    else
      map.emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(name),
                       std::forward_as_tuple(value));
  } catch (...) {
    kelo_map_out_of_memory();
  }
}

template <std::size_t I, typename... Args>
static inline void
store(KeloMap *map, const gchar *name, Args &&...args) noexcept
{
  g_return_if_fail(KELO_IS_MAP(map));
  g_return_if_fail(name != nullptr);
  kelo_map_store(map->map, name, qo::value(std::in_place_index<I>, std::forward<Args>(args)...));
}

/* The stored value of @name when it holds alternative I, else NULL. */
template <std::size_t I>
static inline const std::variant_alternative_t<I, qo::value> *
find(const KeloMap *map, const gchar *name) noexcept
{
  const qo::value *v = kelo_map_lookup(map->map, name);
  return v ? std::get_if<I>(v) : nullptr;
}

/**
 * kelo_map_new:
 *
 * Creates an empty map.
 *
 * Returns: (transfer full): a new map; release it with g_object_unref().
 *
 * Since: 1.875
 */
KELO_EXPORT KeloMap *
kelo_map_new(void)
{
  return static_cast<KeloMap *>(g_object_new(KELO_TYPE_MAP, nullptr));
}

KeloMap *
kelo_map_new_from_qo(qo::map &&source)
{
  KeloMap *self = kelo_map_new();
  self->map.swap(source);
  return self;
}

/**
 * kelo_map_clone:
 * @map: (nullable): the map to copy
 *
 * Creates a map holding a deep copy of every entry of @map, empty values
 * included, in one structural copy of its tree.
 *
 * Returns: (transfer full): a new map, empty when @map is NULL; release it
 * with g_object_unref().
 *
 * Since: 15.38
 */
KELO_EXPORT KeloMap *
kelo_map_clone(const KeloMap *map)
{
  KeloMap *self = kelo_map_new();
  if (map) {
    try {
      self->map = map->map;
    } catch (...) {
      kelo_map_out_of_memory();
    }
  }
  return self;
}

/**
 * kelo_map_empty:
 * @map: (nullable): a map
 *
 * Tells whether @map has no entries.
 *
 * Returns: TRUE when @map has no entries or is NULL.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_map_empty(const KeloMap *map)
{
  return !map || map->map.empty();
}

/**
 * kelo_map_size:
 * @map: (nullable): a map
 *
 * Counts the entries of @map.
 *
 * Returns: the number of entries of @map, empty values included; 0 for NULL.
 *
 * Since: 1.875
 */
KELO_EXPORT gsize
kelo_map_size(const KeloMap *map)
{
  return map ? map->map.size() : 0;
}

/**
 * kelo_map_clear:
 * @map: a map
 *
 * Destroys every entry of @map. Pointers returned by kelo_map_get_string()
 * for this map become invalid.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_clear(KeloMap *map)
{
  g_return_if_fail(KELO_IS_MAP(map));
  map->map.clear();
}

/**
 * kelo_map_swap:
 * @lhs: a map
 * @rhs: another map, or @lhs itself
 *
 * Exchanges the complete contents of the two maps. Entries are not copied
 * but move with their storage, so string pointers returned by
 * kelo_map_get_string() stay valid and now belong to the other map.
 *
 * Since: 6.34
 */
KELO_EXPORT void
kelo_map_swap(KeloMap *lhs, KeloMap *rhs)
{
  g_return_if_fail(KELO_IS_MAP(lhs));
  g_return_if_fail(KELO_IS_MAP(rhs));
  lhs->map.swap(rhs->map);
}

/**
 * kelo_map_contains:
 * @map: a map
 * @name: a key
 *
 * Tells whether an entry with exactly this key exists, whatever its value
 * (an empty value counts). Allocates nothing.
 *
 * Returns: TRUE when the key is present.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_map_contains(const KeloMap *map, const gchar *name)
{
  g_return_val_if_fail(kelo_map_valid(map), FALSE);
  g_return_val_if_fail(name != nullptr, FALSE);
  return kelo_map_lookup(map->map, name) != nullptr;
}

/**
 * kelo_map_contains_va: (skip)
 * @map: a map
 * @...: keys (`const gchar *`), ended by NULL
 *
 * Bindings call kelo_map_contains_strv().
 *
 * Returns: TRUE when every listed key is present; TRUE for an empty list.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_map_contains_va(const KeloMap *map, ...)
{
  g_return_val_if_fail(kelo_map_valid(map), FALSE);
  va_list ap;
  va_start(ap, map);
  gboolean all = TRUE;
  while (const gchar *name = va_arg(ap, const gchar *)) {
    if (!kelo_map_lookup(map->map, name)) {
      all = FALSE;
      break;
    }
  }
  va_end(ap);
  return all;
}

/**
 * kelo_map_contains_strv:
 * @map: a map
 * @names: (array zero-terminated=1): keys, ended by NULL
 *
 * Tells whether @map holds every key of @names.
 *
 * Returns: TRUE when every key of @names is present, stopping at the first
 * missing one; TRUE for an empty array.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_map_contains_strv(const KeloMap *map, const gchar *const *names)
{
  g_return_val_if_fail(kelo_map_valid(map), FALSE);
  g_return_val_if_fail(names != nullptr, FALSE);
  for (; *names; names++)
    if (!kelo_map_lookup(map->map, *names))
      return FALSE;
  return TRUE;
}

/**
 * kelo_map_remove:
 * @map: a map
 * @name: a key
 *
 * Removes the entry with this key, if there is one; a missing key is no
 * error.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_remove(KeloMap *map, const gchar *name)
{
  g_return_if_fail(KELO_IS_MAP(map));
  g_return_if_fail(name != nullptr);
  auto it = map->map.find(std::string_view(name));
  if (it != map->map.end())
    map->map.erase(it);
}

/**
 * kelo_map_remove_va: (skip)
 * @map: a map
 * @...: keys (`const gchar *`), ended by NULL
 *
 * Removes each listed key, in order, as kelo_map_remove() does.
 *
 * Bindings call kelo_map_remove_strv().
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_remove_va(KeloMap *map, ...)
{
  g_return_if_fail(KELO_IS_MAP(map));
  va_list ap;
  va_start(ap, map);
  while (const gchar *name = va_arg(ap, const gchar *))
    kelo_map_remove(map, name);
  va_end(ap);
}

/**
 * kelo_map_remove_strv:
 * @map: a map
 * @names: (array zero-terminated=1): keys, ended by NULL
 *
 * Removes each key of @names, in order, as kelo_map_remove() does.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_remove_strv(KeloMap *map, const gchar *const *names)
{
  g_return_if_fail(KELO_IS_MAP(map));
  g_return_if_fail(names != nullptr);
  for (; *names; names++)
    kelo_map_remove(map, *names);
}

/**
 * kelo_map_set_boolean:
 * @map: a map
 * @name: the key; copied
 * @value: any non-zero value stores TRUE
 *
 * Stores a boolean under @name, replacing whatever the key held. Like every
 * setter it never fails visibly: when memory runs out it writes
 * "<2>kelo_map_set: Out of memory" to standard error and ends the process.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_boolean(KeloMap *map, const gchar *name, gboolean value)
{
  store<qo::BOOLEAN>(map, name, value != 0);
}

/**
 * kelo_map_set_byte:
 * @map: a map
 * @name: the key; copied
 * @value: the value
 *
 * Stores an unsigned 8-bit value under @name, as kelo_map_set_boolean() does.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_byte(KeloMap *map, const gchar *name, guint8 value)
{
  store<qo::BYTE>(map, name, value);
}

/**
 * kelo_map_set_int16:
 * @map: a map
 * @name: the key; copied
 * @value: the value
 *
 * Stores a signed 16-bit value under @name, as kelo_map_set_boolean() does.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_int16(KeloMap *map, const gchar *name, gint16 value)
{
  store<qo::INT16>(map, name, value);
}

/**
 * kelo_map_set_uint16:
 * @map: a map
 * @name: the key; copied
 * @value: the value
 *
 * Stores an unsigned 16-bit value under @name, as kelo_map_set_boolean()
 * does.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_uint16(KeloMap *map, const gchar *name, guint16 value)
{
  store<qo::UINT16>(map, name, value);
}

/**
 * kelo_map_set_int32:
 * @map: a map
 * @name: the key; copied
 * @value: the value
 *
 * Stores a signed 32-bit value under @name, as kelo_map_set_boolean() does.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_int32(KeloMap *map, const gchar *name, gint32 value)
{
  store<qo::INT32>(map, name, value);
}

/**
 * kelo_map_set_uint32:
 * @map: a map
 * @name: the key; copied
 * @value: the value
 *
 * Stores an unsigned 32-bit value under @name, as kelo_map_set_boolean()
 * does. Enumerations are stored this way.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_uint32(KeloMap *map, const gchar *name, guint32 value)
{
  store<qo::UINT32>(map, name, value);
}

/**
 * kelo_map_set_int64:
 * @map: a map
 * @name: the key; copied
 * @value: the value
 *
 * Stores a signed 64-bit value under @name, as kelo_map_set_boolean() does.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_int64(KeloMap *map, const gchar *name, gint64 value)
{
  store<qo::INT64>(map, name, value);
}

/**
 * kelo_map_set_uint64:
 * @map: a map
 * @name: the key; copied
 * @value: the value
 *
 * Stores an unsigned 64-bit value under @name, as kelo_map_set_boolean()
 * does.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_uint64(KeloMap *map, const gchar *name, guint64 value)
{
  store<qo::UINT64>(map, name, value);
}

/**
 * kelo_map_set_double:
 * @map: a map
 * @name: the key; copied
 * @value: the value
 *
 * Stores a double under @name, as kelo_map_set_boolean() does.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_double(KeloMap *map, const gchar *name, gdouble value)
{
  store<qo::DOUBLE>(map, name, value);
}

/**
 * kelo_map_set_string:
 * @map: a map
 * @name: the key; copied
 * @value: a NUL-terminated string; the map keeps its own copy
 *
 * Stores a string under @name, as kelo_map_set_boolean() does.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_string(KeloMap *map, const gchar *name, const gchar *value)
{
  g_return_if_fail(value != nullptr);
  try {
    store<qo::STRING>(map, name, std::string(value));
  } catch (...) {
    /* Building the copy of @value is part of the store. */
    kelo_map_out_of_memory();
  }
}

/**
 * kelo_map_set_pair32i:
 * @map: a map
 * @name: the key; copied
 * @value: two signed 32-bit values
 *
 * Stores an array of two signed 32-bit values under @name, as
 * kelo_map_set_boolean() does.
 *
 * Since: 8.0
 */
KELO_EXPORT void
kelo_map_set_pair32i(KeloMap *map, const gchar *name, KeloPair32i value)
{
  store<qo::PAIR32I>(map, name, std::array<std::int32_t, 2>{ value.val[0], value.val[1] });
}

/**
 * kelo_map_set_pair32u:
 * @map: a map
 * @name: the key; copied
 * @value: two unsigned 32-bit values
 *
 * Stores an array of two unsigned 32-bit values under @name, as
 * kelo_map_set_boolean() does; kelo_map_get_uint32x2() reads it too.
 *
 * Since: 8.0
 */
KELO_EXPORT void
kelo_map_set_pair32u(KeloMap *map, const gchar *name, KeloPair32u value)
{
  store<qo::PAIR32U>(map, name, std::array<std::uint32_t, 2>{ value.val[0], value.val[1] });
}

/**
 * kelo_map_set_quad32i:
 * @map: a map
 * @name: the key; copied
 * @value: four signed 32-bit values
 *
 * Stores an array of four signed 32-bit values under @name, as
 * kelo_map_set_boolean() does.
 *
 * Since: 14.78
 */
KELO_EXPORT void
kelo_map_set_quad32i(KeloMap *map, const gchar *name, KeloQuad32i value)
{
  store<qo::QUAD32I>(
      map, name,
      std::array<std::int32_t, 4>{ value.val[0], value.val[1], value.val[2], value.val[3] });
}

/**
 * kelo_map_set_quad32u:
 * @map: a map
 * @name: the key; copied
 * @value: four unsigned 32-bit values
 *
 * Stores an array of four unsigned 32-bit values under @name, as
 * kelo_map_set_boolean() does; kelo_map_get_uint32x4() reads it too.
 *
 * Since: 14.78
 */
KELO_EXPORT void
kelo_map_set_quad32u(KeloMap *map, const gchar *name, KeloQuad32u value)
{
  store<qo::QUAD32U>(
      map, name,
      std::array<std::uint32_t, 4>{ value.val[0], value.val[1], value.val[2], value.val[3] });
}

template <std::size_t I, typename T, std::size_t N>
static inline void
store_array(KeloMap *map, const gchar *name, const T *value) noexcept
{
  std::array<T, N> a{};
  if (value)
    std::memcpy(a.data(), value, sizeof a);
  store<I>(map, name, a);
}

/**
 * kelo_map_set_uint32x2:
 * @map: a map
 * @name: the key; copied
 * @value: (nullable) (array fixed-size=2): two values, read only; NULL stores
 *   two zeros
 *
 * Stores an array of two unsigned 32-bit values under @name, the same
 * alternative as kelo_map_set_pair32u().
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_uint32x2(KeloMap *map, const gchar *name, const guint32 *value)
{
  store_array<qo::PAIR32U, std::uint32_t, 2>(map, name, value);
}

/**
 * kelo_map_set_uint32x4:
 * @map: a map
 * @name: the key; copied
 * @value: (nullable) (array fixed-size=4): four values, read only; NULL
 *   stores four zeros
 *
 * Stores an array of four unsigned 32-bit values under @name, the same
 * alternative as kelo_map_set_quad32u().
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_uint32x4(KeloMap *map, const gchar *name, const guint32 *value)
{
  store_array<qo::QUAD32U, std::uint32_t, 4>(map, name, value);
}

/**
 * kelo_map_set_doublex4:
 * @map: a map
 * @name: the key; copied
 * @value: (nullable) (array fixed-size=4): four values, read only; NULL
 *   stores four 0.0
 *
 * Stores an array of four doubles under @name, as kelo_map_set_boolean()
 * does.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_set_doublex4(KeloMap *map, const gchar *name, const gdouble *value)
{
  store_array<qo::QUADD, double, 4>(map, name, value);
}

/**
 * kelo_map_get_boolean:
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold a boolean
 *
 * Reads the boolean stored under @name. Like every typed getter it returns
 * the stored value only when the entry holds exactly this type, converts
 * nothing, and allocates nothing.
 *
 * Returns: the stored boolean, or @def as TRUE or FALSE.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_map_get_boolean(const KeloMap *map, const gchar *name, gboolean def)
{
  g_return_val_if_fail(kelo_map_valid(map), def != 0);
  g_return_val_if_fail(name != nullptr, def != 0);
  const bool *v = find<qo::BOOLEAN>(map, name);
  return v ? *v : def != 0;
}

/**
 * kelo_map_get_byte:
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold a byte
 *
 * Reads the unsigned 8-bit value stored under @name.
 *
 * Returns: the stored unsigned 8-bit value, or @def.
 *
 * Since: 1.875
 */
KELO_EXPORT guint8
kelo_map_get_byte(const KeloMap *map, const gchar *name, guint8 def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  const std::uint8_t *v = find<qo::BYTE>(map, name);
  return v ? *v : def;
}

/**
 * kelo_map_get_int16:
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold a signed 16-bit value
 *
 * Reads the signed 16-bit value stored under @name.
 *
 * Returns: the stored value, or @def.
 *
 * Since: 1.875
 */
KELO_EXPORT gint16
kelo_map_get_int16(const KeloMap *map, const gchar *name, gint16 def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  const std::int16_t *v = find<qo::INT16>(map, name);
  return v ? *v : def;
}

/**
 * kelo_map_get_uint16:
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold an unsigned 16-bit value
 *
 * Reads the unsigned 16-bit value stored under @name.
 *
 * Returns: the stored value, or @def.
 *
 * Since: 1.875
 */
KELO_EXPORT guint16
kelo_map_get_uint16(const KeloMap *map, const gchar *name, guint16 def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  const std::uint16_t *v = find<qo::UINT16>(map, name);
  return v ? *v : def;
}

/**
 * kelo_map_get_int32:
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold a signed 32-bit value
 *
 * Reads the signed 32-bit value stored under @name.
 *
 * Returns: the stored value, or @def.
 *
 * Since: 1.875
 */
KELO_EXPORT gint32
kelo_map_get_int32(const KeloMap *map, const gchar *name, gint32 def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  const std::int32_t *v = find<qo::INT32>(map, name);
  return v ? *v : def;
}

/**
 * kelo_map_get_uint32:
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold an unsigned 32-bit value
 *
 * Reads the unsigned 32-bit value stored under @name.
 *
 * Returns: the stored value, or @def.
 *
 * Since: 1.875
 */
KELO_EXPORT guint32
kelo_map_get_uint32(const KeloMap *map, const gchar *name, guint32 def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  const std::uint32_t *v = find<qo::UINT32>(map, name);
  return v ? *v : def;
}

guint32
kelo_map_get_unsigned(const KeloMap *map, const gchar *name, guint32 def)
{
  const qo::value *v = kelo_map_lookup(map->map, name);
  if (!v)
    return def;
  if (const std::uint32_t *u = std::get_if<qo::UINT32>(v))
    return *u;
  if (const std::uint16_t *u = std::get_if<qo::UINT16>(v))
    return *u;
  return def;
}

/**
 * kelo_map_get_int64:
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold a signed 64-bit value
 *
 * Reads the signed 64-bit value stored under @name.
 *
 * Returns: the stored value, or @def.
 *
 * Since: 1.875
 */
KELO_EXPORT gint64
kelo_map_get_int64(const KeloMap *map, const gchar *name, gint64 def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  const std::int64_t *v = find<qo::INT64>(map, name);
  return v ? *v : def;
}

/**
 * kelo_map_get_uint64:
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold an unsigned 64-bit value
 *
 * Reads the unsigned 64-bit value stored under @name.
 *
 * Returns: the stored value, or @def.
 *
 * Since: 1.875
 */
KELO_EXPORT guint64
kelo_map_get_uint64(const KeloMap *map, const gchar *name, guint64 def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  const std::uint64_t *v = find<qo::UINT64>(map, name);
  return v ? *v : def;
}

/**
 * kelo_map_get_double:
 * @map: a map
 * @name: a key
 * @def: the value to return when @name holds no number of a convertible type
 *
 * The one getter that converts: a stored double is returned unchanged, and
 * a boolean, byte or 16- or 32-bit integer (signed or unsigned) is
 * converted to double. 64-bit integers, arrays, strings and empty values
 * give @def, as does a missing key. Allocates nothing.
 *
 * Returns: the value as a double, or @def.
 *
 * Since: 1.875
 */
KELO_EXPORT gdouble
kelo_map_get_double(const KeloMap *map, const gchar *name, gdouble def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  const qo::value *v = kelo_map_lookup(map->map, name);
  if (!v)
    return def;
  switch (v->index()) {
    case qo::DOUBLE:
      return std::get<qo::DOUBLE>(*v);
    case qo::BOOLEAN:
      return std::get<qo::BOOLEAN>(*v) ? 1.0 : 0.0;
    case qo::BYTE:
      return std::get<qo::BYTE>(*v);
    case qo::INT16:
      return std::get<qo::INT16>(*v);
    case qo::UINT16:
      return std::get<qo::UINT16>(*v);
    case qo::INT32:
      return std::get<qo::INT32>(*v);
    case qo::UINT32:
      return std::get<qo::UINT32>(*v);
    default:
      return def;
  }
}

/**
 * kelo_map_get_pair32i: (skip)
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold two signed 32-bit values
 *
 * Reads the two signed 32-bit values stored under @name. Bindings, which
 * cannot take a structure by value, call kelo_map_get_variant().
 *
 * Returns: the stored pair, or @def.
 *
 * Since: 8.0
 */
KELO_EXPORT KeloPair32i
kelo_map_get_pair32i(const KeloMap *map, const gchar *name, KeloPair32i def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  if (const auto *v = find<qo::PAIR32I>(map, name))
    return KeloPair32i{ { (*v)[0], (*v)[1] } };
  return def;
}

/**
 * kelo_map_get_pair32u: (skip)
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold two unsigned 32-bit
 *   values
 *
 * Reads the two unsigned 32-bit values stored under @name, a width and a
 * height say. Bindings, which cannot take a structure by value, call
 * kelo_map_get_uint32x2().
 *
 * Returns: the stored pair (also when stored by kelo_map_set_uint32x2()),
 * or @def.
 *
 * Since: 8.0
 */
KELO_EXPORT KeloPair32u
kelo_map_get_pair32u(const KeloMap *map, const gchar *name, KeloPair32u def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  if (const auto *v = find<qo::PAIR32U>(map, name))
    return KeloPair32u{ { (*v)[0], (*v)[1] } };
  return def;
}

/**
 * kelo_map_get_quad32i: (skip)
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold four signed 32-bit
 *   values
 *
 * Reads the four signed 32-bit values stored under @name. Bindings, which
 * cannot take a structure by value, call kelo_map_get_variant().
 *
 * Returns: the stored quad, or @def.
 *
 * Since: 14.78
 */
KELO_EXPORT KeloQuad32i
kelo_map_get_quad32i(const KeloMap *map, const gchar *name, KeloQuad32i def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  if (const auto *v = find<qo::QUAD32I>(map, name))
    return KeloQuad32i{ { (*v)[0], (*v)[1], (*v)[2], (*v)[3] } };
  return def;
}

/**
 * kelo_map_get_quad32u: (skip)
 * @map: a map
 * @name: a key
 * @def: the value to return when @name does not hold four unsigned 32-bit
 *   values
 *
 * Reads the four unsigned 32-bit values stored under @name, a rectangle
 * say. Bindings, which cannot take a structure by value, call
 * kelo_map_get_uint32x4().
 *
 * Returns: the stored quad (also when stored by kelo_map_set_uint32x4()), or
 * @def.
 *
 * Since: 14.78
 */
KELO_EXPORT KeloQuad32u
kelo_map_get_quad32u(const KeloMap *map, const gchar *name, KeloQuad32u def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  if (const auto *v = find<qo::QUAD32U>(map, name))
    return KeloQuad32u{ { (*v)[0], (*v)[1], (*v)[2], (*v)[3] } };
  return def;
}

/* A g_malloc'ed copy of the N elements of @def, or NULL. */
template <typename T, std::size_t N>
static inline T *
dup_default(const T *def)
{
  return def ? static_cast<T *>(g_memdup2(def, sizeof(T) * N)) : nullptr;
}

/* A g_malloc'ed copy of the stored array, of @def, or NULL. */
template <std::size_t I, typename T, std::size_t N>
static inline T *
dup_array(const KeloMap *map, const gchar *name, const T *def)
{
  if (const auto *v = find<I>(map, name))
    return static_cast<T *>(g_memdup2(v->data(), sizeof(T) * N));
  return dup_default<T, N>(def);
}

/**
 * kelo_map_get_uint32x2:
 * @map: a map
 * @name: a key
 * @def: (nullable) (array fixed-size=2): the values to copy when @name does
 *   not hold two unsigned 32-bit values
 *
 * Reads the two unsigned 32-bit values stored under @name.
 *
 * Returns: (transfer full) (nullable) (array fixed-size=2): a new array of
 * two elements holding the stored values or a copy of @def; NULL when @def
 * is NULL and is used. Free it with g_free().
 *
 * Since: 1.875
 */
KELO_EXPORT guint32 *
kelo_map_get_uint32x2(const KeloMap *map, const gchar *name, const guint32 *def)
{
  g_return_val_if_fail(kelo_map_valid(map), (dup_default<guint32, 2>(def)));
  g_return_val_if_fail(name != nullptr, (dup_default<guint32, 2>(def)));
  return dup_array<qo::PAIR32U, std::uint32_t, 2>(map, name, def);
}

/**
 * kelo_map_get_uint32x4:
 * @map: a map
 * @name: a key
 * @def: (nullable) (array fixed-size=4): the values to copy when @name does
 *   not hold four unsigned 32-bit values
 *
 * Reads the four unsigned 32-bit values stored under @name.
 *
 * Returns: (transfer full) (nullable) (array fixed-size=4): a new array of
 * four elements holding the stored values or a copy of @def; NULL when @def
 * is NULL and is used. Free it with g_free().
 *
 * Since: 1.875
 */
KELO_EXPORT guint32 *
kelo_map_get_uint32x4(const KeloMap *map, const gchar *name, const guint32 *def)
{
  g_return_val_if_fail(kelo_map_valid(map), (dup_default<guint32, 4>(def)));
  g_return_val_if_fail(name != nullptr, (dup_default<guint32, 4>(def)));
  return dup_array<qo::QUAD32U, std::uint32_t, 4>(map, name, def);
}

/**
 * kelo_map_get_doublex4:
 * @map: a map
 * @name: a key
 * @def: (nullable) (array fixed-size=4): the values to copy when @name does
 *   not hold four doubles
 *
 * Reads the four doubles stored under @name.
 *
 * Returns: (transfer full) (nullable) (array fixed-size=4): a new array of
 * four elements holding the stored values or a copy of @def; NULL when @def
 * is NULL and is used. Free it with g_free().
 *
 * Since: 1.875
 */
KELO_EXPORT gdouble *
kelo_map_get_doublex4(const KeloMap *map, const gchar *name, const gdouble *def)
{
  g_return_val_if_fail(kelo_map_valid(map), (dup_default<gdouble, 4>(def)));
  g_return_val_if_fail(name != nullptr, (dup_default<gdouble, 4>(def)));
  return dup_array<qo::QUADD, double, 4>(map, name, def);
}

/* @def, with its length in @size, as a string getter returns it. */
static inline const gchar *
default_string(const gchar *def, gsize *size)
{
  if (size)
    *size = def ? std::strlen(def) : 0;
  return def;
}

/**
 * kelo_map_get_string:
 * @map: a map
 * @name: a key
 * @size: (out) (optional): where to store the length in bytes of the result
 * @def: (nullable): the string to return when @name does not hold a string
 *
 * Reads the string stored under @name, and its length. Allocates nothing.
 *
 * Returns: (transfer none) (nullable): the map's own NUL-terminated copy,
 * borrowed: it stays valid while other keys are added or removed, until
 * this entry is changed or removed or the map is cleared or finalized.
 * Otherwise @def itself, with @size set to its length, or to 0 when @def is
 * NULL.
 *
 * Since: 1.875
 */
KELO_EXPORT const gchar *
kelo_map_get_string(const KeloMap *map, const gchar *name, gsize *size, const gchar *def)
{
  g_return_val_if_fail(kelo_map_valid(map), default_string(def, size));
  g_return_val_if_fail(name != nullptr, default_string(def, size));
  if (const std::string *v = find<qo::STRING>(map, name)) {
    if (size)
      *size = v->size();
    return v->c_str();
  }
  return default_string(def, size);
}

/**
 * kelo_map_dup_string:
 * @map: a map
 * @name: a key
 * @def: (nullable): the string to copy when @name does not hold a string
 *
 * Copies the string stored under @name.
 *
 * Returns: (transfer full) (nullable): a copy of what kelo_map_get_string()
 * returns for the same arguments, or NULL when that is NULL. Free it with
 * g_free().
 *
 * Since: 1.875
 */
KELO_EXPORT gchar *
kelo_map_dup_string(const KeloMap *map, const gchar *name, const gchar *def)
{
  g_return_val_if_fail(kelo_map_valid(map), g_strdup(def));
  g_return_val_if_fail(name != nullptr, g_strdup(def));
  return g_strdup(kelo_map_get_string(map, name, nullptr, def));
}

/**
 * kelo_map_get_variant:
 * @map: a map
 * @name: a key
 * @def: (nullable) (transfer none): the value to return when @name is missing
 *   or holds an empty value
 *
 * Converts the value of @name to its GVariant form: "b", "y", "d", "n",
 * "i", "x", "q", "u", "t" or "s", and the arrays to fixed arrays "ai", "au"
 * or "ad" of their 2 or 4 elements. A string that is not valid UTF-8 is
 * converted with every invalid byte replaced by U+FFFD, since a GVariant
 * string must be valid.
 *
 * Returns: (transfer none) (nullable): a new floating GVariant, or @def as
 * passed: no reference is added or taken.
 *
 * Since: 1.875
 */
KELO_EXPORT GVariant *
kelo_map_get_variant(const KeloMap *map, const gchar *name, GVariant *def)
{
  g_return_val_if_fail(kelo_map_valid(map), def);
  g_return_val_if_fail(name != nullptr, def);
  const qo::value *v = kelo_map_lookup(map->map, name);
  GVariant *result = v ? kelo_qo_value_to_variant(*v) : nullptr;
  return result ? result : def;
}
