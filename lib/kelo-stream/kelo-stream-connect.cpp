/* kelo-stream-connect.cpp: turning the service's answer into the stream's
 * endpoints, dispatching the event socket as signals, and the request/reply
 * exchanges on the control socket. */
#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "kelo-check.h"
#include "kelo-error-private.h"
#include "kelo-fd.h"
#include "kelo-map-private.h"
#include "kelo-stream-private.h"

/* sd-bus reports the end of an array as 0; name it so the error says why. */
static int
kelo_stream_read_errno(int r)
{
  return r < 0 ? -r : ENODATA;
}

/* Takes the oldest message and drops it, closing a descriptor it carried:
 * nobody else will. */
static void
kelo_stream_drop_message(vesk_t *endpoint)
{
  vesk_message_t *msg = vesk_extract_message(endpoint, nullptr, nullptr);
  if (msg)
    kelo_stream_arrived_fd(*msg).reset();
}

static GSourceFuncs kelo_stream_source_funcs = {
  nullptr, nullptr, kelo_stream_prio_dispatch, nullptr, nullptr, nullptr,
};

/* Reads the stream's id and the descriptors the intent calls for from the
 * service's reply into @slots, duplicated: closed unless an endpoint takes
 * them. */
static gboolean
kelo_stream_read_reply(KeloStream *stream, guint32 intent, sd_bus_message *reply,
                       KeloFd (&slots)[4], GError **error)
{
  guint32 id = 0;
  int r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_UINT32, &id);
  if (r <= 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Failed reading 'id': %s",
                          g_strerror(kelo_stream_read_errno(r)));
  stream->id = id;

  r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "h");
  if (r <= 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Failed entering array: %s",
                          g_strerror(kelo_stream_read_errno(r)));

  /* Without an id the stream learns it from its first frame, and keeps no
   * buffer policy of its own. */
  if (id == 0)
    stream->strategy = KELO_BUFFER_STRATEGY_NONE;

  /* Only the entries the intent calls for are read, in slot order. Until
   * they are duplicated the descriptors belong to the reply. */
  int received[4] = { -1, -1, -1, -1 };
  const bool data = intent & (KELO_INTENT_CONSUME | KELO_INTENT_PRODUCE);
  const bool wanted[4] = {
    true,
    data,
    data && (intent & KELO_INTENT_CONSUME) && stream->strategy == KELO_BUFFER_STRATEGY_INFINITE,
    (intent & (KELO_INTENT_MONITOR | KELO_STREAM_INTENT_EVENTFD)) != 0,
  };
  for (int slot = 0; slot < 4; slot++) {
    if (!wanted[slot])
      continue;
    r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_UNIX_FD, &received[slot]);
    if (r <= 0)
      return kelo_set_error(error, KELO_ERROR_DBUS, "Failed reading 'fd': %s",
                            g_strerror(kelo_stream_read_errno(r)));
  }
  (void)sd_bus_message_exit_container(reply);

  for (int slot = 0; slot < 4; slot++) {
    if (received[slot] < 0)
      continue;
    slots[slot] = KeloFd::duplicate(received[slot]);
    if (!slots[slot].valid()) {
      /* A stream silently missing one of its sockets would fail later in
       * ways that no longer say why. */
      return kelo_set_error(error, KELO_ERROR_IO, "Failed duplicating fd: %m");
    }
  }
  return TRUE;
}

/* Makes the control and data endpoints of the descriptors of @slots that
 * arrived; with two data sockets, an epoll set watches both for the frame
 * wait. */
static gboolean
kelo_stream_connect_sockets(KeloStream *stream, KeloFd (&slots)[4], GError **error)
{
  if (slots[0].valid()) {
    stream->control
        = vesk_connect_socket(slots[0].get(), TRUE, stream->socket_timeout_ms, 0, error);
    if (!stream->control)
      return FALSE;
    (void)slots[0].release();
  }

  bool two_data_sockets = true;
  for (int slot = 1; slot <= 2; slot++) {
    if (!slots[slot].valid()) {
      two_data_sockets = false;
      break;
    }
    vesk_t *&field = slot == 1 ? stream->data0 : stream->data1;
    field = vesk_connect_socket(slots[slot].get(), stream->socket_blocking,
                                stream->socket_timeout_ms, 0, error);
    if (!field)
      return FALSE;
    (void)slots[slot].release();
  }
  stream->datapath = stream->data0;
  if (!two_data_sockets)
    return TRUE;

  stream->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (stream->epoll_fd < 0)
    return kelo_set_error(error, KELO_ERROR_IO, "Failed creating epoll: %m");
  for (vesk_t *endpoint : { stream->data0, stream->data1 }) {
    struct epoll_event event = {};
    event.events = EPOLLIN | EPOLLPRI | EPOLLERR | EPOLLHUP | EPOLLRDHUP;
    event.data.fd = vesk_get_socket_fd(endpoint);
    if (epoll_ctl(stream->epoll_fd, EPOLL_CTL_ADD, event.data.fd, &event) < 0)
      return kelo_set_error(error, KELO_ERROR_IO, "Failed adding fd: %m");
  }
  return TRUE;
}

