/* kelo-stream-private.h: the stream object's fields, shared by the stream's
 * modules (object, creation, sockets, control, events, data path). */
#pragma once

#include <cstdint>
#include <unordered_map>

#include <glib-object.h>
#include <systemd/sd-bus.h>

#include "kelo-log-limit.h"
#include "kelo-fd.h"
#include "kelo-frame.h"
#include "kelo-stream.h"
#include "kelo-map-message.h"
#include "kelo-vesk.h"

/* Internal intent bit: the application reads the event socket itself. */
#define KELO_STREAM_INTENT_EVENTFD 0x10u

/* Arrival times of frames not yet given back, oldest first. Bounded: the
 * service never lends more buffers than this at once. */
struct KeloArrivalTimes
{
  static constexpr std::size_t capacity = 256;
  gint64 times[capacity];
  std::size_t head = 0;
  std::size_t count = 0;
};

struct _KeloStream
{
  GObject parent_instance;
  guint32 id;
  guint32 intent;
  /* Connected to the stream's sockets: made by kelo_stream_new() or
   * attached. */
  bool attached;
  /* This object made the stream and consumes its frames: it keeps the
   * buffer policy it was made with and closes the control socket at once
   * when it goes. */
  bool creator;
  vesk_t *control;
  vesk_t *datapath;
  vesk_t *events;
  vesk_t *data0;
  vesk_t *data1;
  int epoll_fd;
  gint32 socket_timeout_ms;
  guint32 socket_blocking;
  KeloReleaseFunc release_func;
  guint32 timestamp_type;
  GPtrArray *buffers;
  guint64 buffer_count;
  /* Buffers of the service that the application holds: delivered (or
   * lent to be filled) and not given back yet. */
  guint64 held;
  /* Whether a read found every buffer held, which is said once. */
  bool said_all_held;
  guint32 access;
  guint32 strategy;
  GSource *source;
  guint32 last_sequence_nbr;
  gboolean framerate_auto;
  /* C++ members, constructed in place by the instance init and destroyed
   * by finalize. */
  KeloArrivalTimes arrival_times;
  /* Live frame objects whose handle this stream sent or received, keyed by
   * handle; a frame leaves the table when it is finalized. */
  std::unordered_map<guint64, KeloFrame *> handed_out;
  /* The warnings of unknown events, a few a second at most (trivially
   * destroyed). */
  KeloLogLimit unknown_signals;
};

/* The source that dispatches the event socket as signals. */
struct KeloStreamSource
{
  GSource source;
  KeloStream *stream;
};

/* Reads the reply of "GetAllStreams" ("au") into unattached stream objects,
 * in the reply's order; a malformed entry ends the list without an error.
 * NULL with KELO_ERROR_DBUS when the array cannot be entered, or for an
 * empty one. */
GList *kelo_stream_read_all(sd_bus_message *reply, GError **error);

/* Turns the reply of a create or attach call into the stream's endpoints. */
gboolean kelo_stream_connect(KeloStream *stream, KeloMap *options, guint32 intent,
                             sd_bus_message *reply, GError **error);
/* Connects the event socket when @fd holds one, which the endpoint then
 * owns. */
gboolean kelo_stream_connect_events(KeloStream *stream, KeloFd &fd, guint32 intent, GError **error);
gboolean kelo_stream_prio_dispatch(GSource *source, GSourceFunc callback, gpointer user_data);

/* Closes the source, the endpoints and the epoll descriptor in the order of
 * disposal; fields already empty are skipped. */
void kelo_stream_release_endpoints(KeloStream *stream);

/* The one wait for the reply to a request just sent on @control: the reply
 * is left at the head of the queue; NULL when none came. A wait that found
 * nothing (code 13, with the text @missing when it is not NULL) shuts
 * @control down, so a late reply can never be taken for a later
 * request's; other failures are passed on. */
vesk_message_t *kelo_stream_wait_reply(vesk_t *control, const char *missing, GError **error);

/* Waits for the reply to a request just sent on @control and judges it: a
 * reply with the reply flag is taken and gives TRUE, anything else is the
 * service's error. A wait that found nothing shuts @control down, so a late
 * reply can never be taken for the next request's. */
gboolean kelo_stream_await_reply(vesk_t *control, GError **error);

/* A header-only request on the control socket with a plain reply. */
gboolean kelo_stream_request(KeloStream *stream, guint32 type, GError **error);
/* A header-only request whose reply carries a map. */
KeloMap *kelo_stream_request_map(vesk_t *control, guint32 type, GError **error);
/* Takes the oldest message with buffer metadata; @meta receives the payload
 * (also on failure). A message whose payload is too short is rejected, and
 * a descriptor it carried has been closed when this returns NULL. */
vesk_message_t *kelo_stream_extract_message(vesk_t *endpoint, KeloStreamVeskData **meta,
                                            GError **error);

/* The descriptor that arrived with a message: closed unless someone takes
 * it. */
inline KeloFd
kelo_stream_arrived_fd(const vesk_message_t &header)
{
  return KeloFd((header.flags & KELO_MSG_HAS_FD) && header.fd >= 0 ? header.fd : -1);
}

/* Keys that the raw-image convenience constructors set themselves and so
 * refuse in the caller's settings. */
#define KELO_STREAM_N_RESERVED_OPTIONS 7
extern const char *const kelo_stream_reserved_options[KELO_STREAM_N_RESERVED_OPTIONS];

/* Signal ids, in creation order. */
enum
{
  KELO_STREAM_SIGNAL_MARLO_SETTINGS_CHANGED,
  KELO_STREAM_SIGNAL_STARTED,
  KELO_STREAM_SIGNAL_STOPPED,
  KELO_STREAM_N_SIGNALS
};
extern guint kelo_stream_signals[KELO_STREAM_N_SIGNALS];

/* Data path hooks that the stream object calls: a frame this stream handed
 * out or received is tracked until it is finalized. */
void kelo_stream_track_frame(KeloStream *stream, KeloFrame *frame);
void kelo_stream_untrack_all(KeloStream *stream);
