/* gstkelosrc.cpp: kelosrc, one channel of the video service as a live
 * source.
 *
 * The caps are what the channel offers, asked when the element goes to
 * READY. Negotiation picks the format, size and frame rate; the stream is
 * made from the negotiated caps on the streaming thread, which is the only
 * thread that ever calls into it. Frames go downstream without a copy (see
 * gstkelo-release.h); property changes and key-frame requests made on other
 * threads are noted and carried out by the streaming thread before it asks
 * for the next frame. */
#include "gstkelosrc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <gst/video/video.h>
#include <kelostream.h>

#include "gstkelo-caps.h"
#include "gstkelo-copy.h"
#include "gstkelo-encoder.h"
#include "gstkelo-release.h"
#include "gstkelo-uri.h"

// Drives one stream through the GstBaseSrc callbacks. change_state fetches the offer, get_caps and
// fixate narrow it down, and set_caps opens the stream; then each create call applies noted
// changes, waits for a frame, stamps it and wraps its memory in a buffer. Properties, request
// flags and counters are shared under the object lock, while the stream fields belong to the
// streaming thread until stop. unlock breaks the wait through an eventfd and a flag, and
// unlock_stop must reset both before frames flow again. The debug category is not static because
// gstkelo-release.cpp logs to it too.
GST_DEBUG_CATEGORY(gst_kelo_src_debug);
#define GST_CAT_DEFAULT gst_kelo_src_debug

namespace {

constexpr guint DEFAULT_BUFFER_COUNT = 4;
constexpr guint MIN_BUFFER_COUNT = 2;
constexpr guint MAX_BUFFER_COUNT = 64;
/* A stream that delivers nothing for this long, or for three frame
 * periods if that is longer, has the service asked whether it is there. */
constexpr gint64 QUIET_MS = 1000;

enum
{
  PROP_0,
  PROP_CHANNEL,
  PROP_BUFFER_COUNT,
  PROP_BITRATE,
  PROP_GOP_LENGTH,
  PROP_QP,
  PROP_RATE_CONTROL,
  PROP_STATS,
  PROP_FREE_RUN,
};

enum : guint
{
  CHANGED_BITRATE = GST_KELO_ENCODER_BITRATE,
  CHANGED_GOP_LENGTH = GST_KELO_ENCODER_GOP_LENGTH,
  CHANGED_QP = GST_KELO_ENCODER_QP,
  CHANGED_RATE_CONTROL = 8,
};

const char template_caps[] = "video/x-raw, format = (string) { NV12, GRAY8, RGBA, RGB, RGBP }, "
                             "width = (int) [ 1, MAX ], height = (int) [ 1, MAX ], "
                             "framerate = (fraction) [ 0/1, MAX ]; "
                             "video/x-h264, stream-format = (string) byte-stream, "
                             "alignment = (string) au, width = (int) [ 1, MAX ], "
                             "height = (int) [ 1, MAX ], framerate = (fraction) [ 0/1, MAX ]; "
                             "video/x-h265, stream-format = (string) byte-stream, "
                             "alignment = (string) au, width = (int) [ 1, MAX ], "
                             "height = (int) [ 1, MAX ], framerate = (fraction) [ 0/1, MAX ]; "
                             "video/x-av1, stream-format = (string) obu-stream, "
                             "alignment = (string) tu, width = (int) [ 1, MAX ], "
                             "height = (int) [ 1, MAX ], framerate = (fraction) [ 0/1, MAX ]; "
                             "image/jpeg, width = (int) [ 1, MAX ], height = (int) [ 1, MAX ], "
                             "framerate = (fraction) [ 0/1, MAX ]";

GstStaticPadTemplate src_template
    = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(template_caps));

} // namespace

struct _GstKeloSrc
{
  GstPushSrc parent;

  /* Properties and requests from any thread, under the object lock. */
  gchar *channel;
  const gchar *uri_format; /* the format a URI asked, or NULL */
  GstCaps *uri_caps;       /* what it allows, or NULL: everything */
  guint buffer_count;
  gboolean free_run;
  guint bitrate; /* kbit/s */
  guint gop_length;
  gint qp;
  GstKeloRateControl rate_control;
  guint changed; /* CHANGED_* not yet carried out */
  gint pending;  /* atomic, also set under the lock: a change or a key frame waits */
  gboolean key_unit_requested;
  GstClockTime key_unit_time; /* the running time it is for, or NONE: at once */
  guint64 frames;
  guint64 discontinuities;
  guint64 lost_frames;
  guint64 key_frames;

  /* From READY on. */
  GstKeloOffer *offer;

  /* The streaming thread's, and stop()'s once that thread is stopped. */
  KeloStream *stream;
  GstKeloRelease *release;
  GstKeloCopy *copy;
  guint stream_buffers; /* the stream's buffer count */
  gint stream_fd;
  GstCaps *stream_caps;
  guint32 format;
  gboolean raw;
  gboolean downstream_reads_meta; /* GstVideoMeta, as the allocation query said */
  GstVideoFormat video_format;
  guint width;
  guint height;
  GstKeloRawPlanes planes;
  GstClockTime duration;
  gboolean starved;             /* the last look at the stream found no frame */
  gboolean open_failed;         /* the last stream made could not start, and said why */
  GstKeloEncoderValues applied; /* what the encoder was last given */
  gboolean fixed_quantiser;     /* its rate control keeps the quantiser: no bit rate applies */
  gboolean have_sequence;
  guint32 last_sequence;
  GstClockTime last_pts;
  // The service's time stamp of the stream's first frame: the zero of the PTS when the element has
  // no clock.
  guint64 first_timestamp;

  /* unlock(): written from any thread, read by the streaming thread. */
  gint unlock_fd;
  // Atomic. The descriptor ends a wait, and this flag tells the woken thread to leave.
  gint flushing;
};

static void gst_kelo_src_uri_handler_init(gpointer iface, gpointer data);

G_DEFINE_TYPE_WITH_CODE(GstKeloSrc, gst_kelo_src, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER, gst_kelo_src_uri_handler_init));
/* Primary, as a device's own camera source is, so that autovideosrc and
 * the device monitor's users pick it. */