/* Asks the service about a stream it knows by id: whether it runs, how
 * many buffers it has and, for a stream this process did not create, the
 * buffer policy the options ask for. */
static gboolean
kelo_stream_learn_info(KeloStream *stream, KeloMap *options, guint32 intent, GError **error)
{
  g_autoptr(KeloMap) info = kelo_stream_request_map(stream->control, KELO_MSG_GET_INFO, error);
  if (!info)
    return FALSE;

  /* A monitor that arrives late still learns that the stream runs. */
  if ((intent & KELO_INTENT_MONITOR) && kelo_map_get_boolean(info, "running", FALSE))
    g_signal_emit(stream, kelo_stream_signals[KELO_STREAM_SIGNAL_STARTED], 0);

  stream->buffer_count = kelo_map_get_uint32(info, "buffer.count", 0);

  if (!stream->creator) {
    stream->access = kelo_map_get_unsigned(options, "buffer.access", KELO_BUFFER_ACCESS_ANY_RW);
    stream->strategy
        = kelo_map_get_unsigned(options, "buffer.strategy", KELO_BUFFER_STRATEGY_EXTERNAL);
  }
  return TRUE;
}

gboolean
kelo_stream_connect(KeloStream *stream, KeloMap *options, guint32 intent, sd_bus_message *reply,
                    GError **error)
{
  /* Endpoints left by an earlier attempt that failed half-way. */
  kelo_stream_release_endpoints(stream);

  KeloFd slots[4];
  if (!kelo_stream_read_reply(stream, intent, reply, slots, error))
    return FALSE;

  stream->socket_timeout_ms = kelo_map_get_int32(options, "socket.timeout_ms", 5000);
  stream->socket_blocking = kelo_map_get_boolean(options, "socket.blocking", TRUE) ? 1 : 0;
  if (!kelo_stream_connect_sockets(stream, slots, error)
      || !kelo_stream_connect_events(stream, slots[3], intent, error))
    return FALSE;

  /* Attached from here on, even if the info request below fails. */
  stream->intent = intent;
  stream->attached = true;

  if (stream->id == 0)
    return TRUE;
  return kelo_stream_learn_info(stream, options, intent, error);
}

gboolean
kelo_stream_connect_events(KeloStream *stream, KeloFd &fd, guint32 intent, GError **error)
{
  if (!fd.valid())
    return TRUE;

  stream->events = vesk_connect_socket(fd.get(), FALSE, 0, 0, error);
  if (!stream->events)
    return FALSE;
  (void)fd.release();

  if (intent & KELO_STREAM_INTENT_EVENTFD)
    return TRUE;

  GSource *source = g_source_new(&kelo_stream_source_funcs, sizeof(KeloStreamSource));
  reinterpret_cast<KeloStreamSource *>(source)->stream = stream;

  if (!g_source_add_unix_fd(source, vesk_get_socket_fd(stream->events),
                            GIOCondition(G_IO_IN | G_IO_ERR | G_IO_HUP))) {
    g_source_destroy(source);
    g_source_unref(source);
    return kelo_set_error(error, KELO_ERROR_FAILED, "Failed Adding Vesk GSource");
  }

  if (g_source_attach(source, nullptr) == 0) {
    g_source_destroy(source);
    g_source_unref(source);
    return kelo_set_error(error, KELO_ERROR_FAILED, "Failed Attaching Vesk GSource");
  }

  /* The default main context holds the source from now on. */
  stream->source = source;
  g_source_unref(source);
  return TRUE;
}

/* One warning per unknown event, but a few a second at most: a service
 * that floods the socket with them must not flood the log too. What was
 * held back is counted in the next line. */
static void
warn_unknown_signal(KeloStream *stream, guint32 type)
{
  guint64 dropped = 0;
  if (!stream->unknown_signals.allow(g_get_monotonic_time(), &dropped))
    return;
  if (dropped)
    g_log(nullptr, G_LOG_LEVEL_WARNING,
          "Stream[%u]: %" G_GUINT64_FORMAT " more unknown signals were not logged", stream->id,
          dropped);
  g_log(nullptr, G_LOG_LEVEL_WARNING, "Unknown Signal: %u", type);
}

