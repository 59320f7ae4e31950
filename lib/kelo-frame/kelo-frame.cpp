/* kelo-frame.cpp: the frame object, its accessors and the mapping of its
 * data. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelo-export.h"
#include "kelo-frame-private.h"

/**
 * KeloFrame:
 *
 * One frame or image in shared memory, received from a stream or made by
 * the application: its metadata (type, sequence number, timestamps, size,
 * chunks, extra information) and, seen as a #KeloBuffer, the memory that
 * holds it. The frame owns its extra-information map, every mapping it
 * made and, unless its strategy is %KELO_BUFFER_STRATEGY_EXTERNAL, its
 * descriptor; it may outlive the stream it came from. A frame has no lock:
 * use it from one thread at a time.
 */

/* The type function is generated below; this declaration gives it the
 * visibility every exported definition has. */
KELO_EXPORT GType kelo_frame_get_type(void);

G_DEFINE_FINAL_TYPE(KeloFrame, kelo_frame, G_TYPE_OBJECT)

static void
kelo_frame_finalize(GObject *object)
{
  KeloFrame *self = KELO_FRAME(object);

  if (self->release_func)
    self->release_func(self);
  g_clear_object(&self->extra_info);
  kelo_frame_unmap(self);
  if (self->strategy != KELO_BUFFER_STRATEGY_EXTERNAL && self->frame_meta.fd >= 0)
    close(self->frame_meta.fd);

  G_OBJECT_CLASS(kelo_frame_parent_class)->finalize(object);
}

static void
kelo_frame_class_init(KeloFrameClass *klass)
{
  G_OBJECT_CLASS(klass)->finalize = kelo_frame_finalize;
}

static void
kelo_frame_init(KeloFrame *self)
{
  self->frame_meta.slot = KELO_SLOT_APPLICATION;
  /* No descriptor until a constructor names one: an object made with
   * g_object_new() alone must not close descriptor 0 when it dies. */
  self->frame_meta.fd = -1;
  self->frame_meta.frame_type = KELO_FRAME_TYPE_NONE;
  self->extra_info = kelo_map_new();
  self->is_last_buffer = 1;
  self->id = 0xFFFFFFFFu;
}

KeloFrame *
kelo_frame_new_from_meta(const KeloStreamVeskData *meta)
{
  KeloFrame *self = KELO_FRAME(g_object_new(KELO_TYPE_FRAME, nullptr));
  memcpy(&self->frame_meta, meta, sizeof self->frame_meta);
  self->frame_meta.handle = (guint64)(uintptr_t)self;
  return self;
}

KeloFrame *
kelo_frame_new_application(gint fd, gsize capacity, guint64 offset, gpointer opaque, guint32 access,
                           guint32 strategy)
{
  KeloFrame *self = KELO_FRAME(g_object_new(KELO_TYPE_FRAME, nullptr));
  self->frame_meta.offset = offset;
  self->frame_meta.fd = fd;
  self->frame_meta.opaque = (guint64)(uintptr_t)opaque;
  self->frame_meta.handle = (guint64)(uintptr_t)self;
  self->frame_meta.stride = 0;
  self->frame_meta.stream_id = 0;
  self->capacity = capacity;
  self->access = access;
  self->strategy = strategy;
  return self;
}

/**
 * kelo_frame_get_frame_type:
 * @frame: a #KeloFrame
 *
 * Reads what the frame holds.
 *
 * Returns: what the frame holds, a #KeloFrameType.
 *
 * Since: 1.875
 */
KELO_EXPORT KeloFrameType
kelo_frame_get_frame_type(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, KELO_FRAME_TYPE_NONE);
  return (KeloFrameType)frame->frame_meta.frame_type;
}

/**
 * kelo_frame_set_frame_type:
 * @frame: a #KeloFrame
 * @frame_type: the new type
 *
 * Sets the type that the frame's data is, for a buffer the application
 * fills itself. A frame is used from one thread at a time.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_frame_set_frame_type(KeloFrame *frame, KeloFrameType frame_type)
{
  g_return_if_fail(frame != nullptr);
  frame->frame_meta.frame_type = (guint32)frame_type;
}

/**
 * kelo_frame_get_sequence_nbr:
 * @frame: a #KeloFrame
 *
 * Reads the frame's sequence number.
 *
 * Returns: the frame's sequence number.
 *
 * Since: 1.875
 */
