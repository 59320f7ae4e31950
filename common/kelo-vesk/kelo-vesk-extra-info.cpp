/* kelo-vesk-extra-info.cpp: the map a buffer message may carry behind its
 * record, written by the service and read by the library. */
#include <cstring>

#include <sys/uio.h>

#include "kelo-error.h"
#include "kelo-map-beve.h"
#include "kelo-vesk.h"

gboolean
kelo_vesk_send_buffer_extra(vesk_t *endpoint, const KeloVeskBuffer &message, const qo::map &extra,
                            std::vector<std::uint8_t> &encoded, GError **error)
{
  int rc = kelo_beve_encode(extra, encoded);
  if (rc != KELO_BEVE_OK)
    return kelo_vesk_set_error(error, KELO_ERROR_IO, "Serialize qo::map: %s",
                               kelo_beve_error_name(rc));

  vesk_message_t header = message.header;
  header.type |= KELO_MSG_FLAG_EXTRA_INFO;
  guint64 length = encoded.size();
  struct iovec pieces[] = {
    { &header, sizeof header },
    { const_cast<KeloStreamVeskData *>(&message.buffer_meta), sizeof message.buffer_meta },
    { &length, sizeof length },
    { encoded.data(), encoded.size() },
  };
  return vesk_send_iovec(endpoint, G_N_ELEMENTS(pieces), pieces, error);
}

gboolean
kelo_vesk_extra_info(const void *payload, gsize size, const guint8 **extra, guint64 *length)
{
  if (!payload || size < KELO_VESK_EXTRA_INFO_OFFSET)
    return FALSE;
  const guint8 *bytes = static_cast<const guint8 *>(payload);
  guint64 claimed;
  memcpy(&claimed, bytes + KELO_VESK_EXTRA_INFO_LENGTH_OFFSET, sizeof claimed);
  if (claimed > size - KELO_VESK_EXTRA_INFO_OFFSET)
    return FALSE;
  *extra = bytes + KELO_VESK_EXTRA_INFO_OFFSET;
  *length = claimed;
  return TRUE;
}
