/* gstkelo-copy.h: frames copied into buffers of the element's own.
 *
 * Zero copy lends downstream the stream's few buffers. A downstream that
 * keeps many (a file sink gathering bytes, an encoder's look-ahead) would
 * leave the service none to fill, and one that cannot read the service's
 * layout would read wrong pixels: for both, a frame is copied into a buffer
 * of a pool that grows as downstream holds more, and the stream's buffer
 * goes back at once. Raw frames are copied into the default layout of
 * their caps, which every element reads. */
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

G_BEGIN_DECLS

typedef struct _GstKeloCopy GstKeloCopy;

/* Why a frame is copied; each is said once per copier, on the debug
 * category GST_PERFORMANCE. */
typedef enum
{
  GST_KELO_COPY_HELD,   /* downstream holds all other buffers of the stream */
  GST_KELO_COPY_LAYOUT, /* downstream reads raw frames in their default layout only */
  GST_KELO_COPY_PIECES, /* a raw frame came in chunks, where raw video is one piece */
  GST_KELO_COPY_REASONS,
} GstKeloCopyReason;

/* Where the planes of a raw frame lie in the service's buffer. */
typedef struct
{
  guint n_planes;
  gsize offset[GST_VIDEO_MAX_PLANES];
  gint stride[GST_VIDEO_MAX_PLANES];
  gsize size;
} GstKeloRawPlanes;

/* A copier for the frames of @owner, which names it in its messages. */
GstKeloCopy *gst_kelo_copy_new(GstElement *owner);
void gst_kelo_copy_free(GstKeloCopy *copy);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(GstKeloCopy, gst_kelo_copy_free)

/* The frames to copy from now on: encoded ones when @info is NULL, else raw
 * frames of @info whose planes lie as @planes says. */
void gst_kelo_copy_set_format(GstKeloCopy *copy, const GstVideoInfo *info,
                              const GstKeloRawPlanes *planes);

/* Whether the frames of the format set, as they lie, differ from the
 * default layout of their caps. */
gboolean gst_kelo_copy_layout_differs(GstKeloCopy *copy);

/* A buffer of the pool with the bytes of @frame, raw frames in the default
 * layout with a video meta that says so; @capacity is the most bytes that
 * a frame of the stream can have, which sizes the buffers of encoded
 * frames. NULL with @error set when @frame cannot be read or the pool can
 * give no buffer. */
GstBuffer *gst_kelo_copy_frame(GstKeloCopy *copy, GstKeloCopyReason reason, GstBuffer *frame,
                               gsize capacity, GError **error);

G_END_DECLS
