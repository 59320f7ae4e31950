/* kelo-stream-events.cpp: the descriptors an application polls, and stream
 * events read as maps instead of signals. */
#include <unistd.h>

#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-stream-private.h"

/* Event numbers by the low byte of the message type; the service numbers
 * its events 0x20 to 0x52, and every byte not listed is no event. */
static guint32
kelo_stream_event_number(guint32 type)
{
  switch (type & 0xFF) {
    case KELO_MSG_START:
      return 1;
    case KELO_MSG_STOP:
      return 2;
    case KELO_MSG_MARLO_SETTINGS_CHANGED:
      return 32;
    case 0x2C:
      return 17;
    case 0x2D:
      return 18;
    case 0x40:
      return 64;
    case 0x41:
      return 65;
    case 0x42:
      return 66;
    case 0x50:
      return 80;
    case 0x51:
      return 81;
    case 0x52:
      return 82;
    default:
      return 0;
  }
}

/**
 * kelo_stream_get_fd:
 * @stream: a connected stream
 * @error: return location for a #GError, or %NULL
 *
 * The descriptor to poll for frames: it becomes readable when a frame can
 * be taken with kelo_stream_get_buffer(). With two data sockets it is an
 * epoll descriptor over both. The stream is not attached by this call.
 *
 * Errors: %KELO_ERROR_INVALID_ARGUMENT "Stream is nullptr", %KELO_ERROR_IO
 * "Not attached to datapath".
 *
 * Returns: a descriptor owned by the stream, valid while the stream lives
 *   (do not close it), or -1.
 *
 * Since: 1.875
 */
KELO_EXPORT gint
kelo_stream_get_fd(KeloStream *stream, GError **error)
{
  if (!stream)
    return kelo_set_error_int(error, KELO_ERROR_INVALID_ARGUMENT, "Stream is nullptr");
  if (stream->epoll_fd >= 0)
    return stream->epoll_fd;
  if (!stream->datapath)
    return kelo_set_error_int(error, KELO_ERROR_IO, "Not attached to datapath");
  return vesk_get_socket_fd(stream->datapath);
}

/* The event socket of a stream in event mode, or NULL with the error. */
static vesk_t *
kelo_stream_event_endpoint(KeloStream *stream, GError **error)
{
  if (!stream) {
    kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Stream is nullptr");
    return nullptr;
  }
  if (!(stream->intent & KELO_STREAM_INTENT_EVENTFD) || !stream->events) {
    kelo_set_error(error, KELO_ERROR_IO, "Not attached to eventfd");
    return nullptr;
  }
  return stream->events;
}

/**
 * kelo_stream_get_event_fd:
 * @stream: a stream in event mode
 * @error: return location for a #GError, or %NULL
 *
 * The descriptor to poll for stream events, read with
 * kelo_stream_get_event(). Only streams created with "meta.provider" or the
 * event bit in "intent", and the global stream, are in event mode; others
 * report their events as signals.
 *
 * Errors: %KELO_ERROR_INVALID_ARGUMENT "Stream is nullptr", %KELO_ERROR_IO
 * "Not attached to eventfd".
 *
 * Returns: a descriptor owned by the stream, valid while the stream lives
 *   (do not close it), or -1.
 *
 * Since: 6.25
 */
KELO_EXPORT gint
kelo_stream_get_event_fd(KeloStream *stream, GError **error)
{
  vesk_t *events = kelo_stream_event_endpoint(stream, error);
  return events ? vesk_get_socket_fd(events) : -1;
}

/**
 * kelo_stream_get_event:
 * @stream: a stream in event mode
 * @error: return location for a #GError, or %NULL
 *
 * Takes the oldest pending event without waiting. The event is the map the
 * service sent, with "event" (unsigned 32-bit) added; when a descriptor
 * came with it, "fd" (signed 32-bit) names it and the caller owns it.
 * Without one the event holds no "fd", whatever the service's map held.
 *
 * Errors: %KELO_ERROR_INVALID_ARGUMENT "Stream is nullptr", %KELO_ERROR_IO
 * "Not attached to eventfd", %KELO_ERROR_NO_EVENT "No event", the read
 * error of the event socket, and %KELO_ERROR_IO for an event without a
 * valid map (that event is gone, the next call reads the following one).
 *
 * Returns: (transfer full) (nullable): the event, or %NULL.
 *
 * Since: 6.25
 */
KELO_EXPORT KeloMap *
kelo_stream_get_event(KeloStream *stream, GError **error)
{
  vesk_t *events = kelo_stream_event_endpoint(stream, error);
  if (!events)
    return nullptr;

  /* Events already queued are handed out first: a read that finds the peer
   * gone must not hide them. */
  if (vesk_get_num_messages(events) == 0) {
    if (!vesk_read_socket_contents(events, error))
      return nullptr;
    if (vesk_get_num_messages(events) == 0) {
      kelo_set_error(error, KELO_ERROR_NO_EVENT, "No event");
      return nullptr;
    }
  }

  /* The descriptor is taken out of the queued message before the map is:
   * it goes to the application, and only a rejected event is closed. */
  vesk_message_t *queued = vesk_peek_message(events);
  const guint32 type = queued->type;
  const bool has_fd = queued->flags & KELO_MSG_HAS_FD;
  const int fd = queued->fd;
  if (has_fd) {
    queued->flags &= ~KELO_MSG_HAS_FD;
    queued->fd = -1;
  }

  KeloMap *event = kelo_vesk_extract_map(events, error);
  if (!event) {
    if (has_fd && fd >= 0)
      close(fd);
    return nullptr;
  }

  kelo_map_set_uint32(event, "event", kelo_stream_event_number(type));
  /* The application owns what "fd" names: it is the descriptor that came
   * along, never a value of the service's payload. */
  if (has_fd && fd >= 0)
    kelo_map_set_int32(event, "fd", fd);
  else
    kelo_map_remove(event, "fd");
  return event;
}