GST_ELEMENT_REGISTER_DEFINE(kelosrc, "kelosrc", GST_RANK_PRIMARY, GST_TYPE_KELO_SRC);

GType
gst_kelo_rate_control_get_type(void)
{
  static GType type = 0;
  // GObject keeps pointing at this table for as long as the type exists, so it has to be static;
  // the row of nulls ends it.
  static const GEnumValue values[] = {
    { GST_KELO_RATE_CONTROL_DEFAULT, "The service's default", "default" },
    { GST_KELO_RATE_CONTROL_CBR, "Constant bit rate", "cbr" },
    { GST_KELO_RATE_CONTROL_VBR, "Variable bit rate (constant quality at qp)", "vbr" },
    { GST_KELO_RATE_CONTROL_MBR, "Quality qp, capped at the bit rate", "mbr" },
    { GST_KELO_RATE_CONTROL_ABR, "Average bit rate", "abr" },
    { 0, nullptr, nullptr },
  };
  // Lets exactly one thread register the type when several ask at once.
  if (g_once_init_enter(&type))
    g_once_init_leave(&type, g_enum_register_static("GstKeloRateControl", values));
  return type;
}

namespace {

bool
is_encoded_video(guint32 format)
{
  return format == KELO_FORMAT_H264 || format == KELO_FORMAT_H265 || format == KELO_FORMAT_AV1;
}

/* Whether a frame of @type may be decoded later than shown. */
bool
is_bidirectional(KeloFrameType type)
{
  return type == KELO_FRAME_TYPE_H264_B || type == KELO_FRAME_TYPE_H265_B
         || type == KELO_FRAME_TYPE_AV1_BIDI;
}

void
close_stream(GstKeloSrc *self)
{
  if (self->release) {
    gst_kelo_release_close(self->release);
    g_clear_pointer(&self->release, gst_kelo_release_unref);
  }
  g_clear_object(&self->stream);
  self->stream_fd = -1;
  self->have_sequence = FALSE;
  self->starved = FALSE;
}

/* Adds to @settings what the properties ask, and the frame rate: that of
 * @fps_n/@fps_d, or with 0/1, GStreamer's variable rate, the channel's
 * own unless the stream is to run free. */
void
add_property_settings(GstKeloSrc *self, KeloMap *settings, gint fps_n, gint fps_d)
{
  GST_OBJECT_LOCK(self);
  if (fps_n == 0 && !self->free_run) {
    kelo_map_set_double(settings, "framerate", self->offer->default_framerate);
    gst_util_double_to_fraction(self->offer->default_framerate, &fps_n, &fps_d);
  }
  self->duration
      = fps_n > 0 ? gst_util_uint64_scale_int(GST_SECOND, fps_d, fps_n) : GST_CLOCK_TIME_NONE;
  kelo_map_set_uint32(settings, "channel", self->offer->id);
  kelo_map_set_uint32(settings, "buffer.count", self->buffer_count);
  self->stream_buffers = self->buffer_count;
  self->applied = GstKeloEncoderValues{ self->bitrate, self->gop_length, self->qp };
  /* The property's values are the service's modes, after its default. */
  if (is_encoded_video(self->format))
    gst_kelo_encoder_add_settings(settings, &self->applied, (gint)self->rate_control - 1);
  self->changed = 0;
  GST_OBJECT_UNLOCK(self);
  kelo_map_set_uint32(settings, "buffer.strategy", KELO_BUFFER_STRATEGY_INFINITE);
  /* The streaming thread waits in poll(), where unlock() can reach it. */
  kelo_map_set_boolean(settings, "socket.blocking", FALSE);
}

/* Makes and starts the stream for the fixed @caps. Streaming thread. */
gboolean
open_stream(GstKeloSrc *self, GstCaps *caps)
{
  GError *error = nullptr;
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  g_autoptr(KeloMap) settings = gst_kelo_caps_to_settings(s, &error);
  if (!settings) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("%s", error->message), (nullptr));
    g_clear_error(&error);
    return FALSE;
  }
  self->format = kelo_map_get_uint32(settings, "format", KELO_FORMAT_YUV);
  self->raw = gst_kelo_caps_is_raw(s);
  GstVideoInfo info;
  if (self->raw) {
    if (!gst_video_info_from_caps(&info, caps)
        || !gst_kelo_raw_layout(GST_VIDEO_INFO_FORMAT(&info), GST_VIDEO_INFO_WIDTH(&info),
                                GST_VIDEO_INFO_HEIGHT(&info), self->planes.offset,
                                self->planes.stride, &self->planes.n_planes, &self->planes.size,
                                &error)) {
      GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                        ("Unsupported raw caps %" GST_PTR_FORMAT "%s%s", caps, error ? ": " : "",
                         error ? error->message : ""),
                        (nullptr));
      g_clear_error(&error);
      return FALSE;
    }
    self->video_format = GST_VIDEO_INFO_FORMAT(&info);
    self->width = GST_VIDEO_INFO_WIDTH(&info);
    self->height = GST_VIDEO_INFO_HEIGHT(&info);
  }
  gst_kelo_copy_set_format(self->copy, self->raw ? &info : nullptr, &self->planes);
  gint fps_n = 0, fps_d = 1;
  gst_structure_get_fraction(s, "framerate", &fps_n, &fps_d);
  add_property_settings(self, settings, fps_n, fps_d);

  KeloStream *stream = kelo_stream_new(settings, nullptr, &error);
  if (!stream || !kelo_stream_start(stream, &error)) {
    GST_ELEMENT_ERROR(
        self, RESOURCE, OPEN_READ,
        ("Cannot start a stream of channel %s: %s", self->offer->name, error->message),
        ("caps %" GST_PTR_FORMAT, caps));
    g_clear_error(&error);
    g_clear_object(&stream);
    return FALSE;
  }
  gint fd = kelo_stream_get_fd(stream, &error);
  GstKeloRelease *release = fd >= 0 ? gst_kelo_release_new(stream, &error) : nullptr;
  if (!release) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("Cannot wait for frames: %s", error->message),
                      (nullptr));
    g_clear_error(&error);
    kelo_stream_stop(stream);
    g_object_unref(stream);
    return FALSE;
  }
  self->stream = stream;
  self->release = release;
  self->stream_fd = fd;
  self->have_sequence = FALSE;
  self->fixed_quantiser
      = is_encoded_video(self->format) && gst_kelo_encoder_keeps_quantiser(stream);
  GST_INFO_OBJECT(self, "streaming channel %s as %" GST_PTR_FORMAT, self->offer->name, caps);
  return TRUE;
}

