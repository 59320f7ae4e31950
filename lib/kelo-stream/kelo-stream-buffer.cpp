/* kelo-stream-buffer.cpp: the stream's data path: frames in, buffers back,
 * buffers asked for, and the table of frame objects the service may name. */
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-fd.h"
#include "kelo-frame-private.h"
#include "kelo-map-beve.h"
#include "kelo-map-private.h"
#include "kelo-stream-private.h"

namespace {

/* The arrived descriptor for a frame to keep: moved above the standard
 * streams, or its own number when no copy can be made; -1 for none. */
int
keep_arrived(KeloFd &arrived)
{
  int fd = arrived.take();
  return fd >= 0 ? fd : arrived.release();
}

/* A buffer message taken off an endpoint and checked. The header and the
 * record are copied out, since the endpoint's storage lasts only until its
 * next call. */
struct BufferMessage
{
  vesk_message_t header;
  KeloStreamVeskData meta;
  const guint8 *payload;
  gsize payload_size;
};

/* Takes the oldest message; the caller has seen that one is queued.
 * @missing is the text for a message without payload. A descriptor of a
 * rejected message is closed. */
gboolean
take_buffer_message(vesk_t *endpoint, BufferMessage &out, const char *missing, GError **error)
{
  void *payload = nullptr;
  gsize payload_size = 0;
  vesk_message_t *msg = vesk_extract_message(endpoint, &payload, &payload_size);
  KELO_CHECK(msg, "msg && \"Fatal concurrency - libkelo is not thread-safe\"");
  out.header = *msg;
  out.payload = (const guint8 *)payload;
  out.payload_size = payload ? payload_size : 0;
  if (!payload) {
    KeloFd drop = kelo_stream_arrived_fd(out.header);
    return kelo_set_error(error, KELO_ERROR_IO, "%s", missing);
  }
  if (payload_size < sizeof(KeloStreamVeskData)) {
    KeloFd drop = kelo_stream_arrived_fd(out.header);
    return kelo_set_error(error, KELO_ERROR_IO, "Invalid frame metadata");
  }
  memcpy(&out.meta, payload, sizeof out.meta);
  return TRUE;
}

/* Waits for the reply to a request just sent on @control and leaves it at
 * the head of the queue; an error message is converted. The wait is the
 * one of every control request, shut-down included. */
gboolean
await_reply(vesk_t *control, GError **error)
{
  if (!kelo_stream_wait_reply(control, "No Reply", error))
    return FALSE;
  return kelo_message_check_error(control, error);
}

/* Asks the service on the control socket to take back the buffer of
 * @offset and @slot and takes its answer; a descriptor on the answer is
 * closed. */
gboolean
release_buffer(KeloStream *self, guint64 offset, guint32 slot, guint32 id, GError **error)
{
  KeloVeskRelease release = {};
  release.offset = offset;
  release.slot = slot;
  vesk_message_t header = {};
  header.type = KELO_MSG_BUFFER_RELEASE;
  header.id = id;
  if (!vesk_send_message(self->control, &header, &release, sizeof release, error)
      || !await_reply(self->control, error))
    return FALSE;

  void *payload = nullptr;
  gsize payload_size = 0;
  vesk_message_t *msg = vesk_extract_message(self->control, &payload, &payload_size);
  KELO_CHECK(msg, "msg && \"Fatal concurrency - libkelo is not thread-safe\"");
  /* The reply names no buffer to keep. */
  KeloFd drop = kelo_stream_arrived_fd(*msg);
  if (payload && payload_size < sizeof(KeloStreamVeskData))
    return kelo_set_error(error, KELO_ERROR_IO, "Invalid frame metadata");
  return TRUE;
}

/* Forgets the oldest arrival, if any. */
void
arrival_drop_oldest(KeloArrivalTimes *times)
{
  if (times->count == 0)
    return;
  times->head = (times->head + 1) % KeloArrivalTimes::capacity;
  times->count--;
}

void
arrival_push(KeloArrivalTimes *times, gint64 now)
{
  /* Only entries of frames that were never given back can fill the ring;
   * they are the oldest, so they make room. */
  if (times->count == KeloArrivalTimes::capacity)
    arrival_drop_oldest(times);
  times->times[(times->head + times->count) % KeloArrivalTimes::capacity] = now;
  times->count++;
}

/* Removes the oldest arrival and returns the mean time the held buffers
 * have been out, (now - oldest) / n; 0 when none is recorded, and then the
 * clock is not read. */
gint64
arrival_pop_mean(KeloArrivalTimes *times)
{
  if (times->count == 0)
    return 0;
  gint64 oldest = times->times[times->head];
  gint64 mean = (g_get_monotonic_time() - oldest) / (gint64)times->count;
  arrival_drop_oldest(times);
  return mean;
}

/* A buffer of the service goes to the application, or comes back. */
void
hold_buffer(KeloStream *self)
{
  self->held++;
}

void
return_buffer(KeloStream *self)
{
  if (self->held > 0)
    self->held--;
}

/* A read that finds nothing while the application holds every buffer of
 * the stream waits for ever: the service has nowhere to put a frame. That
 * looks like any quiet moment ("No Message"), so it is said, once. At
 * debug level: a program that holds its buffers on purpose (a pipeline
 * whose sink keeps them, waiting for one to come back) is not wrong. */
void
say_if_all_held(KeloStream *self, const GError *error)
{
  if (self->said_all_held || self->buffer_count == 0 || self->held < self->buffer_count
      || !g_error_matches(error, KELO_ERROR, KELO_ERROR_NO_DATA))
    return;
  self->said_all_held = true;
  g_log(nullptr, G_LOG_LEVEL_DEBUG,
        "kelo_stream_get_buffer: Stream[%u]: the application holds all %" G_GUINT64_FORMAT
        " buffers of the stream, so no frame can arrive until one is given back with "
        "kelo_stream_buffer_unref()",
        self->id, self->buffer_count);
}

void
frame_finalized(gpointer data, GObject *frame)
{
  KeloStream *stream = (KeloStream *)data;
  stream->handed_out.erase((guint64)(uintptr_t)frame);
}

/* A frame object for a record that names no live object of this stream:
 * the stream's policy is copied in and, by strategy, the stream keeps it. */
KeloFrame *
new_stream_frame(KeloStream *self, const KeloStreamVeskData &meta, guint64 capacity)
{
  KeloFrame *frame = kelo_frame_new_from_meta(&meta);
  frame->capacity = capacity;
  frame->release_func = self->release_func;
  frame->access = self->access;
  frame->strategy = self->strategy;
  kelo_stream_track_frame(self, frame);

  switch (self->strategy) {
    case KELO_BUFFER_STRATEGY_EXPLICIT:
      if (!self->buffers)
        self->buffers = g_ptr_array_new_with_free_func(g_object_unref);
      g_ptr_array_add(self->buffers, g_object_ref(frame));
      break;
    case KELO_BUFFER_STRATEGY_INFINITE:
      if (self->buffer_count != 0 && self->buffers && self->buffers->len < self->buffer_count) {
        g_ptr_array_add(self->buffers, g_object_ref(frame));
      } else {
        /* The service works with more buffers than it announced: keep
         * none, so frames live only as long as the application holds
         * them. */
        g_clear_pointer(&self->buffers, g_ptr_array_unref);
        self->buffer_count = 0;
      }
      break;
    default:
      break;
  }
  return frame;
}

/* Takes the oldest message, which the caller has seen, for its header
 * alone; a descriptor sent along with it has no use here. */
vesk_message_t
take_header(vesk_t *endpoint)
{
  vesk_message_t *msg = vesk_extract_message(endpoint, nullptr, nullptr);
  KELO_CHECK(msg, "msg && \"Fatal concurrency - libkelo is not thread-safe\"");
  KeloFd drop = kelo_stream_arrived_fd(*msg);
  return *msg;
}

/* Follows the service's switch to the data socket a switch message names.
 * Frames keep coming where they came from when the stream lacks it: a
 * switch there would leave it with none. */
gboolean
follow_switch(KeloStream *self, GError **error)
{
  vesk_message_t sw = take_header(self->datapath);
  vesk_t *target = (sw.arg & 1) ? self->data1 : self->data0;
  if (!target)
    return kelo_set_error(error, KELO_ERROR_IO, "Invalid data switch: no data socket %u",
                          (unsigned)(sw.arg & 1));
  self->datapath = target;
  return TRUE;
}

/* Waits, as "socket.blocking" says, until a frame message heads the data
 * path, following the service's reorder and switch messages on the way;
 * an error message of the service is converted. */
gboolean
await_frame_message(KeloStream *self, GError **error)
{
  for (;;) {
    if (!self->datapath)
      return kelo_set_error(error, KELO_ERROR_IO, "Not attached to datapath");
    vesk_message_t *head = kelo_vesk_peek(self->datapath, error);
    if (!head)
      return FALSE;
    switch (head->type) {
      case KELO_MSG_DATA_REORDER:
        take_header(self->datapath);
        self->datapath = vesk_determine_message_ordering(self->data0, self->data1);
        break;
      case KELO_MSG_ERROR:
        return kelo_error_from_message(self->datapath, error);
      case KELO_MSG_DATA_SWITCH:
        if (!follow_switch(self, error))
          return FALSE;
        break;
      default:
        return TRUE;
    }
  }
}

/* The extra information behind a frame's record; none when data is NULL. */
struct ExtraInfo
{
  const guint8 *data = nullptr;
  guint64 length = 0;
};

/* Why the frame of @message is refused, or NULL when it is taken. The
 * extra information is checked here, before anything else happens to the
 * frame, and found in @extra; it is decoded once the frame object is
 * known. */
const char *
frame_refusal(const KeloStream *self, const BufferMessage &message, ExtraInfo &extra)
{
  if ((message.header.type & KELO_MSG_FLAG_EXTRA_INFO)
      && !kelo_vesk_extra_info(message.payload, message.payload_size, &extra.data, &extra.length))
    return "Invalid extra info";
  /* Under this strategy a buffer without a frame is no frame, and the
   * application could not even look at it. */
  if (self->strategy == KELO_BUFFER_STRATEGY_EXPLICIT
      && message.meta.frame_type == KELO_FRAME_TYPE_NONE)
    return "Invalid frame type";
  return nullptr;
}

/* A refused frame is dropped, its descriptor closed by the caller. Under
 * the explicit strategy the service still lent its buffer, and would
 * never get it back otherwise: it is released as every buffer of this
 * strategy is. Always NULL. */
KeloBuffer *
refuse_frame(KeloStream *self, const BufferMessage &message, const char *why, GError **error)
{
  if (self->strategy == KELO_BUFFER_STRATEGY_EXPLICIT && self->control)
    release_buffer(self, message.meta.offset, message.meta.slot, message.header.id, nullptr);
  kelo_set_error(error, KELO_ERROR_IO, "%s", why);
  return nullptr;
}

/* The frame object of @message, a reference of the caller's: one of ours
 * that the service returned, or a new one that keeps @arrived. */
KeloFrame *
frame_of_message(KeloStream *self, BufferMessage &message, KeloFd &arrived)
{
  KeloFrame *frame;
  auto known = self->handed_out.find(message.meta.handle);
  if (known != self->handed_out.end()) {
    /* The service returned one of our live objects: refresh what
     * describes the frame and keep its descriptor, mappings and
     * policy. A descriptor sent along again is not needed. */
    frame = known->second;
    memcpy((guint8 *)&frame->frame_meta + KELO_FRAME_REUSE_OFFSET,
           (const guint8 *)&message.meta + KELO_FRAME_REUSE_OFFSET,
           sizeof(KeloStreamVeskData) - KELO_FRAME_REUSE_OFFSET);
    frame->chunk_index = 0;
    frame->chunk_cursor = 0;
    kelo_map_clear(frame->extra_info);
    g_object_ref(frame);
  } else {
    /* A record without a descriptor names memory of the service's
     * process, not of ours: never map or close that number. */
    message.meta.fd = keep_arrived(arrived);
    frame = new_stream_frame(self, message.meta, message.header.arg);
  }
  frame->id = message.header.id;
  frame->is_last_buffer = (frame->frame_meta.frame_flags & KELO_FRAME_FLAG_LAST_BUFFER) ? 1 : 0;
  return frame;
}

/* Under the infinite strategy nothing after a gap in the sequence numbers
 * decodes until the next key frame. */
bool
follows_gap(const KeloStream *self, KeloFrame *frame)
{
  return self->strategy == KELO_BUFFER_STRATEGY_INFINITE
         && (guint32)(self->last_sequence_nbr + 1) < frame->frame_meta.sequence_nbr
         && !kelo_frame_is_key(frame);
}

/* Gives back a frame that the application never sees. It counts as held
 * until it is back, so that the arrival times keep matching the frames
 * held. */
gboolean
skip_frame(KeloStream *self, KeloFrame *frame, GError **error)
{
  hold_buffer(self);
  if (self->framerate_auto)
    arrival_push(&self->arrival_times, g_get_monotonic_time());
  KeloBuffer *skipped = frame;
  if (!kelo_stream_buffer_unref(self, &skipped, error)) {
    /* A refused unref leaves the reference here (a record whose slot
     * already reads as given back, say); nobody else will drop it. */
    g_clear_object(&skipped);
    return FALSE;
  }
  return TRUE;
}

/* Notes the arrival of a frame the application receives and stamps it
 * with the client's clock, as the stream's time stamps ask. The clock is
 * read only for the arrival times and the client's time stamps; a stream
 * that keeps neither spares the read. */
void
stamp_arrival(KeloStream *self, KeloFrame *frame)
{
  bool client_stamp = self->timestamp_type == KELO_TIMESTAMP_CLIENT
                      || self->timestamp_type == KELO_TIMESTAMP_CLIENT_CAPTURE_DIFF
                      || self->timestamp_type == KELO_TIMESTAMP_CLIENT_SERVER_DIFF;
  if (!self->framerate_auto && !client_stamp)
    return;
  gint64 now = g_get_monotonic_time();
  if (self->framerate_auto)
    arrival_push(&self->arrival_times, now);
  if (self->timestamp_type == KELO_TIMESTAMP_CLIENT)
    frame->frame_meta.custom_timestamp = now;
  else if (client_stamp)
    frame->frame_meta.custom_timestamp = now - frame->frame_meta.custom_timestamp;
}

/* Hands a frame to the application: the stream follows its sequence
 * numbers (and, keeping no buffer policy, learns its id from it), and its
 * extra information is decoded. */
KeloBuffer *
deliver_frame(KeloStream *self, KeloFrame *frame, const ExtraInfo &extra)
{
  self->last_sequence_nbr = frame->frame_meta.sequence_nbr;
  if (self->strategy == KELO_BUFFER_STRATEGY_NONE)
    self->id = frame->frame_meta.stream_id;
  /* A map that stops decoding part-way keeps what it read; the frame
   * itself is sound and is delivered. */
  if (extra.data)
    kelo_beve_decode(kelo_map_qo(frame->extra_info), extra.data, extra.length);
  stamp_arrival(self, frame);
  hold_buffer(self);
  return frame;
}

} // namespace

