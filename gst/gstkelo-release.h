/* gstkelo-release.h: the buffers of one stream, handed to GStreamer without
 * a copy and given back to the stream on the thread that drives it.
 *
 * A frame becomes a GstBuffer of fd memories on the stream's memory file,
 * read-only, one memory per chunk of the frame, so that an element that
 * takes descriptors can use them as they are. The GstBuffer and its
 * memories are made once for each of the stream's frame objects and
 * recycled: when downstream has let go of every memory, on whatever thread,
 * the frame is queued, and the streaming thread drains the queue
 * (gst_kelo_release_drain) before it asks the stream for the next frame, so
 * the stream is only ever called from that thread. Once closed, the queue
 * has given its stream up, and frames that come back later are simply
 * dropped. */
#pragma once

#include <gst/gst.h>
#include <kelostream.h>

G_BEGIN_DECLS

typedef struct _GstKeloRelease GstKeloRelease;

/* A queue for @stream (a reference is taken), driven from the calling
 * thread; NULL with @error set when no wake-up descriptor can be made. */
GstKeloRelease *gst_kelo_release_new(KeloStream *stream, GError **error);
GstKeloRelease *gst_kelo_release_ref(GstKeloRelease *release);
void gst_kelo_release_unref(GstKeloRelease *release);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(GstKeloRelease, gst_kelo_release_unref)

/* The frame @buffer, which is taken, as a GstBuffer of its chunks, with no
 * time stamps, flags or metas but those of the pool (GST_META_FLAG_POOLED),
 * which stay for the next frame in it. NULL with @error set, and @buffer
 * still the caller's, when the frame places a chunk outside its buffer. */
GstBuffer *gst_kelo_release_wrap(GstKeloRelease *release, KeloBuffer *buffer, GError **error);

/* Readable when frames wait to go back (after frees on other threads). */
gint gst_kelo_release_get_fd(GstKeloRelease *release);

/* Gives every queued frame back to the stream. Streaming thread only. */
void gst_kelo_release_drain(GstKeloRelease *release);

/* Frames handed out and not yet given back to the stream. */
guint gst_kelo_release_outstanding(GstKeloRelease *release);

/* Drains, stops and drops the stream. The thread that drives the stream,
 * or any thread once that one no longer does. */
void gst_kelo_release_close(GstKeloRelease *release);

G_END_DECLS
