/* kelo-map-compare.cpp: comparing maps, picking entries out of them and
 * combining them. */
#include "kelo-map-private.h"

#include <cstdarg>
#include <cstring>

#include "kelo-export.h"

/* A missing key compares as an empty value. */
static const qo::value empty_value;

static inline const qo::value &
value_or_empty(const KeloMap *map, const gchar *name) noexcept
{
  const qo::value *v = kelo_map_lookup(map->map, name);
  return v ? *v : empty_value;
}

static inline bool
has_value(const qo::value *v) noexcept
{
  return v && v->index() != qo::EMPTY;
}

/**
 * kelo_map_entry_equals:
 * @lhs: a map
 * @rhs: another map
 * @name: a key
 *
 * Compares the values of @name in both maps, a missing key counting as an
 * empty value. Values are equal when they hold the same type and equal
 * contents; doubles compare numerically, so a NaN equals nothing. Allocates
 * nothing.
 *
 * Returns: TRUE when the two values are equal.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_map_entry_equals(const KeloMap *lhs, const KeloMap *rhs, const gchar *name)
{
  g_return_val_if_fail(kelo_map_valid(lhs), FALSE);
  g_return_val_if_fail(kelo_map_valid(rhs), FALSE);
  g_return_val_if_fail(name != nullptr, FALSE);
  return qo::value_equal(value_or_empty(lhs, name), value_or_empty(rhs, name));
}

/**
 * kelo_map_entry_updates:
 * @map: a map
 * @update: the map that may change @map
 * @name: a key
 *
 * Tells whether storing the value of @name from @update would change @map.
 *
 * Returns: TRUE when @update holds a non-empty value for @name and @map
 * lacks the key or holds a value that differs from it; FALSE otherwise.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_map_entry_updates(const KeloMap *map, const KeloMap *update, const gchar *name)
{
  g_return_val_if_fail(kelo_map_valid(map), FALSE);
  g_return_val_if_fail(kelo_map_valid(update), FALSE);
  g_return_val_if_fail(name != nullptr, FALSE);
  const qo::value *u = kelo_map_lookup(update->map, name);
  if (!has_value(u))
    return FALSE;
  const qo::value *v = kelo_map_lookup(map->map, name);
  return !v || !qo::value_equal(*v, *u);
}

/**
 * kelo_map_equals:
 * @lhs: a map
 * @rhs: another map
 *
 * Compares two whole maps entry by entry in key order. Unlike
 * kelo_map_entry_equals(), a missing key does not match an empty value.
 *
 * Returns: TRUE when both maps hold the same keys with equal values.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_map_equals(const KeloMap *lhs, const KeloMap *rhs)
{
  g_return_val_if_fail(kelo_map_valid(lhs), FALSE);
  g_return_val_if_fail(kelo_map_valid(rhs), FALSE);
  const qo::map &l = lhs->map, &r = rhs->map;
  if (l.size() != r.size())
    return FALSE;
  for (auto a = l.begin(), b = r.begin(); a != l.end(); ++a, ++b)
    if (a->first != b->first || !qo::value_equal(a->second, b->second))
      return FALSE;
  return TRUE;
}

/**
 * kelo_map_equals_va: (skip)
 * @lhs: a map
 * @rhs: another map
 * @...: keys (`const gchar *`), ended by NULL
 *
 * Bindings call kelo_map_equals_strv().
 *
 * Returns: TRUE when kelo_map_entry_equals() is TRUE for every listed key;
 * TRUE for an empty list.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_map_equals_va(const KeloMap *lhs, const KeloMap *rhs, ...)
{
  g_return_val_if_fail(kelo_map_valid(lhs), FALSE);
  g_return_val_if_fail(kelo_map_valid(rhs), FALSE);
  va_list ap;
  va_start(ap, rhs);
  gboolean all = TRUE;
  while (const gchar *name = va_arg(ap, const gchar *))
    all = kelo_map_entry_equals(lhs, rhs, name) && all;
  va_end(ap);
  return all;
}

/**
 * kelo_map_equals_strv:
 * @lhs: a map
 * @rhs: another map
 * @names: (array zero-terminated=1): keys, ended by NULL
 *
 * Compares the entries of @names in the two maps.
 *
 * Returns: TRUE when kelo_map_entry_equals() is TRUE for every key of
 * @names, stopping at the first unequal one; TRUE for an empty array.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_map_equals_strv(const KeloMap *lhs, const KeloMap *rhs, const gchar *const *names)
{
  g_return_val_if_fail(kelo_map_valid(lhs), FALSE);
  g_return_val_if_fail(kelo_map_valid(rhs), FALSE);
  g_return_val_if_fail(names != nullptr, FALSE);
  for (; *names; names++)
    if (!kelo_map_entry_equals(lhs, rhs, *names))
      return FALSE;
  return TRUE;
}

/**
 * kelo_map_filter_prefix:
 * @map: a map
 * @prefix: (nullable): the bytes the keys must begin with; "" takes every key
 *
 * Copies every entry whose key begins with @prefix, empty values included,
 * into a new map.
 *
 * Returns: (transfer full) (nullable): a new map, or NULL when @prefix is
 * NULL or @map is not a map. Release it with g_object_unref().
 *
 * Since: 1.875
 */
