/* kelo-map-message.h: KeloMap payloads of the stream socket messages, on
 * top of the protocol layer's qo::map forms. */
#pragma once

#include <glib.h>

#include "kelo-map.h"
#include "kelo-vesk.h"

/* A map message of @type; KELO_ERROR_IO "Serialize qo::map: %s" when the map
 * does not encode, and then nothing is sent. */
gboolean kelo_vesk_send_map(vesk_t *endpoint, guint32 type, const KeloMap *map, GError **error);

/* Takes the oldest message as a map message; the caller knows one is
 * queued. */
KeloMap *kelo_vesk_extract_map(vesk_t *endpoint, GError **error);
