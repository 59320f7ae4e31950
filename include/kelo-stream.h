/* kelo-stream.h: KeloStream, one stream of the video service. */
#pragma once

#include <glib-object.h>

#include "kelo-enums.h"
#include "kelo-frame.h"
#include "kelo-map.h"

G_BEGIN_DECLS

#define KELO_TYPE_STREAM (kelo_stream_get_type())
G_DECLARE_FINAL_TYPE(KeloStream, kelo_stream, KELO, STREAM, GObject)

/**
 * KELO_STREAM_INTENT_EVENTS:
 *
 * The bit of the settings key "intent" that asks for the stream's events
 * on a descriptor of their own, read with kelo_stream_get_event_fd() and
 * kelo_stream_get_event(), instead of as the signals "Started", "Stopped"
 * and "MARLOSettingsChanged". No #KeloIntent value names it.
 */
#define KELO_STREAM_INTENT_EVENTS 0x10u

/**
 * KELO_STREAM_EVENT_STARTED:
 *
 * The "event" number of an event from kelo_stream_get_event() that tells
 * that the stream started.
 */
#define KELO_STREAM_EVENT_STARTED 1u

/**
 * KELO_STREAM_EVENT_STOPPED:
 *
 * The "event" number of an event that tells that the stream stopped.
 */
#define KELO_STREAM_EVENT_STOPPED 2u

/**
 * KELO_STREAM_EVENT_MARLO_SETTINGS_CHANGED:
 *
 * The "event" number of an event that tells that the stream's MARLO
 * settings changed. The service defines further numbers.
 */
#define KELO_STREAM_EVENT_MARLO_SETTINGS_CHANGED 32u

KeloStream *kelo_stream_get(guint stream_id, GError **error);
GList *kelo_stream_get_all(GError **error);
guint kelo_stream_get_id(KeloStream *stream);

KeloStream *kelo_stream_new(KeloMap *settings, KeloReleaseFunc release_func, GError **error);
gboolean kelo_stream_attach(KeloStream *stream, KeloMap *options, GError **error);
KeloStream *kelo_stream_y800_new(KeloMap *settings, guint input, KeloPair32u resolution,
                                 GError **error);
KeloStream *kelo_stream_nv12_new(KeloMap *settings, guint input, KeloPair32u resolution,
                                 GError **error);
KeloStream *kelo_stream_rgb_new(KeloMap *settings, guint input, KeloPair32u resolution,
                                GError **error);

gboolean kelo_stream_start(KeloStream *stream, GError **error);
gboolean kelo_stream_play(KeloStream *stream, KeloMap *settings, GError **error);
void kelo_stream_stop(KeloStream *stream);
gboolean kelo_stream_force_key_frame(KeloStream *stream, GError **error);
KeloMap *kelo_stream_get_info(KeloStream *stream, GError **error);
KeloMap *kelo_stream_get_settings(KeloStream *stream, GError **error);
gboolean kelo_stream_set_settings(KeloStream *stream, KeloMap *settings, GError **error);
gboolean kelo_stream_set_framerate(KeloStream *stream, gdouble fps, GError **error);
gboolean kelo_stream_set_gop_length(KeloStream *stream, guint gop_length, GError **error);
gboolean kelo_stream_set_bitrate(KeloStream *stream, guint bitrate, GError **error);
gboolean kelo_stream_set_qp(KeloStream *stream, guint qp, GError **error);

gint kelo_stream_get_fd(KeloStream *stream, GError **error);
gint kelo_stream_get_event_fd(KeloStream *stream, GError **error);
KeloMap *kelo_stream_get_event(KeloStream *stream, GError **error);

KeloBuffer *kelo_stream_get_buffer(KeloStream *stream, GError **error);
gboolean kelo_stream_buffer_enqueue(KeloStream *stream, KeloBuffer *buffer, GError **error);
gboolean kelo_stream_buffer_unref(KeloStream *stream, KeloBuffer **buffer, GError **error);
KeloBuffer *kelo_stream_buffer_alloc(KeloStream *stream, gpointer opaque, GError **error);
G_DEPRECATED_FOR(kelo_stream_buffer_enqueue)
gboolean kelo_stream_enqueue_buffer(KeloStream *stream, KeloBuffer *buffer, GError **error);

KeloBuffer *kelo_stream_snapshot(KeloMap *settings, GError **error);
KeloStream *kelo_stream_to_fd(KeloMap *settings, gint data_fd, gint fd, GError **error);

G_END_DECLS
