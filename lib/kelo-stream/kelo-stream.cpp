/* kelo-stream.cpp: the stream object, its signals, and the lookups that make
 * stream objects without creating streams. */
#include <unistd.h>

#include <new>
#include <utility>

#include "kelo-bus.h"
#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-stream-private.h"

/**
 * KeloStream:
 *
 * The application's handle on one stream of the video service: made by
 * kelo_stream_new() and the raw-image constructors (created and attached),
 * or by kelo_stream_get() and kelo_stream_get_all() (attached on first use).
 * It owns the stream's sockets, its epoll descriptor, its main-loop source
 * and the buffers its strategy keeps; dropping the last reference closes
 * them. A stream has no lock: use it, and the frames it delivers, from one
 * thread at a time. Its signals are emitted in the thread that iterates the
 * default main context.
 */

guint kelo_stream_signals[KELO_STREAM_N_SIGNALS];

KELO_EXPORT GType kelo_stream_get_type(void);

G_DEFINE_FINAL_TYPE(KeloStream, kelo_stream, G_TYPE_OBJECT)

void
kelo_stream_release_endpoints(KeloStream *stream)
{
  if (stream->source) {
    /* The main context holds the only reference; destroying drops it. */
    g_source_destroy(std::exchange(stream->source, nullptr));
  }

  stream->datapath = nullptr;
  for (vesk_t **field : { &stream->data0, &stream->data1, &stream->events }) {
    if (vesk_t *endpoint = std::exchange(*field, nullptr))
      vesk_destroy_async(endpoint);
  }

  if (stream->epoll_fd >= 0)
    close(std::exchange(stream->epoll_fd, -1));

  if (vesk_t *control = std::exchange(stream->control, nullptr)) {
    /* The creating object closes its control socket at once, so the service
     * sees the stream go before the call returns. */
    if (stream->creator)
      vesk_destroy(control);
    else
      vesk_destroy_async(control);
  }
}

static void
kelo_stream_dispose(GObject *object)
{
  KeloStream *stream = KELO_STREAM(object);

  kelo_stream_release_endpoints(stream);

  /* Frames this stream tracks may outlive it; they must not call back into
   * it, whether or not it still keeps buffers. */
  kelo_stream_untrack_all(stream);
  if (stream->buffers)
    g_ptr_array_unref(std::exchange(stream->buffers, nullptr));

  G_OBJECT_CLASS(kelo_stream_parent_class)->dispose(object);
}

static void
kelo_stream_finalize(GObject *object)
{
  KeloStream *stream = KELO_STREAM(object);

  using HandedOut = decltype(stream->handed_out);
  stream->handed_out.~HandedOut();
  stream->arrival_times.~KeloArrivalTimes();

  G_OBJECT_CLASS(kelo_stream_parent_class)->finalize(object);
}

/**
 * KeloStream::MARLOSettingsChanged:
 * @stream: the stream
 *
 * The service changed the stream's marlo settings. Emitted for a stream
 * made with the %KELO_INTENT_MONITOR intent, in the thread that iterates
 * the default main context.
 */

/**
 * KeloStream::Started:
 * @stream: the stream
 *
 * The stream started. Emitted for a stream made with the
 * %KELO_INTENT_MONITOR intent, in the thread that iterates the default main
 * context; also once while the stream is attached when it is already
 * running, before the attaching call returns.
 */

/**
 * KeloStream::Stopped:
 * @stream: the stream
 *
 * The stream stopped. Emitted for a stream made with the
 * %KELO_INTENT_MONITOR intent, in the thread that iterates the default main
 * context.
 */
static void
kelo_stream_class_init(KeloStreamClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);

  object_class->dispose = kelo_stream_dispose;
  object_class->finalize = kelo_stream_finalize;

  /* In the order of the signal ids. */
  static const char *const names[KELO_STREAM_N_SIGNALS]
      = { "MARLOSettingsChanged", "Started", "Stopped" };
  for (int i = 0; i < KELO_STREAM_N_SIGNALS; i++)
    kelo_stream_signals[i] = g_signal_new(names[i], G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0,
                                          nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
}

static void
kelo_stream_init(KeloStream *stream)
{
  stream->epoll_fd = -1;
  stream->buffers = g_ptr_array_new_with_free_func(g_object_unref);
  stream->last_sequence_nbr = 0xFFFFFFFFu;
  new (&stream->arrival_times) KeloArrivalTimes();
  new (&stream->handed_out) decltype(stream->handed_out)();
  new (&stream->unknown_signals) KeloLogLimit();
}

/**
 * kelo_stream_get:
 * @stream_id: the service's id of an existing stream
 * @error: return location for a #GError, or %NULL
 *
 * Makes a stream object for the stream @stream_id without talking to the
 * service. The object is not attached: operations that attach do so on
 * first use, the others fail on it until then. The call cannot fail and
 * never sets @error.
 *
 * Returns: (transfer full): a new stream object; drop it with
 *   g_object_unref(). Use it from one thread at a time.
 *
 * Since: 1.875
 */
KELO_EXPORT KeloStream *
kelo_stream_get(guint stream_id, GError **error)
{
  (void)error;
  KeloStream *stream = KELO_STREAM(g_object_new(KELO_TYPE_STREAM, nullptr));
  stream->id = stream_id;
  return stream;
}

/**
 * kelo_stream_get_all:
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service for the ids of all its streams and makes an unattached
 * stream object for each, in the order of the service's answer. A
 * malformed entry ends the list early without an error.
 *
 * Errors: %KELO_ERROR_DBUS when the request cannot be built, sent or read;
 * a code sent by the service arrives unchanged.
 *
 * Returns: (transfer full) (element-type KeloStream) (nullable): the list,
 *   or %NULL on failure and when the service has no stream; free it with
 *   g_list_free_full() and g_object_unref().
 *
 * Since: 1.875
 */
KELO_EXPORT GList *
kelo_stream_get_all(GError **error)
{
  sd_bus *bus = kelo_bus_get(error);
  if (!bus)
    return nullptr;

  KeloBusMessagePtr request = kelo_bus_new_method(
      bus, KELO_BUS_STREAM_PATH, KELO_BUS_STREAM_INTERFACE, "GetAllStreams", error);
  if (!request)
    return nullptr;

  KeloBusMessagePtr reply = kelo_bus_call(bus, request.get(), error);
  if (!reply)
    return nullptr;
  return kelo_stream_read_all(reply.get(), error);
}

GList *
kelo_stream_read_all(sd_bus_message *reply, GError **error)
{
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "u");
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed entering array: %s", g_strerror(-r));
    return nullptr;
  }

  GList *streams = nullptr;
  for (;;) {
    guint32 id = 0;
    if (sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT32, &id) <= 0)
      break;
    streams = g_list_prepend(streams, kelo_stream_get(id, nullptr));
  }
  (void)sd_bus_message_exit_container(reply);

  return g_list_reverse(streams);
}

/**
 * kelo_stream_get_id:
 * @stream: a stream
 *
 * Reads the stream's id.
 *
 * Returns: the service's id of the stream; 0 for a stream that has not yet
 *   learned its id from a frame.
 *
 * Since: 1.875
 */
KELO_EXPORT guint
kelo_stream_get_id(KeloStream *stream)
{
  g_return_val_if_fail(stream != nullptr, 0);
  return stream->id;
}
