/* kelo-map-private.h: what the rest of the library sees of a KeloMap. */
#pragma once

#include <glib-object.h>

#include "kelo-map.h"
#include "qo-map.h"

struct _KeloMap
{
  GObject parent_instance;
  qo::map map;
};

/* The map's own container, for marshalling and encoding. */
static inline qo::map &
kelo_map_qo (KeloMap *map)
{
  return map->map;
}

static inline const qo::map &
kelo_map_qo (const KeloMap *map)
{
  return map->map;
}

/* A new KeloMap that takes the contents of @source, leaving it empty. */
KeloMap *kelo_map_new_from_qo (qo::map &&source);

/* The value of @name when it is stored as unsigned 32-bit, or as unsigned
 * 16-bit widened; @def for any other stored type or a missing key. */
guint32 kelo_map_get_unsigned (const KeloMap *map, const gchar *name, guint32 def);