KELO_EXPORT guint32
kelo_frame_get_sequence_nbr(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, 0);
  return frame->frame_meta.sequence_nbr;
}

/**
 * kelo_frame_set_sequence_nbr:
 * @frame: a #KeloFrame
 * @sequence_nbr: the new sequence number
 *
 * Sets the frame's sequence number.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_frame_set_sequence_nbr(KeloFrame *frame, guint32 sequence_nbr)
{
  g_return_if_fail(frame != nullptr);
  frame->frame_meta.sequence_nbr = sequence_nbr;
}

/**
 * kelo_frame_get_timestamp:
 * @frame: a #KeloFrame
 *
 * Reads the frame's timestamp, which the library passes on unchanged.
 *
 * Returns: the frame's timestamp as the service set it.
 *
 * Since: 1.875
 */
KELO_EXPORT guint64
kelo_frame_get_timestamp(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, 0);
  return (guint64)frame->frame_meta.timestamp;
}

/**
 * kelo_frame_set_timestamp:
 * @frame: a #KeloFrame
 * @timestamp: the new timestamp
 *
 * Sets the frame's timestamp.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_frame_set_timestamp(KeloFrame *frame, guint64 timestamp)
{
  g_return_if_fail(frame != nullptr);
  frame->frame_meta.timestamp = (gint64)timestamp;
}

/**
 * kelo_frame_get_utc_timestamp:
 * @frame: a #KeloFrame
 *
 * Reads the frame's UTC timestamp, which the library passes on unchanged.
 *
 * Returns: the frame's UTC timestamp.
 *
 * Since: 17.14
 */
KELO_EXPORT guint64
kelo_frame_get_utc_timestamp(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, 0);
  return (guint64)frame->frame_meta.utc_timestamp;
}

/**
 * kelo_frame_get_custom_timestamp:
 * @frame: a #KeloFrame
 *
 * Reads the frame's custom timestamp; #KeloTimestamp tells what it holds.
 *
 * Returns: the custom timestamp, rewritten on reception as the stream's
 * "timestamp.type" asks.
 *
 * Since: 1.875
 */
KELO_EXPORT guint64
kelo_frame_get_custom_timestamp(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, 0);
  return (guint64)frame->frame_meta.custom_timestamp;
}

/**
 * kelo_frame_set_custom_timestamp:
 * @frame: a #KeloFrame
 * @timestamp: the new custom timestamp
 *
 * Sets the custom timestamp.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_frame_set_custom_timestamp(KeloFrame *frame, guint64 timestamp)
{
  g_return_if_fail(frame != nullptr);
  frame->frame_meta.custom_timestamp = (gint64)timestamp;
}

/**
 * kelo_frame_get_size:
 * @frame: a #KeloFrame
 *
 * Reads the number of bytes of frame data.
 *
 * Returns: the number of bytes of frame data.
 *
 * Since: 1.875
 */
KELO_EXPORT guint32
kelo_frame_get_size(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, 0);
  return frame->frame_meta.size;
}

/**
 * kelo_frame_set_size:
 * @frame: a #KeloFrame
 * @size: bytes of frame data
 *
 * Sets the number of bytes of frame data, for a buffer the application
 * fills itself.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_frame_set_size(KeloFrame *frame, guint32 size)
{
  g_return_if_fail(frame != nullptr);
  frame->frame_meta.size = size;
}

/**
 * kelo_frame_get_header_size:
 * @frame: a #KeloFrame
 *
 * Reads the size of the codec header at the start of the frame data.
 *
 * Returns: the bytes of codec header at the start of the data; the field is
 * 16 bits wide and read as signed.
 *
 * Since: 1.875
 */
KELO_EXPORT gint
kelo_frame_get_header_size(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, 0);
  return frame->frame_meta.header_size;
}

/**
 * kelo_frame_set_header_size:
 * @frame: a #KeloFrame
 * @header_size: bytes of codec header; only the low 16 bits are kept
 *
 * Sets the size of the codec header at the start of the data.
 *
 * Since: 6.23
 */