KELO_EXPORT KeloMap *
kelo_map_filter_prefix(const KeloMap *map, const gchar *prefix)
{
  g_return_val_if_fail(kelo_map_valid(map), nullptr);
  if (!prefix)
    return nullptr;
  KeloMap *result = kelo_map_new();
  std::string_view p(prefix);
  /* Keys with the prefix sort together, starting at the prefix itself. */
  for (auto it = map->map.lower_bound(p); it != map->map.end(); ++it) {
    if (it->first.size() < p.size() || std::memcmp(it->first.data(), p.data(), p.size()))
      break;
    kelo_map_store(result->map, it->first, it->second);
  }
  return result;
}

static void
filter_one(KeloMap *result, const KeloMap *map, const gchar *name)
{
  const qo::value *v = kelo_map_lookup(map->map, name);
  if (has_value(v))
    kelo_map_store(result->map, name, *v);
}

/**
 * kelo_map_filter_va: (skip)
 * @map: a map
 * @...: keys (`const gchar *`), ended by NULL
 *
 * Copies the value of each listed key into a new map, in list order; keys
 * that are missing or hold an empty value are skipped.
 *
 * Bindings call kelo_map_filter_strv().
 *
 * Returns: (transfer full) (nullable): a new map, or NULL when @map is not a
 * map; release it with g_object_unref().
 *
 * Since: 1.875
 */
KELO_EXPORT KeloMap *
kelo_map_filter_va(const KeloMap *map, ...)
{
  g_return_val_if_fail(kelo_map_valid(map), nullptr);
  KeloMap *result = kelo_map_new();
  va_list ap;
  va_start(ap, map);
  while (const gchar *name = va_arg(ap, const gchar *))
    filter_one(result, map, name);
  va_end(ap);
  return result;
}

/**
 * kelo_map_filter_strv:
 * @map: a map
 * @names: (array zero-terminated=1): keys, ended by NULL
 *
 * Copies the value of each key of @names into a new map, as
 * kelo_map_filter_va() does.
 *
 * Returns: (transfer full) (nullable): a new map, empty for an empty array,
 * or NULL when @map is not a map or @names is NULL; release it with
 * g_object_unref().
 *
 * Since: 1.875
 */
KELO_EXPORT KeloMap *
kelo_map_filter_strv(const KeloMap *map, const gchar *const *names)
{
  g_return_val_if_fail(kelo_map_valid(map), nullptr);
  g_return_val_if_fail(names != nullptr, nullptr);
  KeloMap *result = kelo_map_new();
  for (; *names; names++)
    filter_one(result, map, *names);
  return result;
}

/**
 * kelo_map_merge:
 * @map: the map to change
 * @other: the map whose entries are stored into @map
 *
 * Stores a copy of every entry of @other into @map, in key order: new keys
 * are added, keys in both take @other's value (also an empty one), keys
 * only in @map stay. Running out of memory ends the process as the setters
 * do.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_merge(KeloMap *map, const KeloMap *other)
{
  g_return_if_fail(KELO_IS_MAP(map));
  g_return_if_fail(kelo_map_valid(other));
  for (const auto &[key, value] : other->map)
    kelo_map_store(map->map, key, value);
}

/**
 * kelo_map_copy_value:
 * @map: a map
 * @name: the key to copy from
 * @new_name: the key to store the copy under
 *
 * Stores a copy of the value of @name under @new_name in the same map,
 * replacing what @new_name held. Nothing happens when @name is missing or
 * holds an empty value. Running out of memory ends the process as the
 * setters do.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_map_copy_value(KeloMap *map, const gchar *name, const gchar *new_name)
{
  g_return_if_fail(KELO_IS_MAP(map));
  g_return_if_fail(name != nullptr);
  g_return_if_fail(new_name != nullptr);
  const qo::value *v = kelo_map_lookup(map->map, name);
  /* Entries never move, so @v stays valid while @new_name is inserted. */
  if (has_value(v))
    kelo_map_store(map->map, new_name, *v);
}
