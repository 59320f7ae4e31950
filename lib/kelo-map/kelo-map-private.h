/* kelo-map-private.h: what the rest of the library sees of a KeloMap. */
#pragma once

#include <glib-object.h>

#include <string_view>

#include "kelo-map.h"
#include "qo-map.h"

struct _KeloMap
{
  GObject parent_instance;
  qo::map map;
};

/* KELO_IS_MAP() for the const maps that the readers take: a reader given
 * something that is not a map warns and returns what a missing key gives,
 * as the setters do, instead of following a bad pointer. */
static inline gboolean
kelo_map_valid(const KeloMap *map)
{
  return KELO_IS_MAP(const_cast<KeloMap *>(map));
}

/* The map's own container, for marshalling and encoding. */
static inline qo::map &
kelo_map_qo(KeloMap *map)
{
  return map->map;
}

static inline const qo::map &
kelo_map_qo(const KeloMap *map)
{
  return map->map;
}

/* A new KeloMap that takes the contents of @source, leaving it empty. */
KeloMap *kelo_map_new_from_qo(qo::map &&source);

/* The value of @name when it is stored as unsigned 32-bit, or as unsigned
 * 16-bit widened; @def for any other stored type or a missing key. */
guint32 kelo_map_get_unsigned(const KeloMap *map, const gchar *name, guint32 def);

/* The value stored under @name, or NULL when the key is missing. Measures
 * the key once and compares in place, so it allocates nothing. */
static inline const qo::value *
kelo_map_lookup(const qo::map &map, std::string_view name) noexcept
{
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

/* Stores @value under @name: an existing entry keeps its place and takes the
 * value whatever it held before, otherwise a new entry is inserted at its
 * ordered position. Running out of memory ends the process. */
void kelo_map_store(qo::map &map, std::string_view name, qo::value &&value) noexcept;
void kelo_map_store(qo::map &map, std::string_view name, const qo::value &value) noexcept;

/* Reports that a map could not store an entry and ends the process; the
 * caller has nothing sensible to continue with. */
[[noreturn]] void kelo_map_out_of_memory() noexcept;
