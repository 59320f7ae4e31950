/* gstkelo-copy.cpp: frames copied into buffers of a pool of the element's
 * own. */
#include "gstkelo-copy.h"

#include <algorithm>
#include <cstring>

// Copies stream frames into buffers of a separate pool, so that what goes downstream does not hold
// the stream's own. Setting the format discards the pool, and the next frame copied makes a new
// one to fit. Raw frames are rearranged plane by plane into GStreamer's default layout, while
// other frames are copied byte for byte. The copier has no lock, so calls on the same one must not
// overlap.
GST_DEBUG_CATEGORY_EXTERN(gst_kelo_src_debug);
#define GST_CAT_DEFAULT gst_kelo_src_debug

namespace {

// The lookup runs once, even with several threads. If the category is not found, messages go to
// the element's own category.
GstDebugCategory *
performance_category()
{
  static gsize once = 0;
  static GstDebugCategory *category = nullptr;
  if (g_once_init_enter(&once)) {
    category = _gst_debug_get_category("GST_PERFORMANCE");
    g_once_init_leave(&once, 1);
  }
  return category ? category : GST_CAT_DEFAULT;
}

// Indexed by the copy reason, so each text must stand at the position of its enum value.
const char *const reason_text[GST_KELO_COPY_REASONS] = {
  "downstream holds all but one of the stream's buffers",
  "downstream does not read video metas and the frames are not in the default layout",
  "raw frames come in chunks",
};

} // namespace

struct _GstKeloCopy
{
  GstElement *owner; /* not a reference: the element owns the copier */
  GstBufferPool *pool;
  // Bytes in each buffer of the pool, 0 without a pool; encoded frames are checked against it.
  gsize pool_size;
  bool raw;
  GstVideoInfo info;
  // The layout frames arrive in, whereas info gives the layout they are copied to. Both count only
  // while raw is true.
  GstKeloRawPlanes planes;
  // One flag for each reason already logged. A format change does not clear them.
  bool said[GST_KELO_COPY_REASONS];
};

namespace {

void
drop_pool(GstKeloCopy *copy)
{
  if (!copy->pool)
    return;
  /* Buffers still downstream come back to the pool and end with it. */
  gst_buffer_pool_set_active(copy->pool, FALSE);
  gst_clear_object(&copy->pool);
  copy->pool_size = 0;
}

// The old pool goes first, so after a failure there is none and the next frame tries again.
gboolean
make_pool(GstKeloCopy *copy, gsize capacity, GError **error)
{
  drop_pool(copy);
  GstBufferPool *pool = copy->raw ? gst_video_buffer_pool_new() : gst_buffer_pool_new();
  // The configuration has to be complete before the pool is activated; set_config then takes
  // ownership of it.
  GstStructure *config = gst_buffer_pool_get_config(pool);
  g_autoptr(GstCaps) caps = copy->raw ? gst_video_info_to_caps(&copy->info) : nullptr;
  gsize size = copy->raw ? GST_VIDEO_INFO_SIZE(&copy->info) : capacity;
  /* No upper bound: the pool grows to what downstream holds at most. */
  gst_buffer_pool_config_set_params(config, caps, (guint)size, 0, 0);
  if (copy->raw)
    gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
  if (!gst_buffer_pool_set_config(pool, config) || !gst_buffer_pool_set_active(pool, TRUE)) {
    g_set_error(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT,
                "Cannot make a pool of %" G_GSIZE_FORMAT "-byte buffers to copy frames into", size);
    gst_object_unref(pool);
    return FALSE;
  }
  copy->pool = pool;
  copy->pool_size = size;
  return TRUE;
}

/* Each plane row by row, into the default strides and offsets. */
void
copy_planes(const GstKeloCopy *copy, const guint8 *src, guint8 *dst)
{
  const GstVideoInfo &info = copy->info;
  for (guint p = 0; p < copy->planes.n_planes; p++) {
    gint comp[GST_VIDEO_MAX_COMPONENTS];
    gst_video_format_info_component(info.finfo, p, comp);
    // Rows are counted for the plane's first component, so subsampling is respected: at height
    // 1080, NV12 has 1080 rows of luma and 540 of chroma.
    guint rows = GST_VIDEO_FORMAT_INFO_SCALE_HEIGHT(info.finfo, comp[0], info.height);
    gsize from_stride = (gsize)copy->planes.stride[p];
    gsize to_stride = (gsize)GST_VIDEO_INFO_PLANE_STRIDE(&info, p);
    // The shorter stride limits the copy so that neither row is overrun. From a stride of 2048 to
    // one of 1920, each row copies 1920 bytes and the source advances by 2048.
    gsize row = std::min(from_stride, to_stride);
    const guint8 *from = src + copy->planes.offset[p];
    guint8 *to = dst + GST_VIDEO_INFO_PLANE_OFFSET(&info, p);
    if (from_stride == to_stride)
      std::memcpy(to, from, row * rows);
    else
      for (guint y = 0; y < rows; y++)
        std::memcpy(to + y * to_stride, from + y * from_stride, row);
  }
}

/* Maps @frame for reading; FALSE with @error set when it cannot. */
bool
map_frame(GstBuffer *frame, GstMapInfo *map, GError **error)
{
  if (gst_buffer_map(frame, map, GST_MAP_READ))
    return true;
  g_set_error(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
              "Cannot map a frame of %" G_GSIZE_FORMAT " bytes to copy it",
              gst_buffer_get_size(frame));
  return false;
}

GstBuffer *
copy_into_pool(GstKeloCopy *copy, const guint8 *data, gsize size, gsize capacity, GError **error)
{
  capacity = std::max(capacity, size);
  // An encoded pool is replaced when a frame needs more than its buffers hold: buffers of 100000
  // bytes give way to a new pool at a capacity of 150000. The raw size depends on the format
  // alone, so a raw pool stays until the format changes.
  if ((!copy->pool || (!copy->raw && capacity > copy->pool_size))
      && !make_pool(copy, capacity, error))
    return nullptr;
  GstBuffer *out = nullptr;
  GstFlowReturn ret = gst_buffer_pool_acquire_buffer(copy->pool, &out, nullptr);
  if (ret != GST_FLOW_OK) {
    g_set_error(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT,
                "Cannot take a buffer to copy a frame into: %s", gst_flow_get_name(ret));
    return nullptr;
  }
  if (copy->raw) {
    GstMapInfo map;
    if (!gst_buffer_map(out, &map, GST_MAP_WRITE)) {
      gst_buffer_unref(out);
      g_set_error(error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT,
                  "Cannot write into a buffer to copy a frame into");
      return nullptr;
    }
    copy_planes(copy, data, map.data);
    gst_buffer_unmap(out, &map);
  } else {
    gst_buffer_fill(out, 0, data, size);
    // The buffer comes at the pool's full size and is cut to the frame, or stale bytes would
    // follow the data.
    gst_buffer_set_size(out, (gssize)size);
  }
  return out;
}

} // namespace