/* Gives the properties in @changed their values in use again, after the
 * service refused them. */
void
restore_encoder_values(GstKeloSrc *self, guint changed)
{
  GST_OBJECT_LOCK(self);
  if (changed & CHANGED_BITRATE)
    self->bitrate = self->applied.bitrate;
  if (changed & CHANGED_GOP_LENGTH)
    self->gop_length = self->applied.gop_length;
  if (changed & CHANGED_QP)
    self->qp = self->applied.qp;
  GST_OBJECT_UNLOCK(self);
  if (changed & CHANGED_BITRATE)
    g_object_notify(G_OBJECT(self), "bitrate");
  if (changed & CHANGED_GOP_LENGTH)
    g_object_notify(G_OBJECT(self), "gop-length");
  if (changed & CHANGED_QP)
    g_object_notify(G_OBJECT(self), "qp");
}

/* Asks the live encoder for the values in @changed, all or none; a refusal
 * keeps the values in use and says why, with the range the service
 * takes. */
void
change_encoder(GstKeloSrc *self, guint changed, const GstKeloEncoderValues &wanted)
{
  GError *error = nullptr;
  if (!gst_kelo_encoder_change(self->stream, changed, &wanted, &error)) {
    restore_encoder_values(self, changed);
    GST_ELEMENT_WARNING(
        self, RESOURCE, SETTINGS,
        ("Cannot change the encoder of channel %s: %s", self->offer->name, error->message),
        (nullptr));
    g_clear_error(&error);
    return;
  }
  self->applied = wanted;
  if ((changed & CHANGED_BITRATE) && wanted.bitrate && self->fixed_quantiser)
    GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                        ("A bit rate of %u kbit/s cannot take effect: the stream runs at a fixed "
                         "quantiser (rate-control vbr); set rate-control to cbr, mbr or abr",
                         wanted.bitrate),
                        (nullptr));
}

/* The running time of the next frame: one period after the last. NONE
 * before the first frame and for a free-running stream, which has no
 * period. */
GstClockTime
next_running_time(GstKeloSrc *self)
{
  if (self->have_sequence && GST_CLOCK_TIME_IS_VALID(self->duration))
    return self->last_pts + self->duration;
  return GST_CLOCK_TIME_NONE;
}

/* Whether a key frame asked for is due with the next frame: one asked
 * for a running time waits for the frame of that time, as an encoder's
 * would, so that a muxer cuts there; without a time for the next frame,
 * it is due at once. Under the object lock. */
bool
key_unit_due(GstKeloSrc *self, GstClockTime next)
{
  if (!self->key_unit_requested)
    return false;
  GstClockTime at = self->key_unit_time;
  if (GST_CLOCK_TIME_IS_VALID(at) && GST_CLOCK_TIME_IS_VALID(next) && next < at)
    return false;
  self->key_unit_requested = FALSE;
  return true;
}

/* Carries out the property changes made since the last frame, and a key
 * frame request that is due. */
GstFlowReturn
apply_changes(GstKeloSrc *self)
{
  /* Nearly every frame finds nothing to do: it takes no lock to learn so. */
  if (!g_atomic_int_get(&self->pending))
    return GST_FLOW_OK;
  GstClockTime next = next_running_time(self);
  GST_OBJECT_LOCK(self);
  guint changed = self->changed;
  self->changed = 0;
  GstKeloEncoderValues wanted{ self->bitrate, self->gop_length, self->qp };
  bool key = key_unit_due(self, next);
  g_atomic_int_set(&self->pending, self->key_unit_requested);
  GST_OBJECT_UNLOCK(self);

  if (changed)
    GST_DEBUG_OBJECT(self, "carrying out changes 0x%x", changed);
  if (changed && is_encoded_video(self->format)) {
    if (changed & CHANGED_RATE_CONTROL) {
      /* The service cannot change the rate control of a live stream: a
       * new one starts with it and with a key frame. */
      GST_INFO_OBJECT(self, "restarting the stream for its new rate control");
      g_autoptr(GstCaps) caps = gst_caps_ref(self->stream_caps);
      close_stream(self);
      if (!open_stream(self, caps))
        return GST_FLOW_ERROR;
      key = false;
    } else
      change_encoder(self, changed, wanted);
  }
  GError *error = nullptr;
  if (key && !kelo_stream_force_key_frame(self->stream, &error)) {
    GST_ELEMENT_WARNING(self, RESOURCE, SETTINGS,
                        ("Cannot ask for a key frame: %s", error->message), (nullptr));
    g_clear_error(&error);
  }
  return GST_FLOW_OK;
}

/* Posts the loss of the stream, with the library's text. */
GstFlowReturn
stream_lost(GstKeloSrc *self, const GError *error)
{
  /* Frames that are merely late never come here: "No Message" means that
   * the probe of a quiet stream went unanswered, so the user reads what
   * that is rather than the library's bare text. */
  if (g_error_matches(error, KELO_ERROR, KELO_ERROR_NO_DATA)) {
    GST_ELEMENT_ERROR(
        self, RESOURCE, READ,
        ("Lost the stream of channel %s: the video service stopped answering (%s)",
         self->offer->name, error->message),
        ("%s (%s %d)", error->message, g_quark_to_string(error->domain), error->code));
    return GST_FLOW_ERROR;
  }
  GST_ELEMENT_ERROR(self, RESOURCE, READ,
                    ("Lost the stream of channel %s: %s", self->offer->name, error->message),
                    ("%s (%s %d)", error->message, g_quark_to_string(error->domain), error->code));
  return GST_FLOW_ERROR;
}

