/* kelo-vesk.cpp: reading and writing the messages of the stream sockets
 * through the message library. */
#include "kelo-vesk.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

#include "kelo-check.h"
#include "kelo-error.h"
#include "kelo-map-beve.h"

GQuark
kelo_vesk_error_quark(void)
{
  static gsize quark = 0;
  if (g_once_init_enter(&quark))
    g_once_init_leave(&quark, g_quark_from_static_string(KELO_VESK_ERROR_DOMAIN));
  return static_cast<GQuark>(quark);
}

gboolean
kelo_vesk_set_error(GError **error, gint code, const char *format, ...)
{
  if (!error)
    return FALSE;
  va_list args;
  va_start(args, format);
  g_propagate_error(error, g_error_new_valist(kelo_vesk_error_quark(), code, format, args));
  va_end(args);
  return FALSE;
}

/* The endpoint is used by one thread at a time in all of these; the
 * library never locks. */

/* TRUE when a message is queued, reading the socket once when none is. A
 * read failure is passed on in the message library's domain, errno as the
 * read left it; still nothing is KELO_ERROR_NO_DATA "No Message". */
gboolean
kelo_vesk_has_message(vesk_t *endpoint, GError **error)
{
  if (vesk_get_num_messages(endpoint) > 0)
    return TRUE;
  if (!vesk_read_socket_contents(endpoint, error))
    return FALSE;
  if (vesk_get_num_messages(endpoint) > 0)
    return TRUE;
  return kelo_vesk_set_error(error, KELO_ERROR_NO_DATA, "No Message");
}

/* The header is borrowed from the endpoint's queue, valid until the message
 * is taken. */
vesk_message_t *
kelo_vesk_peek(vesk_t *endpoint, GError **error)
{
  if (!kelo_vesk_has_message(endpoint, error))
    return nullptr;
  return vesk_peek_message(endpoint);
}

vesk_message_t *
kelo_vesk_peek_retry(vesk_t *endpoint, GError **error)
{
  for (int attempt = 0; attempt < 10; attempt++) {
    GError *failure = nullptr;
    errno = 0;
    if (kelo_vesk_has_message(endpoint, &failure))
      return vesk_peek_message(endpoint);
    /* A signal cut the wait short; the reply may still come. */
    if (errno == EINTR) {
      g_error_free(failure);
      continue;
    }
    g_propagate_error(error, failure);
    return nullptr;
  }
  kelo_vesk_set_error(error, KELO_ERROR_NO_DATA, "No Message");
  return nullptr;
}

namespace {

/* The alternative index a scalar payload starts with, naming the width of
 * the value behind it. */
constexpr guint64 scalar_u32 = 1;
constexpr guint64 scalar_double = 3;

/* Header, alternative index, value: three pieces of one message. */
gboolean
send_scalar(vesk_t *endpoint, guint32 type, guint64 index, const void *value, gsize width,
            GError **error)
{
  vesk_message_t header;
  memset(&header, 0, sizeof header);
  header.type = type;
  struct iovec pieces[] = {
    { &header, sizeof header },
    { &index, sizeof index },
    { const_cast<void *>(value), width },
  };
  return vesk_send_iovec(endpoint, G_N_ELEMENTS(pieces), pieces, error);
}

} // namespace

gboolean
kelo_vesk_send_scalar_u32(vesk_t *endpoint, guint32 type, guint32 value, GError **error)
{
  return send_scalar(endpoint, type, scalar_u32, &value, sizeof value, error);
}

gboolean
kelo_vesk_send_scalar_double(vesk_t *endpoint, guint32 type, gdouble value, GError **error)
{
  return send_scalar(endpoint, type, scalar_double, &value, sizeof value, error);
}

namespace {

template <typename T>
bool
read_scalar(const void *payload, gsize size, guint64 index, T *value)
{
  guint64 got = 0;
  if (size < sizeof got + sizeof(T))
    return false;
  memcpy(&got, payload, sizeof got);
  if (got != index)
    return false;
  memcpy(value, static_cast<const std::uint8_t *>(payload) + sizeof got, sizeof(T));
  return true;
}

} // namespace

gboolean
kelo_vesk_read_scalar_u32(const void *payload, gsize size, guint32 *value)
{
  return read_scalar(payload, size, scalar_u32, value);
}

gboolean
kelo_vesk_read_scalar_double(const void *payload, gsize size, gdouble *value)
{
  return read_scalar(payload, size, scalar_double, value);
}

/* Nothing is sent when the map does not encode; a failed send leaves the
 * endpoint usable and its error is the message library's. */
gboolean
kelo_vesk_send_qo(vesk_t *endpoint, guint32 type, const qo::map &map, GError **error)
{
  /* Kept per thread and reused, so sending a map allocates nothing once
   * the buffer has grown to the maps a thread sends. */
  thread_local std::vector<std::uint8_t> encoded;
  int rc = kelo_beve_encode(map, encoded);
  if (rc != KELO_BEVE_OK)
    return kelo_vesk_set_error(error, KELO_ERROR_IO, "Serialize qo::map: %s",
                               kelo_beve_error_name(rc));

  vesk_message_t header;
  memset(&header, 0, sizeof header);
  header.type = type;
  guint64 length = encoded.size();
  struct iovec pieces[] = {
    { &header, sizeof header },
    { &length, sizeof length },
    { encoded.data(), encoded.size() },
  };
  return vesk_send_iovec(endpoint, G_N_ELEMENTS(pieces), pieces, error);
}

/* Failures are KELO_ERROR_IO with the texts below; on a decoding failure
 * @map holds what was decoded before it. */
gboolean
kelo_vesk_decode_qo(const void *payload, gsize size, qo::map &map, GError **error)
{
  if (!payload)
    return kelo_vesk_set_error(error, KELO_ERROR_IO, "No map payload");
  guint64 length;
  if (size < sizeof length)
    return kelo_vesk_set_error(error, KELO_ERROR_IO, "Invalid map payload");
  memcpy(&length, payload, sizeof length);
  if (length > size - sizeof length)
    return kelo_vesk_set_error(error, KELO_ERROR_IO, "Invalid map payload");
  int rc = kelo_beve_decode(map, static_cast<const guint8 *>(payload) + sizeof length, length);
  if (rc != KELO_BEVE_OK)
    return kelo_vesk_set_error(error, KELO_ERROR_IO, "Deserialize qo::map: %s",
                               kelo_beve_error_name(rc));
  return TRUE;
}

/* Takes the oldest message, which the caller knows is queued; the message
 * is gone whatever the result. */
gboolean
kelo_vesk_extract_qo(vesk_t *endpoint, qo::map &map, GError **error)
{
  void *payload = nullptr;
  gsize size = 0;
  vesk_message_t *header = vesk_extract_message(endpoint, &payload, &size);
  KELO_CHECK(header, "header && \"Fatal concurrency - libkelo is not thread-safe\"");
  /* A map message has no use for a descriptor; one that came along
   * anyway is ours to close. */
  if ((header->flags & KELO_MSG_HAS_FD) && header->fd >= 0)
    close(header->fd);
  return kelo_vesk_decode_qo(payload, size, map, error);
}
