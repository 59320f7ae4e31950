/* kelo-stream-control.cpp: starting, stopping and reconfiguring a stream
 * through requests on its control socket. */
#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-stream-private.h"

/* Expected errors (the stream or service went away) pass unchanged, so
 * callers can recognise them by their text as well as by their code. */
static void
kelo_stream_prefix_unexpected(GError **error, const char *prefix)
{
  if (!kelo_error_is_expected(error))
    g_prefix_error(error, "%s", prefix);
}

/* A map request with a plain reply. */
static gboolean
kelo_stream_request_with_map(KeloStream *stream, guint32 type, const KeloMap *payload,
                             GError **error)
{
  if (!stream)
    return kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Stream is nullptr");
  if (!stream->control)
    return kelo_set_error(error, KELO_ERROR_IO, "Not attached to control socket");

  if (!kelo_vesk_send_map(stream->control, type, payload, error))
    return FALSE;
  return kelo_stream_await_reply(stream->control, error);
}

/* The encoder adjustments need only a control socket; checked here so a
 * stream without one gets an error instead of a crash. */
static gboolean
kelo_stream_attach_control(KeloStream *stream, GError **error)
{
  if (!kelo_stream_attach(stream, nullptr, error))
    return FALSE;
  if (!stream->control)
    return kelo_set_error(error, KELO_ERROR_IO, "Not attached to control socket");
  return TRUE;
}

/**
 * kelo_stream_start:
 * @stream: a connected stream
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to start the stream and waits for its answer (at most
 * "socket.timeout_ms" per read).
 *
 * Errors: %KELO_ERROR_INVALID_ARGUMENT "Stream is nullptr",
 * %KELO_ERROR_IO "Not attached to control socket" (an object from
 * kelo_stream_get() is not attached by this call), %KELO_ERROR_NO_DATA
 * "No Message" when no answer came in time, as when the service stopped
 * answering (the control socket is then shut down), or the service's own
 * error. Unless the error is expected, its message carries the prefix
 * "Failed to start stream: ".
 *
 * Returns: %TRUE when the service started the stream. Use the stream from
 *   one thread at a time.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_stream_start(KeloStream *stream, GError **error)
{
  g_autoptr(KeloMap) payload = kelo_map_new();
  if (kelo_stream_request_with_map(stream, KELO_MSG_START, payload, error))
    return TRUE;
  kelo_stream_prefix_unexpected(error, "Failed to start stream: ");
  return FALSE;
}

/**
 * kelo_stream_play:
 * @stream: a connected stream
 * @settings: (nullable): play settings for the service; not changed
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to play the stream with @settings (an empty map when
 * %NULL) and waits for its answer. Errors as kelo_stream_start(), with the
 * prefix "Failed to play stream: ".
 *
 * Returns: %TRUE when the service plays the stream. The caller keeps its
 *   reference to @settings.
 *
 * Since: 7.3
 */
KELO_EXPORT gboolean
kelo_stream_play(KeloStream *stream, KeloMap *settings, GError **error)
{
  g_autoptr(KeloMap) empty = settings ? nullptr : kelo_map_new();
  if (kelo_stream_request_with_map(stream, KELO_MSG_PLAY, settings ? settings : empty, error))
    return TRUE;
  kelo_stream_prefix_unexpected(error, "Failed to play stream: ");
  return FALSE;
}

/**
 * kelo_stream_stop:
 * @stream: (nullable): a connected stream
 *
 * Asks the service to stop the stream and waits for its answer. After a
 * successful stop the data sockets are flushed and reception resumes at the
 * next key frame. Failures are not reported; unexpected ones are logged at
 * debug level. Nothing happens for %NULL or an unattached object.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_stream_stop(KeloStream *stream)
{
  if (!stream || !stream->control)
    return;

  g_autoptr(GError) failure = nullptr;
  if (!kelo_stream_request(stream, KELO_MSG_STOP, &failure)) {
    if (!kelo_error_is_expected(&failure))
      g_log(nullptr, G_LOG_LEVEL_DEBUG, "Failed to stop stream: %s", failure->message);
    return;
  }

  if (stream->data0)
    vesk_flush(stream->data0);
  if (stream->data1)
    vesk_flush(stream->data1);
  /* The next frame in sequence now counts as following a gap. */
  stream->last_sequence_nbr--;
}

/**
 * kelo_stream_force_key_frame:
 * @stream: a connected stream
 * @error: return location for a #GError, or %NULL
 *
 * Asks the encoder for a key frame as soon as possible and waits for the
 * service's answer. Errors as kelo_stream_start(), with the prefix
 * "Failed to force keyframe: ".
 *
 * Returns: %TRUE when the service accepted the request.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_stream_force_key_frame(KeloStream *stream, GError **error)
{
  if (kelo_stream_request(stream, KELO_MSG_FORCE_KEY_FRAME, error))
    return TRUE;
  kelo_stream_prefix_unexpected(error, "Failed to force keyframe: ");
  return FALSE;
}

/**
 * kelo_stream_get_info:
 * @stream: a stream; attached first when it is not
 * @error: return location for a #GError, or %NULL
 *
 * Reads the stream's info from the service ("running", "buffer.count" and
 * the service's own keys).
 *
 * Errors: those of kelo_stream_attach(), %KELO_ERROR_NO_DATA when no answer
 * came, the map errors of a malformed answer (%KELO_ERROR_IO), or the
 * service's own error.
 *
 * Returns: (transfer full) (nullable): the info map, or %NULL.
 *
 * Since: 1.875
 */
