/* kelo-map-variant.cpp: a map as a GVariant dictionary of type "a{sv}", and
 * back. */
#include "kelo-map-private.h"

#include "kelo-export.h"
#include "kelo-qo-variant.h"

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
  return kelo_qo_to_variant(map->map);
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
  try {
    kelo_qo_from_variant(variant, self->map);
  } catch (...) {
    kelo_map_out_of_memory();
  }
  return self;
}