KELO_EXPORT void
kelo_frame_set_header_size(KeloFrame *frame, gint header_size)
{
  g_return_if_fail(frame != nullptr);
  frame->frame_meta.header_size = (gint16)header_size;
}

/**
 * kelo_frame_get_is_last_buffer:
 * @frame: a #KeloFrame
 *
 * Tells whether the buffer is the last one of its frame.
 *
 * Returns: TRUE when this buffer completes its frame.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_frame_get_is_last_buffer(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, FALSE);
  return (gboolean)frame->is_last_buffer;
}

/**
 * kelo_frame_set_is_last_buffer:
 * @frame: a #KeloFrame
 * @is_last_buffer: whether this buffer completes its frame
 *
 * Marks whether this buffer completes its frame.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_frame_set_is_last_buffer(KeloFrame *frame, gboolean is_last_buffer)
{
  g_return_if_fail(frame != nullptr);
  frame->is_last_buffer = is_last_buffer ? 1 : 0;
}

/**
 * kelo_frame_shown:
 * @frame: a #KeloFrame
 *
 * Tells whether the frame is meant to be shown.
 *
 * Returns: TRUE when the frame is meant to be shown.
 *
 * Since: 11.10
 */
KELO_EXPORT gboolean
kelo_frame_shown(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, FALSE);
  return (frame->frame_meta.frame_flags & KELO_FRAME_FLAG_SHOWN) != 0;
}

/**
 * kelo_frame_is_key:
 * @frame: a #KeloFrame
 *
 * A frame is key unless it is an I, P or B slice of H.264 or H.265 or an
 * inter or bidirectional AV1 frame; every type from the AVIF still image
 * upwards is key.
 *
 * Returns: TRUE when decoding can start at this frame.
 *
 * Since: 10.17
 */
KELO_EXPORT gboolean
kelo_frame_is_key(KeloFrame *frame)
{
  /* Bits 5-7, 13-15, 23 and 24: the non-key types below 25. */
  constexpr guint32 non_key_types = 0x0180E0E0u;

  g_return_val_if_fail(frame != nullptr, FALSE);
  guint32 type = frame->frame_meta.frame_type;
  if (type >= 25)
    return TRUE;
  return ((non_key_types >> type) & 1u) == 0;
}

/**
 * kelo_frame_get_extra_info:
 * @frame: a #KeloFrame
 *
 * Reads the frame's extra information: the map that came with the frame
 * (a stream whose "frame.extra_info" is TRUE sends one) or that
 * kelo_frame_set_extra_info() stored, to which the frame's "empty" flag is
 * first added as the boolean "empty".
 *
 * Returns: (transfer none): the frame's extra information, owned by the
 * frame and valid while the frame lives and is not reused.
 *
 * Since: 1.875
 */
KELO_EXPORT KeloMap *
kelo_frame_get_extra_info(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, nullptr);
  kelo_map_set_boolean(frame->extra_info, "empty",
                       (frame->frame_meta.frame_flags & KELO_FRAME_FLAG_EMPTY) != 0);
  return frame->extra_info;
}

/**
 * kelo_frame_set_extra_info:
 * @frame: a #KeloFrame
 * @extra_info: (transfer none) (nullable): entries to merge in
 *
 * Merges @extra_info into the frame's extra information; the caller keeps
 * its map.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_frame_set_extra_info(KeloFrame *frame, KeloMap *extra_info)
{
  g_return_if_fail(frame != nullptr);
  if (extra_info)
    kelo_map_merge(frame->extra_info, extra_info);
}

/**
 * kelo_frame_get_fd:
 * @frame: a #KeloFrame
 *
 * Reads the descriptor of the frame's shared memory.
 *
 * Returns: the descriptor of the frame's shared memory, borrowed: it stays
 * the frame's (or, for an external buffer, the application's).
 *
 * Since: 1.875
 */
KELO_EXPORT gint
kelo_frame_get_fd(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, -1);
  return frame->frame_meta.fd;
}

/**
 * kelo_frame_get_opaque:
 * @frame: a #KeloFrame
 *
 * Reads the application's value of the frame.
 *
 * Returns: the application's value given when the buffer was made.
 *
 * Since: 1.875
 */
KELO_EXPORT gpointer
kelo_frame_get_opaque(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, nullptr);
  return (gpointer)(uintptr_t)frame->frame_meta.opaque;
}