KELO_EXPORT KeloMap *
kelo_stream_get_info(KeloStream *stream, GError **error)
{
  if (!kelo_stream_attach(stream, nullptr, error))
    return nullptr;
  return kelo_stream_request_map(stream->control, KELO_MSG_GET_INFO, error);
}

/**
 * kelo_stream_get_settings:
 * @stream: a stream; attached first when it is not
 * @error: return location for a #GError, or %NULL
 *
 * Reads the stream's current settings from the service. Errors as
 * kelo_stream_get_info().
 *
 * Returns: (transfer full) (nullable): the settings map, or %NULL.
 *
 * Since: 1.875
 */
KELO_EXPORT KeloMap *
kelo_stream_get_settings(KeloStream *stream, GError **error)
{
  if (!kelo_stream_attach(stream, nullptr, error))
    return nullptr;
  return kelo_stream_request_map(stream->control, KELO_MSG_GET_SETTINGS, error);
}

/**
 * kelo_stream_set_settings:
 * @stream: a stream; attached first when it is not
 * @settings: the settings to change; not changed
 * @error: return location for a #GError, or %NULL
 *
 * Sends new settings to the service and waits for its answer. Errors as
 * kelo_stream_get_info(), and %KELO_ERROR_IO "Serialize qo::map: %s" when
 * @settings cannot be encoded; no prefix is added.
 *
 * Returns: %TRUE when the service took the settings. The caller keeps its
 *   reference to @settings.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_stream_set_settings(KeloStream *stream, KeloMap *settings, GError **error)
{
  g_return_val_if_fail(settings != nullptr, FALSE);

  if (!kelo_stream_attach(stream, nullptr, error))
    return FALSE;
  return kelo_stream_request_with_map(stream, KELO_MSG_SET_SETTINGS, settings, error);
}

/**
 * kelo_stream_set_framerate:
 * @stream: a stream; attached first when it is not
 * @fps: frames per second
 * @error: return location for a #GError, or %NULL
 *
 * Tells the encoder its new frame rate. The call returns once the request
 * is written and never waits for the service; a value the service rejects
 * is not reported.
 *
 * Errors: those of kelo_stream_attach() and of writing the request.
 *
 * Returns: %TRUE when the request was written.
 *
 * Since: 1.971
 */
KELO_EXPORT gboolean
kelo_stream_set_framerate(KeloStream *stream, gdouble fps, GError **error)
{
  if (!kelo_stream_attach_control(stream, error))
    return FALSE;
  return kelo_vesk_send_scalar_double(stream->control, KELO_MSG_SET_FRAMERATE, fps, error);
}

/**
 * kelo_stream_set_gop_length:
 * @stream: a stream; attached first when it is not
 * @gop_length: frames from one key frame to the next
 * @error: return location for a #GError, or %NULL
 *
 * As kelo_stream_set_framerate(), for the GOP length.
 *
 * Returns: %TRUE when the request was written.
 *
 * Since: 9.65
 */
KELO_EXPORT gboolean
kelo_stream_set_gop_length(KeloStream *stream, guint gop_length, GError **error)
{
  if (!kelo_stream_attach_control(stream, error))
    return FALSE;
  return kelo_vesk_send_scalar_u32(stream->control, KELO_MSG_SET_GOP_LENGTH, gop_length, error);
}

/**
 * kelo_stream_set_bitrate:
 * @stream: a stream; attached first when it is not
 * @bitrate: the target bit rate
 * @error: return location for a #GError, or %NULL
 *
 * As kelo_stream_set_framerate(), for the bit rate.
 *
 * Returns: %TRUE when the request was written.
 *
 * Since: 9.186
 */
KELO_EXPORT gboolean
kelo_stream_set_bitrate(KeloStream *stream, guint bitrate, GError **error)
{
  if (!kelo_stream_attach_control(stream, error))
    return FALSE;
  return kelo_vesk_send_scalar_u32(stream->control, KELO_MSG_SET_BITRATE, bitrate, error);
}

/**
 * kelo_stream_set_qp:
 * @stream: a stream; attached first when it is not
 * @qp: the quantiser
 * @error: return location for a #GError, or %NULL
 *
 * As kelo_stream_set_framerate(), for the quantiser.
 *
 * Returns: %TRUE when the request was written.
 *
 * Since: 9.203
 */
KELO_EXPORT gboolean
kelo_stream_set_qp(KeloStream *stream, guint qp, GError **error)
{
  if (!kelo_stream_attach_control(stream, error))
    return FALSE;
  return kelo_vesk_send_scalar_u32(stream->control, KELO_MSG_SET_QP, qp, error);
}