void
kelo_stream_track_frame(KeloStream *stream, KeloFrame *frame)
{
  auto [entry, added] = stream->handed_out.try_emplace((guint64)(uintptr_t)frame, frame);
  if (added)
    g_object_weak_ref(G_OBJECT(frame), frame_finalized, stream);
}

void
kelo_stream_untrack_all(KeloStream *stream)
{
  for (auto &[handle, frame] : stream->handed_out)
    g_object_weak_unref(G_OBJECT(frame), frame_finalized, stream);
  stream->handed_out.clear();
}

/**
 * kelo_stream_get_buffer:
 * @stream: a started #KeloStream
 * @error: return location for a #GError, or %NULL
 *
 * Takes the next frame from the stream's data socket, following the
 * service's data-socket switch and reorder messages. A frame object that
 * the service returns by handle is reused with its descriptor and
 * mappings; under the infinite strategy frames after a gap in the sequence
 * numbers are given back unseen up to the next key frame. Whether the call
 * waits for a frame follows "socket.blocking". The stream and its frames
 * are used from one thread at a time.
 *
 * Errors: %KELO_ERROR_IO "Not attached to datapath", "No frame meta",
 * "Invalid frame metadata", "Invalid extra info", "Invalid frame type" (a
 * frame of type %KELO_FRAME_TYPE_NONE under the explicit strategy, whose
 * buffer is released at once), "Invalid data switch: no data socket %u"
 * (a switch to a socket the stream does not have; the current one stays);
 * %KELO_ERROR_NO_DATA "No Message" when no frame is there (at once on a
 * non-blocking stream, after "socket.timeout_ms" on a blocking one); the
 * socket's read errors and the service's own errors. A rejected frame is
 * dropped and the stream stays usable.
 *
 * "No Message" means "no frame yet, wait and read again" only while the
 * service has a free buffer to fill. While the application holds all of
 * the stream's "buffer.count" buffers, no frame can come until it gives one
 * back with kelo_stream_buffer_unref(), and every read fails the same way;
 * the first such read logs a debug message that says so (shown with
 * G_MESSAGES_DEBUG=all).
 *
 * Returns: (transfer full) (nullable) (type KeloFrame): the frame as a #KeloBuffer; give it
 * back with kelo_stream_buffer_unref().
 *
 * Since: 1.875
 */