gboolean
kelo_stream_prio_dispatch(GSource *source, GSourceFunc callback, gpointer user_data)
{
  (void)callback;
  (void)user_data;

  KeloStream *stream = reinterpret_cast<KeloStreamSource *>(source)->stream;
  g_autoptr(GError) failure = nullptr;

  if (!stream->events) {
    kelo_set_error(&failure, KELO_ERROR_CLOSED, "Stream already disposed");
  } else if (vesk_read_socket_contents(stream->events, &failure)) {
    /* A handler may drop the application's last reference; the stream must
     * outlive the emission. */
    [[maybe_unused]] g_autoptr(KeloStream) hold = KELO_STREAM(g_object_ref(stream));

    /* Every queued message is handled now: the socket does not become
     * readable again for messages already read. */
    while (stream->events && vesk_get_num_messages(stream->events) > 0) {
      const guint32 type = vesk_peek_message(stream->events)->type;
      switch (type) {
        case KELO_MSG_STOP:
          g_signal_emit(stream, kelo_stream_signals[KELO_STREAM_SIGNAL_STOPPED], 0);
          break;
        case KELO_MSG_MARLO_SETTINGS_CHANGED:
          g_signal_emit(stream, kelo_stream_signals[KELO_STREAM_SIGNAL_MARLO_SETTINGS_CHANGED], 0);
          break;
        case KELO_MSG_START:
          g_signal_emit(stream, kelo_stream_signals[KELO_STREAM_SIGNAL_STARTED], 0);
          break;
        default:
          warn_unknown_signal(stream, type);
          break;
      }
      /* A handler that disposed of the stream has destroyed this source. */
      if (!stream->events)
        return G_SOURCE_REMOVE;
      kelo_stream_drop_message(stream->events);
    }
    return G_SOURCE_CONTINUE;
  }

  if (!kelo_error_is_expected(&failure))
    g_log(nullptr, G_LOG_LEVEL_WARNING, "%s: Stream[%d]: %s", "kelo_stream_prio_dispatch",
          gint(stream->id), failure->message);

  if (stream->source == source)
    stream->source = nullptr;
  g_source_destroy(source);
  return G_SOURCE_REMOVE;
}

/* Sends a header-only request; the caller has checked @control. */
static gboolean
kelo_stream_send_request(vesk_t *control, guint32 type, GError **error)
{
  vesk_message_t header = {};
  header.type = type;
  struct iovec piece = { &header, sizeof header };
  return vesk_send_iovec(control, 1, &piece, error);
}

vesk_message_t *
kelo_stream_wait_reply(vesk_t *control, const char *missing, GError **error)
{
  GError *failure = nullptr;
  vesk_message_t *reply = kelo_vesk_peek_retry(control, &failure);
  if (!reply) {
    /* Nothing arrived in time: a reply that comes late must not answer
     * the next request, so nothing more goes over this socket. */
    if (g_error_matches(failure, KELO_ERROR, KELO_ERROR_NO_DATA)) {
      vesk_shutdown_socket(control);
      if (missing) {
        g_clear_error(&failure);
        kelo_set_error(&failure, KELO_ERROR_NO_DATA, "%s", missing);
      }
    }
    g_propagate_error(error, failure);
  }
  return reply;
}

gboolean
kelo_stream_await_reply(vesk_t *control, GError **error)
{
  vesk_message_t *reply = kelo_stream_wait_reply(control, nullptr, error);
  if (!reply)
    return FALSE;

  if (reply->type & KELO_MSG_FLAG_REPLY) {
    kelo_stream_drop_message(control);
    return TRUE;
  }
  return kelo_error_from_message(control, error);
}

gboolean
kelo_stream_request(KeloStream *stream, guint32 type, GError **error)
{
  if (!stream)
    return kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Stream is nullptr");
  if (!stream->control)
    return kelo_set_error(error, KELO_ERROR_IO, "Not attached to control socket");

  if (!kelo_stream_send_request(stream->control, type, error))
    return FALSE;
  return kelo_stream_await_reply(stream->control, error);
}

KeloMap *
kelo_stream_request_map(vesk_t *control, guint32 type, GError **error)
{
  if (!control) {
    kelo_set_error(error, KELO_ERROR_IO, "Not attached to control socket");
    return nullptr;
  }

  if (!kelo_stream_send_request(control, type, error))
    return nullptr;

  vesk_message_t *reply = kelo_stream_wait_reply(control, nullptr, error);
  if (!reply)
    return nullptr;

  if (reply->type & KELO_MSG_FLAG_REPLY)
    return kelo_vesk_extract_map(control, error);

  kelo_error_from_message(control, error);
  return nullptr;
}

vesk_message_t *
kelo_stream_extract_message(vesk_t *endpoint, KeloStreamVeskData **meta, GError **error)
{
  void *payload = nullptr;
  gsize payload_size = 0;
  vesk_message_t *msg = vesk_extract_message(endpoint, &payload, &payload_size);
  KELO_CHECK(msg, "msg && \"Fatal concurrency - libkelo is not thread-safe\"");

  if (meta)
    *meta = static_cast<KeloStreamVeskData *>(payload);

  if (payload && payload_size < sizeof(KeloStreamVeskData)) {
    if ((msg->flags & KELO_MSG_HAS_FD) && msg->fd >= 0) {
      close(msg->fd);
      msg->fd = -1;
      msg->flags &= ~KELO_MSG_HAS_FD;
    }
    kelo_set_error(error, KELO_ERROR_IO, "Invalid frame metadata");
    return nullptr;
  }
  return msg;
}