/* The next frame of the stream, waiting for it; NULL with the flow result
 * in @ret when flushing or when the stream failed. */
KeloBuffer *
next_frame(GstKeloSrc *self, GstFlowReturn *ret)
{
  gint64 quiet_ms = QUIET_MS;
  if (GST_CLOCK_TIME_IS_VALID(self->duration))
    quiet_ms = MAX(quiet_ms, (gint64)(3 * self->duration / GST_MSECOND));
  gint64 waited_ms = 0;
  /* A stream that was found empty last time is waited for first: that
   * spares a read that would fail again. */
  bool take = !self->starved;
  for (;;) {
    gst_kelo_release_drain(self->release);
    GError *error = nullptr;
    if (take) {
      KeloBuffer *b = kelo_stream_get_buffer(self->stream, &error);
      if (b) {
        self->starved = FALSE;
        return b;
      }
      if (!g_error_matches(error, KELO_ERROR, KELO_ERROR_NO_DATA)) {
        *ret = stream_lost(self, error);
        g_error_free(error);
        return nullptr;
      }
      g_clear_error(&error);
      self->starved = TRUE;
    }
    take = true;

    pollfd fds[3] = { { self->stream_fd, POLLIN, 0 },
                      { gst_kelo_release_get_fd(self->release), POLLIN, 0 },
                      { self->unlock_fd, POLLIN, 0 } };
    if (g_atomic_int_get(&self->flushing)) {
      *ret = GST_FLOW_FLUSHING;
      return nullptr;
    }
    gint64 t0 = g_get_monotonic_time();
    int n = poll(fds, G_N_ELEMENTS(fds), (int)(quiet_ms - waited_ms));
    if (n < 0 && errno != EINTR) {
      GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Cannot wait for frames: %s", g_strerror(errno)),
                        (nullptr));
      *ret = GST_FLOW_ERROR;
      return nullptr;
    }
    if (g_atomic_int_get(&self->flushing)) {
      *ret = GST_FLOW_FLUSHING;
      return nullptr;
    }
    if (n > 0 && (fds[0].revents || fds[1].revents)) {
      waited_ms = 0;
      continue;
    }
    waited_ms += (g_get_monotonic_time() - t0) / 1000;
    if (waited_ms < quiet_ms)
      continue;
    /* Quiet for long: a control request tells a service that hangs or
     * has gone from a slow stream. */
    waited_ms = 0;
    g_autoptr(KeloMap) info = kelo_stream_get_info(self->stream, &error);
    if (!info) {
      *ret = stream_lost(self, error);
      g_error_free(error);
      return nullptr;
    }
  }
}

/* PTS on the pipeline's running time: the frame's capture time, taken on
 * the monotonic clock, is that long before now. */
GstClockTime
frame_pts(GstKeloSrc *self, guint64 timestamp_us)
{
  // create sets have_sequence after this call, so it is still FALSE for the first frame of a
  // stream. Keep that order, or first_timestamp is never taken.
  if (!self->have_sequence)
    self->first_timestamp = timestamp_us;
  GstClock *clock = gst_element_get_clock(GST_ELEMENT(self));
  // Without a clock, time counts from the stream's first frame: first stamp 4960000 and this one
  // 5000000 give 40 ms. MIN turns a stamp earlier than the first into 0 instead of letting the
  // unsigned difference wrap.
  if (!clock)
    return (timestamp_us - MIN(timestamp_us, self->first_timestamp)) * GST_USECOND;
  GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
  // The clock can be short of the base time; 0 then takes the place of a negative running time,
  // which the unsigned GstClockTime cannot hold.
  GstClockTime running = now > base ? now - base : 0;
  gint64 delay_us = g_get_monotonic_time() - (gint64)timestamp_us;
  /* A time stamp on another clock than ours says nothing about delay. */
  if (delay_us < 0 || delay_us > 10 * G_USEC_PER_SEC)
    delay_us = 0;
  // With 5 s of running time and a frame captured 40 ms ago, the PTS is 4.96 s. A frame captured
  // before the running time began gets 0.
  GstClockTime delay = (GstClockTime)delay_us * GST_USECOND;
  return running > delay ? running - delay : 0;
}

/* Gives @b back to the stream at once, on the streaming thread. */
void
give_back_now(GstKeloSrc *self, KeloBuffer *b)
{
  GError *error = nullptr;
  if (!kelo_stream_buffer_unref(self->stream, &b, &error)) {
    GST_DEBUG_OBJECT(self, "a buffer could not be given back: %s", error->message);
    g_clear_error(&error);
  }
}

/* Tells the pipeline of the @lost frames before the one at @pts, as a
 * source that drops frames does: a QoS message with the frames so far. */
void
post_gap(GstKeloSrc *self, GstClockTime pts, guint32 lost)
{
  GST_OBJECT_LOCK(self);
  guint64 frames = self->frames;
  guint64 dropped = self->lost_frames += lost;
  GST_OBJECT_UNLOCK(self);
  GstMessage *qos = gst_message_new_qos(
      GST_OBJECT(self), TRUE, GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, pts,
      GST_CLOCK_TIME_IS_VALID(self->duration) ? self->duration * lost : GST_CLOCK_TIME_NONE);
  gst_message_set_qos_stats(qos, GST_FORMAT_BUFFERS, frames, dropped);
  gst_element_post_message(GST_ELEMENT(self), qos);
}

/* Posts that the frame @b is short of its image and gives it back. */
GstFlowReturn
frame_short(GstKeloSrc *self, KeloBuffer *b, gsize size)
{
  give_back_now(self, b);
  GST_ELEMENT_ERROR(self, STREAM, FORMAT,
                    ("A frame of %" G_GSIZE_FORMAT
                     " bytes is short of its image of %" G_GSIZE_FORMAT " bytes",
                     size, self->planes.size),
                    (nullptr));
  return GST_FLOW_ERROR;
}