KELO_EXPORT KeloBuffer *
kelo_stream_get_buffer(KeloStream *self, GError **error)
{
  g_return_val_if_fail(self != nullptr, nullptr);

  for (;;) {
    GError *failure = nullptr;
    if (!await_frame_message(self, &failure)) {
      say_if_all_held(self, failure);
      g_propagate_error(error, failure);
      return nullptr;
    }
    BufferMessage message;
    if (!take_buffer_message(self->datapath, message, "No frame meta", error))
      return nullptr;
    KeloFd arrived = kelo_stream_arrived_fd(message.header);
    ExtraInfo extra;
    if (const char *why = frame_refusal(self, message, extra))
      return refuse_frame(self, message, why, error);

    KeloFrame *frame = frame_of_message(self, message, arrived);
    if (!follows_gap(self, frame))
      return deliver_frame(self, frame, extra);
    if (!skip_frame(self, frame, error))
      return nullptr;
  }
}

/**
 * kelo_stream_buffer_enqueue:
 * @stream: a #KeloStream with a data socket
 * @buffer: (transfer none) (type KeloFrame): the buffer to give to the service
 * @error: return location for a #GError, or %NULL
 *
 * Gives @buffer to the service on the stream's data socket, with the mean
 * time the application held its buffers in the custom timestamp. A buffer
 * the application made travels with its descriptor, and the stream takes
 * the buffer's strategy. The caller keeps its reference. The stream and
 * the buffer are used from one thread at a time.
 *
 * Errors, behind "Failed to enqueue buffer: ": %KELO_ERROR_IO
 * "Not attached to data channel", "Stream.access != Buffer.access",
 * "Failed to Invalidate Buffer: %m"; %KELO_ERROR_INVALID_ARGUMENT
 * "Buffer enqueued after unref". A failed send gives the send's error.
 *
 * Returns: TRUE when the buffer was sent.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_stream_buffer_enqueue(KeloStream *self, KeloBuffer *buffer, GError **error)
{
  KELO_CHECK(self != nullptr, "self != nullptr");
  KELO_CHECK(buffer != nullptr, "buffer != nullptr");

  if (!self->datapath)
    return kelo_set_error(error, KELO_ERROR_IO,
                          "Failed to enqueue buffer: Not attached to data channel");
  if (buffer->frame_meta.slot == KELO_SLOT_RELEASED)
    return kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT,
                          "Failed to enqueue buffer: Buffer enqueued after unref");
  if (self->access != buffer->access)
    return kelo_set_error(error, KELO_ERROR_IO,
                          "Failed to enqueue buffer: Stream.access != Buffer.access");
  if (buffer->mapping && (buffer->access & KELO_BUFFER_ACCESS_ANY_WR) == KELO_BUFFER_ACCESS_CPU_WR
      && madvise(buffer->mapping, buffer->capacity, MADV_DONTNEED) != 0)
    return kelo_set_error(error, KELO_ERROR_IO,
                          "Failed to enqueue buffer: Failed to Invalidate Buffer: %s",
                          g_strerror(errno));

  vesk_message_t header = {};
  header.type = KELO_MSG_BUFFER;
  header.flags = KELO_MSG_RETURNED_BUFFER;
  header.fd = -1;
  header.id = buffer->id;
  header.arg = buffer->capacity;
  KeloStreamVeskData meta = buffer->frame_meta;
  meta.custom_timestamp = arrival_pop_mean(&self->arrival_times);
  if (buffer->frame_meta.slot == KELO_SLOT_APPLICATION) {
    header.flags |= KELO_MSG_HAS_FD;
    header.fd = buffer->frame_meta.fd;
    self->strategy = buffer->strategy;
  }

  gboolean sent = vesk_send_message(self->datapath, &header, &meta, sizeof meta, error);
  kelo_stream_track_frame(self, buffer);
  if (sent)
    return_buffer(self);
  return sent;
}

/**
 * kelo_stream_buffer_unref:
 * @stream: (nullable): the #KeloStream the buffer came from
 * @buffer: (inout) (transfer full) (nullable) (type KeloFrame): the caller's buffer; set to NULL
 * once its reference is dropped
 * @error: return location for a #GError, or %NULL
 *
 * Gives the buffer back to the service and drops the caller's reference.
 * Under the explicit strategy this is a release request on the control
 * socket, answered by the service, after which the buffer can be neither
 * enqueued nor dropped again through a stream; otherwise the buffer is
 * enqueued. The reference is dropped also when the service could not be
 * told. With @stream NULL (its stream is gone) only the reference is
 * dropped. Used from one thread at a time, like the stream.
 *
 * Errors: %KELO_ERROR_INVALID_ARGUMENT "Buffer double unref" (the buffer
 * is left to the caller); %KELO_ERROR_IO "Not attached to control socket"
 * (likewise), "Invalid frame metadata"; %KELO_ERROR_NO_DATA "No Reply"
 * when the service stopped answering (the control socket is then shut
 * down, so every later request on it fails); the service's errors; the
 * errors of kelo_stream_buffer_enqueue().
 *
 * Returns: TRUE when the buffer was given back.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_stream_buffer_unref(KeloStream *self, KeloBuffer **buffer, GError **error)
{
  KELO_CHECK(buffer, "buffer");
  if (!*buffer)
    return TRUE;
  if ((*buffer)->frame_meta.slot == KELO_SLOT_RELEASED)
    return kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Buffer double unref");
  if (!self) {
    g_clear_object(buffer);
    return TRUE;
  }

  if (self->strategy != KELO_BUFFER_STRATEGY_EXPLICIT) {
    gboolean result = kelo_stream_buffer_enqueue(self, *buffer, error);
    g_clear_object(buffer);
    return result;
  }

  if (!self->control)
    return kelo_set_error(error, KELO_ERROR_IO, "Not attached to control socket");

  KeloFrame *frame = *buffer;
  guint32 slot = frame->frame_meta.slot;
  frame->frame_meta.slot = KELO_SLOT_RELEASED;
  gboolean result = release_buffer(self, frame->frame_meta.offset, slot, frame->id, error);

  /* The buffer is back with the service: it no longer counts as held. */
  return_buffer(self);
  arrival_drop_oldest(&self->arrival_times);
  if (self->buffers)
    g_ptr_array_remove(self->buffers, frame);
  g_clear_object(buffer);
  return result;
}

