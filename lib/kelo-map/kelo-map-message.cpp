/* kelo-map-message.cpp: KeloMap payloads of the stream socket messages. */
#include "kelo-map-message.h"

#include "kelo-map-private.h"

gboolean
kelo_vesk_send_map(vesk_t *endpoint, guint32 type, const KeloMap *map, GError **error)
{
  return kelo_vesk_send_qo(endpoint, type, kelo_map_qo(map), error);
}

/* Returns the map as a new reference, decoded straight into the new
 * object's container; NULL with the extraction's error. */
KeloMap *
kelo_vesk_extract_map(vesk_t *endpoint, GError **error)
{
  g_autoptr(KeloMap) map = kelo_map_new();
  if (!kelo_vesk_extract_qo(endpoint, kelo_map_qo(map), error))
    return nullptr;
  return static_cast<KeloMap *>(g_steal_pointer(&map));
}
