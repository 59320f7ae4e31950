/* gstkelo-caps.h: what a channel offers, as GStreamer caps, and the stream
 * settings that one fixed caps structure of that offer asks for. */
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>
#include <kelostream.h>

G_BEGIN_DECLS

/* A channel as the service describes it, with every format it can stream. */
typedef struct
{
  KeloChannel *channel; /* owned */
  guint id;             /* the device-wide channel number */
  gchar *name;          /* "0", "view0", ...: what the "channel" property takes */
  gchar *description;   /* the service's name of the channel, or NULL */
  guint default_width;
  guint default_height;
  gdouble default_framerate;
  gdouble max_framerate;
  GstCaps *caps; /* owned; never empty */
} GstKeloOffer;

/* Looks @channel up ("2", "view0", "warp1", "input1") and asks the service
 * what it offers; NULL with @error set when the channel is unknown or the
 * service cannot be asked. */
GstKeloOffer *gst_kelo_offer_query(const gchar *channel, GError **error);
void gst_kelo_offer_free(GstKeloOffer *offer);

/* The offer in a line for people: its formats, sizes and highest frame
 * rate. Free with g_free(). */
gchar *gst_kelo_offer_describe(const GstKeloOffer *offer);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(GstKeloOffer, gst_kelo_offer_free)

/* The stream settings for the fixed structure @s, or NULL with @error set
 * when it names nothing the service streams. */
KeloMap *gst_kelo_caps_to_settings(const GstStructure *s, GError **error);

/* Removes from @s, of the caps of @offer, the fields that no structure of
 * its media type in @offer has: what a caps filter asks beyond what the
 * channel says of its frames (a level, say) is not echoed as if true. */
void gst_kelo_caps_keep_offered_fields(const GstCaps *offer, GstStructure *s);

/* The profile that the channel's encoder of @s's media type uses unless
 * asked for another, or NULL when it has none. */
const gchar *gst_kelo_caps_default_profile(const GstStructure *s);

/* Whether @s is raw video. */
gboolean gst_kelo_caps_is_raw(const GstStructure *s);

/* Plane offsets and strides of a raw frame as the service lays it out
 * (kelo-raw-layout.h), in the plane order of @format; FALSE with @error set
 * for a format or size it does not draw. @size receives the bytes of one
 * image. */
gboolean gst_kelo_raw_layout(GstVideoFormat format, guint width, guint height,
                             gsize offset[GST_VIDEO_MAX_PLANES], gint stride[GST_VIDEO_MAX_PLANES],
                             guint *n_planes, gsize *size, GError **error);

G_END_DECLS