/**
 * kelo_stream_buffer_alloc:
 * @stream: a #KeloStream with a control socket
 * @opaque: the application's value for the new buffer
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service for an empty buffer to fill, with the stream's access
 * and strategy. Used from one thread at a time, like the stream.
 *
 * Errors: %KELO_ERROR_IO "Not attached to control socket",
 * "Invalid frame metadata", "No frame metadata"; %KELO_ERROR_NO_DATA
 * "No Reply" when the service stopped answering (the control socket is then
 * shut down, so every later request on it fails); the send's and the
 * service's errors.
 *
 * Returns: (transfer full) (nullable) (type KeloFrame): the buffer; drop it with
 * kelo_stream_buffer_unref() or g_object_unref().
 *
 * Since: 1.875
 */
KELO_EXPORT KeloBuffer *
kelo_stream_buffer_alloc(KeloStream *self, gpointer opaque, GError **error)
{
  g_return_val_if_fail(self != nullptr, nullptr);
  if (!self->control) {
    kelo_set_error(error, KELO_ERROR_IO, "Not attached to control socket");
    return nullptr;
  }

  vesk_message_t header = {};
  header.type = KELO_MSG_BUFFER_ALLOC;
  if (!vesk_send_message(self->control, &header, nullptr, 0, error)
      || !await_reply(self->control, error))
    return nullptr;

  BufferMessage reply;
  if (!take_buffer_message(self->control, reply, "No frame metadata", error))
    return nullptr;
  KeloFd arrived = kelo_stream_arrived_fd(reply.header);
  reply.meta.fd = keep_arrived(arrived);
  reply.meta.opaque = (guint64)(uintptr_t)opaque;

  KeloFrame *frame = new_stream_frame(self, reply.meta, reply.header.arg);
  frame->id = reply.header.id;
  hold_buffer(self);
  return frame;
}

/**
 * kelo_stream_enqueue_buffer:
 * @stream: a #KeloStream
 * @buffer: (type KeloFrame): a #KeloBuffer
 * @error: return location for a #GError, or %NULL
 *
 * The former way of giving a buffer back; kelo_stream_buffer_enqueue()
 * replaces it.
 *
 * Errors: %KELO_ERROR_NOT_SUPPORTED "Not supported on NORDA-OS 11+".
 *
 * Returns: FALSE.
 *
 * Since: 1.875
 * Deprecated: 1.0: It always fails; use kelo_stream_buffer_enqueue() instead.
 */
KELO_EXPORT gboolean
kelo_stream_enqueue_buffer(KeloStream *stream, KeloBuffer *buffer, GError **error)
{
  (void)stream;
  (void)buffer;
  return kelo_set_error(error, KELO_ERROR_NOT_SUPPORTED, "Not supported on NORDA-OS 11+");
}