/* Whether @frame goes downstream as a copy, and why. */
bool
must_copy(GstKeloSrc *self, GstBuffer *frame, GstKeloCopyReason *reason)
{
  if (self->raw && gst_buffer_n_memory(frame) > 1) {
    *reason = GST_KELO_COPY_PIECES;
    return true;
  }
  if (self->raw && !self->downstream_reads_meta && gst_kelo_copy_layout_differs(self->copy)) {
    *reason = GST_KELO_COPY_LAYOUT;
    return true;
  }
  /* The frame just wrapped counts as out. */
  *reason = GST_KELO_COPY_HELD;
  return gst_kelo_release_outstanding(self->release) >= self->stream_buffers;
}

/* The frame @b as a GstBuffer: the stream's own memory, or a copy (see
 * must_copy()), in which case @b goes back at once. */
GstBuffer *
buffer_of(GstKeloSrc *self, KeloBuffer *b, GstFlowReturn *ret)
{
  GError *error = nullptr;
  GstBuffer *frame = gst_kelo_release_wrap(self->release, b, &error);
  if (!frame) {
    give_back_now(self, b);
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("%s", error->message), (nullptr));
    g_clear_error(&error);
    *ret = GST_FLOW_ERROR;
    return nullptr;
  }
  GstKeloCopyReason reason;
  if (!must_copy(self, frame, &reason)) {
    /* Made once for each of the stream's buffers, which keep it. */
    if (self->raw && !gst_buffer_get_video_meta(frame)) {
      GstVideoMeta *meta = gst_buffer_add_video_meta_full(
          frame, GST_VIDEO_FRAME_FLAG_NONE, self->video_format, self->width, self->height,
          self->planes.n_planes, self->planes.offset, self->planes.stride);
      meta->meta.flags
          = (GstMetaFlags)(meta->meta.flags | GST_META_FLAG_POOLED | GST_META_FLAG_LOCKED);
    }
    return frame;
  }
  GstBuffer *buffer
      = gst_kelo_copy_frame(self->copy, reason, frame, kelo_buffer_get_capacity(b), &error);
  gst_buffer_unref(frame);
  gst_kelo_release_drain(self->release);
  if (!buffer) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("%s", error->message), (nullptr));
    g_clear_error(&error);
    *ret = GST_FLOW_ERROR;
  }
  return buffer;
}

GstFlowReturn
gst_kelo_src_create(GstPushSrc *push, GstBuffer **out)
{
  GstKeloSrc *self = GST_KELO_SRC(push);
  if (!self->stream)
    return GST_FLOW_NOT_NEGOTIATED;
  GstFlowReturn ret = apply_changes(self);
  if (ret != GST_FLOW_OK)
    return ret;
  KeloBuffer *b = next_frame(self, &ret);
  if (!b)
    return ret;

  KeloFrame *frame = kelo_buffer_get_frame(b);
  gsize size = kelo_frame_get_size(frame);
  if (self->raw && size < self->planes.size)
    return frame_short(self, b, size);

  guint32 seq = kelo_frame_get_sequence_nbr(frame);
  gboolean key = self->raw || kelo_frame_is_key(frame);
  KeloFrameType type = kelo_frame_get_frame_type(frame);
  GstClockTime pts = frame_pts(self, kelo_frame_get_timestamp(frame));
  gboolean gap = self->have_sequence && seq != self->last_sequence + 1;
  if (gap)
    post_gap(self, pts, seq - self->last_sequence - 1);
  self->have_sequence = TRUE;
  self->last_sequence = seq;
  self->last_pts = pts;

  GstBuffer *buffer = buffer_of(self, b, &ret);
  if (!buffer)
    return ret;
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = is_bidirectional(type) ? GST_CLOCK_TIME_NONE : pts;
  GST_BUFFER_DURATION(buffer) = self->duration;
  GST_BUFFER_OFFSET(buffer) = seq;
  GST_BUFFER_OFFSET_END(buffer) = (guint64)seq + 1;
  if (!key)
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  if (gap)
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);

  GST_OBJECT_LOCK(self);
  self->frames++;
  if (gap)
    self->discontinuities++;
  if (key)
    self->key_frames++;
  GST_OBJECT_UNLOCK(self);
  *out = buffer;
  return GST_FLOW_OK;
}

GstCaps *
gst_kelo_src_get_caps(GstBaseSrc *src, GstCaps *filter)
{
  GstKeloSrc *self = GST_KELO_SRC(src);
  GST_OBJECT_LOCK(self);
  GstCaps *caps = self->offer ? gst_caps_ref(self->offer->caps)
                              : gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src));
  if (self->uri_caps) {
    GstCaps *allowed = gst_caps_intersect(caps, self->uri_caps);
    gst_caps_unref(caps);
    caps = allowed;
  }
  GST_OBJECT_UNLOCK(self);
  if (filter) {
    GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

/* The channel's defaults first: its default size among the structures of
 * the media type negotiation put first, then the nearest frame rate and
 * the default profile. Fields that the channel does not state are not
 * taken over from downstream's caps. */
GstCaps *
gst_kelo_src_fixate(GstBaseSrc *src, GstCaps *caps)
{
  GstKeloSrc *self = GST_KELO_SRC(src);
  caps = gst_caps_make_writable(caps);
  const GstKeloOffer *offer = self->offer;
  if (offer && gst_caps_get_size(caps) > 1) {
    const gchar *media = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    for (guint i = 0; i < gst_caps_get_size(caps); i++) {
      GstStructure *s = gst_caps_get_structure(caps, i);
      gint w = 0, h = 0;
      if (gst_structure_has_name(s, media) && gst_structure_get_int(s, "width", &w)
          && gst_structure_get_int(s, "height", &h) && (guint)w == offer->default_width
          && (guint)h == offer->default_height) {
        GstStructure *chosen = gst_structure_copy(s);
        gst_caps_unref(caps);
        caps = gst_caps_new_full(chosen, nullptr);
        break;
      }
    }
  }
  caps = gst_caps_truncate(caps);
  GstStructure *s = gst_caps_get_structure(caps, 0);
  if (offer) {
    gst_kelo_caps_keep_offered_fields(offer->caps, s);
    /* Among the profiles downstream takes, the one the channel uses. */
    if (const gchar *profile = gst_kelo_caps_default_profile(s))
      gst_structure_fixate_field_string(s, "profile", profile);
    gst_structure_fixate_field_nearest_int(s, "width", (gint)offer->default_width);
    gst_structure_fixate_field_nearest_int(s, "height", (gint)offer->default_height);
    gint n, d;
    gst_util_double_to_fraction(offer->default_framerate, &n, &d);
    gst_structure_fixate_field_nearest_fraction(s, "framerate", n, d);
  }
  return GST_BASE_SRC_CLASS(gst_kelo_src_parent_class)->fixate(src, caps);
}

/* Negotiation, and when downstream takes nothing the channel offers, an
 * error that says what it offers. */
gboolean
gst_kelo_src_negotiate(GstBaseSrc *src)
{
  if (GST_BASE_SRC_CLASS(gst_kelo_src_parent_class)->negotiate(src))
    return TRUE;
  GstKeloSrc *self = GST_KELO_SRC(src);
  g_autoptr(GstCaps) peer = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(src), nullptr);
  if (!self->offer || !peer || self->open_failed)
    return FALSE; /* the stream could not start: that error is posted */
  g_autofree gchar *offered = gst_kelo_offer_describe(self->offer);
  g_autofree gchar *asked = gst_caps_to_string(peer);
  GST_ELEMENT_ERROR(
      self, CORE, NEGOTIATION,
      ("Channel %s cannot give what downstream takes; it offers %s", self->offer->name, offered),
      ("downstream takes %s", asked));
  return FALSE;
}