GstKeloCopy *
gst_kelo_copy_new(GstElement *owner)
{
  GstKeloCopy *copy = g_new0(GstKeloCopy, 1);
  copy->owner = owner;
  gst_video_info_init(&copy->info);
  return copy;
}

void
gst_kelo_copy_free(GstKeloCopy *copy)
{
  if (!copy)
    return;
  drop_pool(copy);
  g_free(copy);
}

// A NULL info means encoded frames, and planes is then not read; otherwise both are needed and are
// copied.
void
gst_kelo_copy_set_format(GstKeloCopy *copy, const GstVideoInfo *info,
                         const GstKeloRawPlanes *planes)
{
  drop_pool(copy);
  copy->raw = info != nullptr;
  if (info) {
    copy->info = *info;
    copy->planes = *planes;
  }
}

// Any difference in plane count, offset or stride counts. Encoded frames have no planes and never
// differ.
gboolean
gst_kelo_copy_layout_differs(GstKeloCopy *copy)
{
  if (!copy->raw)
    return FALSE;
  const GstVideoInfo &info = copy->info;
  if (copy->planes.n_planes != GST_VIDEO_INFO_N_PLANES(&info))
    return TRUE;
  for (guint p = 0; p < copy->planes.n_planes; p++)
    if (copy->planes.offset[p] != GST_VIDEO_INFO_PLANE_OFFSET(&info, p)
        || copy->planes.stride[p] != GST_VIDEO_INFO_PLANE_STRIDE(&info, p))
      return TRUE;
  return FALSE;
}

// The caller keeps its reference to the frame and owns the returned buffer. Only the bytes are
// copied here, not timestamps or flags.
GstBuffer *
gst_kelo_copy_frame(GstKeloCopy *copy, GstKeloCopyReason reason, GstBuffer *frame, gsize capacity,
                    GError **error)
{
  GstMapInfo map;
  if (!map_frame(frame, &map, error))
    return nullptr;
  GstBuffer *out = copy_into_pool(copy, map.data, map.size, capacity, error);
  gst_buffer_unmap(frame, &map);
  // Logged only after a copy has succeeded, and once per reason, so a steady stream of copies does
  // not flood the log.
  if (out && !copy->said[reason]) {
    copy->said[reason] = true;
    GST_CAT_INFO_OBJECT(performance_category(), copy->owner, "copying frames: %s",
                        reason_text[reason]);
  }
  return out;
}
