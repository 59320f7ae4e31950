/* gstkelo-uri.h: kelosrc's URIs, so that playbin, uridecodebin and
 * gst-play-1.0 make it from a URI:
 *
 *   kelo://CHANNEL[?format=FORMAT]
 *
 * CHANNEL is a channel's name as the "channel" property takes it ("0",
 * "view0", "warp1", "input1"); FORMAT narrows what the element offers to
 * one kind of frames: raw (any raw format), nv12, gray8, rgba, rgb, rgbp,
 * h264, h265, av1 or jpeg. Without it the channel's formats are all
 * offered and negotiation picks, raw ones first. */
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

/* Takes @uri apart: the channel's name into @channel, FORMAT (static, NULL
 * without one) into @format and the caps it allows into @caps (NULL
 * without FORMAT); FALSE with a GST_URI_ERROR @error that says what is
 * wrong, and nothing set. */
gboolean gst_kelo_uri_parse(const gchar *uri, gchar **channel, const gchar **format, GstCaps **caps,
                            GError **error);

/* The URI of @channel with @format (NULL: none). Free with g_free(). */
gchar *gst_kelo_uri_make(const gchar *channel, const gchar *format);

G_END_DECLS