gboolean
gst_kelo_src_set_caps(GstBaseSrc *src, GstCaps *caps)
{
  GstKeloSrc *self = GST_KELO_SRC(src);
  if (self->stream && self->stream_caps && gst_caps_is_equal(caps, self->stream_caps))
    return TRUE;
  /* New caps, new stream: the service fixes format and size at creation. */
  close_stream(self);
  GST_OBJECT_LOCK(self);
  gst_caps_replace(&self->stream_caps, caps);
  GST_OBJECT_UNLOCK(self);
  self->open_failed = !open_stream(self, caps);
  return !self->open_failed;
}

/* Notes whether downstream reads video metas. Frames come from the stream
 * or from the element's own copier, never from a pool of the query: none
 * is kept, so that the base class activates none. */
gboolean
gst_kelo_src_decide_allocation(GstBaseSrc *src, GstQuery *query)
{
  GstKeloSrc *self = GST_KELO_SRC(src);
  self->downstream_reads_meta
      = gst_query_find_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
  GST_DEBUG_OBJECT(self, "downstream %s video metas",
                   self->downstream_reads_meta ? "reads" : "does not read");
  while (gst_query_get_n_allocation_pools(query) > 0)
    gst_query_remove_nth_allocation_pool(query, 0);
  return TRUE;
}

gboolean
gst_kelo_src_query(GstBaseSrc *src, GstQuery *query)
{
  GstKeloSrc *self = GST_KELO_SRC(src);
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    /* A frame is complete when the service sends it, at the earliest one
     * period after it began; the stream holds buffer-count of them. The
     * streaming thread sets the period under the lock. */
    GST_OBJECT_LOCK(self);
    bool streaming = self->stream_caps != nullptr;
    GstClockTime period = self->duration;
    guint count = self->stream_buffers;
    GST_OBJECT_UNLOCK(self);
    if (!streaming)
      return FALSE;
    GstClockTime min = GST_CLOCK_TIME_IS_VALID(period) ? period : 0;
    GstClockTime max = GST_CLOCK_TIME_IS_VALID(period) ? period * count : GST_CLOCK_TIME_NONE;
    gst_query_set_latency(query, TRUE, min, max);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(gst_kelo_src_parent_class)->query(src, query);
}

gboolean
gst_kelo_src_event(GstBaseSrc *src, GstEvent *event)
{
  GstKeloSrc *self = GST_KELO_SRC(src);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM
      && gst_video_event_is_force_key_unit(event)) {
    GstClockTime at = GST_CLOCK_TIME_NONE;
    gst_video_event_parse_upstream_force_key_unit(event, &at, nullptr, nullptr);
    GST_DEBUG_OBJECT(self, "key frame requested for %" GST_TIME_FORMAT, GST_TIME_ARGS(at));
    GST_OBJECT_LOCK(self);
    /* The earliest of those asked for is served first. */
    if (!self->key_unit_requested || !GST_CLOCK_TIME_IS_VALID(at)
        || (GST_CLOCK_TIME_IS_VALID(self->key_unit_time) && at < self->key_unit_time))
      self->key_unit_time = at;
    self->key_unit_requested = TRUE;
    g_atomic_int_set(&self->pending, 1);
    GST_OBJECT_UNLOCK(self);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(gst_kelo_src_parent_class)->event(src, event);
}

gboolean
gst_kelo_src_start(GstBaseSrc *src)
{
  GstKeloSrc *self = GST_KELO_SRC(src);
  self->unlock_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->unlock_fd < 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("eventfd: %s", g_strerror(errno)), (nullptr));
    return FALSE;
  }
  g_atomic_int_set(&self->flushing, 0);
  self->copy = gst_kelo_copy_new(GST_ELEMENT(self));
  GST_OBJECT_LOCK(self);
  self->frames = self->discontinuities = self->key_frames = self->lost_frames = 0;
  self->key_unit_requested = FALSE;
  GST_OBJECT_UNLOCK(self);
  return TRUE;
}

gboolean
gst_kelo_src_stop(GstBaseSrc *src)
{
  GstKeloSrc *self = GST_KELO_SRC(src);
  close_stream(self);
  g_clear_pointer(&self->copy, gst_kelo_copy_free);
  GST_OBJECT_LOCK(self);
  gst_clear_caps(&self->stream_caps);
  GST_OBJECT_UNLOCK(self);
  if (self->unlock_fd >= 0)
    close(self->unlock_fd);
  self->unlock_fd = -1;
  return TRUE;
}