void *
kelo_frame_map_file(KeloFrame *frame, gsize length, guint64 file_offset, guint64 needed)
{
  struct stat st;
  if (fstat(frame->frame_meta.fd, &st) == 0 && S_ISREG(st.st_mode)
      && (st.st_size < 0 || file_offset > (guint64)st.st_size
          || needed > (guint64)st.st_size - file_offset)) {
    errno = ENXIO;
    return nullptr;
  }
  void *address
      = mmap(nullptr, length, kelo_frame_map_protection(frame->access),
             kelo_frame_map_sharing(frame->access), frame->frame_meta.fd, (off_t)file_offset);
  return address == MAP_FAILED ? nullptr : address;
}

/* The info line of a mapping that is not handed out; errno is kept. */
static void
log_map_failure(void)
{
  int saved = errno;
  g_autofree gchar *text = g_strdup_printf("Failed to mmap chunk: %s", g_strerror(saved));
  g_info("kelo_frame_memmap: %s", text);
  errno = saved;
}

gboolean
kelo_frame_map_buffer(KeloFrame *frame)
{
  if (frame->mapping)
    return TRUE;
  static const gsize page = (gsize)sysconf(_SC_PAGESIZE);
  gsize length = (frame->capacity + page - 1) / page * page;
  void *address = kelo_frame_map_file(frame, length, frame->frame_meta.offset, frame->capacity);
  if (!address) {
    log_map_failure();
    return FALSE;
  }
  frame->mapping = address;
  frame->mapping_length = length;
  return TRUE;
}

/**
 * kelo_frame_memmap:
 * @frame: a #KeloFrame
 *
 * Maps the whole buffer once, readable and writable as the frame's access
 * allows, and keeps the mapping until kelo_frame_unmap() or the frame's
 * end. A frame whose data (its size from the first chunk's offset on) does
 * not lie inside the mapping fails like a failed mapping, with errno
 * EINVAL. A failure is logged at info level, with errno left as the
 * mapping set it.
 *
 * Returns: (transfer none) (nullable): the start of the first chunk's data
 * inside the mapping, owned by the frame; NULL when mapping failed or the
 * data does not fit.
 *
 * Since: 1.875
 */
KELO_EXPORT gpointer
kelo_frame_memmap(KeloFrame *frame)
{
  g_return_val_if_fail(frame != nullptr, nullptr);
  if (!kelo_frame_map_buffer(frame))
    return nullptr;
  /* Offset and size come from the service, and a reused frame keeps its
   * mapping while its size changes: data that reaches past the mapping is
   * never handed out. */
  guint64 start = frame->frame_meta.chunk_offset[0];
  if (start > frame->mapping_length || frame->frame_meta.size > frame->mapping_length - start) {
    errno = EINVAL;
    log_map_failure();
    return nullptr;
  }
  return (guint8 *)frame->mapping + start;
}

/**
 * kelo_frame_unmap:
 * @frame: a #KeloFrame
 *
 * Releases every mapping the frame made and rewinds the chunk cursor; the
 * chunk index stays. Failures are logged as warnings and the mappings are
 * forgotten all the same.
 *
 * Since: 1.875
 */
KELO_EXPORT void
kelo_frame_unmap(KeloFrame *frame)
{
  g_return_if_fail(frame != nullptr);
  frame->chunk_cursor = 0;
  /* Every chunk mapping is released, whatever the stride says now: a chunk
   * area may have been mapped on its own under the chunk-mapping flag with
   * no stride. */
  for (gsize i = 0; i < KELO_FRAME_MAX_CHUNKS; i++) {
    void *address = frame->chunk_map[i];
    if (!address)
      continue;
    frame->chunk_map[i] = nullptr;
    if (munmap(address, frame->chunk_map_length[i]) != 0)
      g_warning("Failed to munmap chunk[%zu]: %s", i, g_strerror(errno));
    frame->chunk_map_length[i] = 0;
  }
  if (frame->mapping) {
    void *address = frame->mapping;
    frame->mapping = nullptr;
    if (munmap(address, frame->mapping_length) != 0)
      g_warning("Failed to munmap buffer: %s", g_strerror(errno));
    frame->mapping_length = 0;
  }
}