gboolean
gst_kelo_src_unlock(GstBaseSrc *src)
{
  GstKeloSrc *self = GST_KELO_SRC(src);
  g_atomic_int_set(&self->flushing, 1);
  eventfd_t one = 1;
  while (self->unlock_fd >= 0 && write(self->unlock_fd, &one, sizeof one) < 0 && errno == EINTR)
    ;
  return TRUE;
}

gboolean
gst_kelo_src_unlock_stop(GstBaseSrc *src)
{
  GstKeloSrc *self = GST_KELO_SRC(src);
  eventfd_t count;
  while (self->unlock_fd >= 0 && eventfd_read(self->unlock_fd, &count) < 0 && errno == EINTR)
    ;
  g_atomic_int_set(&self->flushing, 0);
  return TRUE;
}

GstStateChangeReturn
gst_kelo_src_change_state(GstElement *element, GstStateChange transition)
{
  GstKeloSrc *self = GST_KELO_SRC(element);
  GST_OBJECT_LOCK(self);
  g_autofree gchar *name = g_strdup(self->channel);
  /* The channel may have changed in READY: its offer is asked again. */
  bool query = transition == GST_STATE_CHANGE_NULL_TO_READY
               || (transition == GST_STATE_CHANGE_READY_TO_PAUSED
                   && (!self->offer || g_strcmp0(self->offer->name, name)));
  GST_OBJECT_UNLOCK(self);
  if (query) {
    GError *error = nullptr;
    GstKeloOffer *offer = gst_kelo_offer_query(name, &error);
    if (!offer) {
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND,
                        ("Cannot open channel %s: %s", name, error->message), (nullptr));
      g_clear_error(&error);
      return GST_STATE_CHANGE_FAILURE;
    }
    GST_DEBUG_OBJECT(self, "channel %s offers %" GST_PTR_FORMAT, name, offer->caps);
    GST_OBJECT_LOCK(self);
    std::swap(self->offer, offer);
    GST_OBJECT_UNLOCK(self);
    gst_kelo_offer_free(offer);
  }
  GstStateChangeReturn ret
      = GST_ELEMENT_CLASS(gst_kelo_src_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL
      || (transition == GST_STATE_CHANGE_NULL_TO_READY && ret == GST_STATE_CHANGE_FAILURE)) {
    GST_OBJECT_LOCK(self);
    GstKeloOffer *offer = g_steal_pointer(&self->offer);
    GST_OBJECT_UNLOCK(self);
    gst_kelo_offer_free(offer);
  }
  return ret;
}

// The caller holds the object lock, which makes the three counters belong together; locking again
// in here would deadlock.
GstStructure *
stats_of(GstKeloSrc *self)
{
  return gst_structure_new("kelosrc-stats", "frames", G_TYPE_UINT64, self->frames,
                           "discontinuities", G_TYPE_UINT64, self->discontinuities, "key-frames",
                           G_TYPE_UINT64, self->key_frames, nullptr);
}

void
gst_kelo_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec)
{
  GstKeloSrc *self = GST_KELO_SRC(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_CHANNEL:
      g_free(self->channel);
      self->channel = g_value_dup_string(value);
      if (!self->channel)
        self->channel = g_strdup("0");
      break;
    case PROP_BUFFER_COUNT:
      self->buffer_count = g_value_get_uint(value);
      break;
    case PROP_FREE_RUN:
      self->free_run = g_value_get_boolean(value);
      break;
    case PROP_BITRATE:
      self->bitrate = g_value_get_uint(value);
      self->changed |= CHANGED_BITRATE;
      g_atomic_int_set(&self->pending, 1);
      break;
    case PROP_GOP_LENGTH:
      self->gop_length = g_value_get_uint(value);
      self->changed |= CHANGED_GOP_LENGTH;
      g_atomic_int_set(&self->pending, 1);
      break;
    case PROP_QP:
      self->qp = g_value_get_int(value);
      self->changed |= CHANGED_QP;
      g_atomic_int_set(&self->pending, 1);
      break;
    case PROP_RATE_CONTROL:
      self->rate_control = (GstKeloRateControl)g_value_get_enum(value);
      self->changed |= CHANGED_RATE_CONTROL;
      g_atomic_int_set(&self->pending, 1);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

void
gst_kelo_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec)
{
  GstKeloSrc *self = GST_KELO_SRC(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_CHANNEL:
      g_value_set_string(value, self->channel);
      break;
    case PROP_BUFFER_COUNT:
      g_value_set_uint(value, self->buffer_count);
      break;
    case PROP_FREE_RUN:
      g_value_set_boolean(value, self->free_run);
      break;
    case PROP_BITRATE:
      g_value_set_uint(value, self->bitrate);
      break;
    case PROP_GOP_LENGTH:
      g_value_set_uint(value, self->gop_length);
      break;
    case PROP_QP:
      g_value_set_int(value, self->qp);
      break;
    case PROP_RATE_CONTROL:
      g_value_set_enum(value, self->rate_control);
      break;
    case PROP_STATS:
      g_value_take_boxed(value, stats_of(self));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

void
gst_kelo_src_finalize(GObject *object)
{
  GstKeloSrc *self = GST_KELO_SRC(object);
  g_free(self->channel);
  gst_clear_caps(&self->uri_caps);
  gst_kelo_offer_free(self->offer);
  G_OBJECT_CLASS(gst_kelo_src_parent_class)->finalize(object);
}

GstURIType
gst_kelo_src_uri_get_type(GType)
{
  return GST_URI_SRC;
}

const gchar *const *
gst_kelo_src_uri_get_protocols(GType)
{
  static const gchar *const protocols[] = { "kelo", nullptr };
  return protocols;
}

gchar *
gst_kelo_src_uri_get_uri(GstURIHandler *handler)
{
  GstKeloSrc *self = GST_KELO_SRC(handler);
  GST_OBJECT_LOCK(self);
  gchar *uri = gst_kelo_uri_make(self->channel, self->uri_format);
  GST_OBJECT_UNLOCK(self);
  return uri;
}

/* A URI names the channel and narrows the formats; like the channel, it is
 * taken in NULL and READY only. */
gboolean
gst_kelo_src_uri_set_uri(GstURIHandler *handler, const gchar *uri, GError **error)
{
  GstKeloSrc *self = GST_KELO_SRC(handler);
  GST_OBJECT_LOCK(self);
  bool streaming = GST_STATE(self) > GST_STATE_READY;
  GST_OBJECT_UNLOCK(self);
  if (streaming) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE,
                "Cannot take the URI '%s' while streaming", uri);
    return FALSE;
  }
  gchar *channel;
  const gchar *format;
  GstCaps *caps;
  if (!gst_kelo_uri_parse(uri, &channel, &format, &caps, error))
    return FALSE;
  GST_OBJECT_LOCK(self);
  g_free(self->channel);
  self->channel = channel;
  self->uri_format = format;
  gst_caps_take(&self->uri_caps, caps);
  GST_OBJECT_UNLOCK(self);
  g_object_notify(G_OBJECT(self), "channel");
  return TRUE;
}

} // namespace

static void
gst_kelo_src_uri_handler_init(gpointer iface, gpointer)
{
  GstURIHandlerInterface *uri = static_cast<GstURIHandlerInterface *>(iface);
  uri->get_type = gst_kelo_src_uri_get_type;
  uri->get_protocols = gst_kelo_src_uri_get_protocols;
  uri->get_uri = gst_kelo_src_uri_get_uri;
  uri->set_uri = gst_kelo_src_uri_set_uri;
}

static void
gst_kelo_src_class_init(GstKeloSrcClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass *base_class = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass *push_class = GST_PUSH_SRC_CLASS(klass);

  GST_DEBUG_CATEGORY_INIT(gst_kelo_src_debug, "kelosrc", 0, "video service source");

  object_class->set_property = gst_kelo_src_set_property;
  object_class->get_property = gst_kelo_src_get_property;
  object_class->finalize = gst_kelo_src_finalize;

  const auto readwrite
      = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  const auto live
      = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      object_class, PROP_CHANNEL,
      g_param_spec_string("channel", "Channel",
                          "The channel to stream: its number, or a name such as view0, warp0 or "
                          "input1",
                          "0", readwrite));
  g_object_class_install_property(
      object_class, PROP_BUFFER_COUNT,
      g_param_spec_uint("buffer-count", "Buffer count",
                        "Frame buffers of the stream, shared between the service and downstream",
                        MIN_BUFFER_COUNT, MAX_BUFFER_COUNT, DEFAULT_BUFFER_COUNT, readwrite));
  g_object_class_install_property(
      object_class, PROP_FREE_RUN,
      g_param_spec_boolean("free-run", "Free run",
                           "With the variable frame rate 0/1, frames as fast as downstream gives "
                           "buffers back, rather than at the channel's frame rate",
                           FALSE, readwrite));
  g_object_class_install_property(
      object_class, PROP_BITRATE,
      g_param_spec_uint("bitrate", "Bit rate",
                        "Target bit rate of the encoder in kbit/s (0: the service's default)", 0,
                        G_MAXUINT / 1000, 0, live));
  g_object_class_install_property(
      object_class, PROP_GOP_LENGTH,
      g_param_spec_uint("gop-length", "GOP length",
                        "Frames from one key frame to the next (0: the service's default)", 0,
                        G_MAXUINT - 1, 0, live));
  g_object_class_install_property(
      object_class, PROP_QP,
      g_param_spec_int("qp", "QP", "Quantiser of the constant-quality modes (-1: the default)", -1,
                       63, -1, live));
  g_object_class_install_property(
      object_class, PROP_RATE_CONTROL,
      g_param_spec_enum("rate-control", "Rate control",
                        "Rate control of the encoder; a change restarts the stream",
                        GST_TYPE_KELO_RATE_CONTROL, GST_KELO_RATE_CONTROL_DEFAULT, live));
  g_object_class_install_property(
      object_class, PROP_STATS,
      g_param_spec_boxed("stats", "Statistics",
                         "Frames, discontinuities (sequence gaps) and key frames since start",
                         GST_TYPE_STRUCTURE,
                         (GParamFlags)(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_set_static_metadata(element_class, "Video service source", "Source/Video",
                                        "Streams a channel of the device's video service: raw "
                                        "frames, H.264, H.265, AV1 or JPEG, without a copy",
                                        "libkelostream");
  gst_element_class_add_static_pad_template(element_class, &src_template);
  element_class->change_state = gst_kelo_src_change_state;

  base_class->get_caps = gst_kelo_src_get_caps;
  base_class->fixate = gst_kelo_src_fixate;
  base_class->negotiate = gst_kelo_src_negotiate;
  base_class->set_caps = gst_kelo_src_set_caps;
  base_class->decide_allocation = gst_kelo_src_decide_allocation;
  base_class->query = gst_kelo_src_query;
  base_class->event = gst_kelo_src_event;
  base_class->start = gst_kelo_src_start;
  base_class->stop = gst_kelo_src_stop;
  base_class->unlock = gst_kelo_src_unlock;
  base_class->unlock_stop = gst_kelo_src_unlock_stop;
  push_class->create = gst_kelo_src_create;

  gst_type_mark_as_plugin_api(GST_TYPE_KELO_RATE_CONTROL, (GstPluginAPIFlags)0);
}

static void
gst_kelo_src_init(GstKeloSrc *self)
{
  self->channel = g_strdup("0");
  self->buffer_count = DEFAULT_BUFFER_COUNT;
  self->qp = -1;
  self->rate_control = GST_KELO_RATE_CONTROL_DEFAULT;
  // GObject zeroes the instance and 0 is a valid descriptor, so "none" has to be written as -1.
  // stop closes unlock_fd only when it is not negative.
  self->stream_fd = -1;
  self->unlock_fd = -1;
  self->duration = GST_CLOCK_TIME_NONE;
  // A live source produces frames in PLAYING only, and the pipeline takes the latency from the
  // query above into account.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}
