/* kelo-frame.h: KeloFrame and KeloBuffer, two views of one received or
 * application-made buffer. */
#pragma once

#include <glib-object.h>

#include "kelo-enums.h"
#include "kelo-map.h"

G_BEGIN_DECLS

#define KELO_TYPE_FRAME (kelo_frame_get_type())
G_DECLARE_FINAL_TYPE(KeloFrame, kelo_frame, KELO, FRAME, GObject)

/**
 * KeloBuffer: (skip)
 *
 * The same object as #KeloFrame, seen as a buffer: the `kelo_buffer_*`
 * functions describe the shared memory (descriptor, offset, capacity), the
 * `kelo_frame_*` functions what it holds. A cast between the two names is
 * free. Bindings see every buffer as a #KeloFrame; the `kelo_buffer_*`
 * functions are its methods whose names begin with `buffer_`.
 */
typedef struct _KeloFrame KeloBuffer;
#define KELO_TYPE_BUFFER KELO_TYPE_FRAME
#define KELO_BUFFER(obj) ((KeloBuffer *)KELO_FRAME(obj))
#define KELO_IS_BUFFER(obj) KELO_IS_FRAME(obj)

/**
 * KELO_CHUNK_ERROR:
 *
 * Flag of a #KeloChunk returned by kelo_frame_take_chunk_ex() and
 * kelo_frame_take_chunk(): the chunk could not be taken.
 */
#define KELO_CHUNK_ERROR 0x80000000u
/**
 * KELO_CHUNK_OPTION_MEMMAP:
 *
 * Option of kelo_frame_take_chunk_ex(): map the chunk into memory (bit 31,
 * a negative value).
 */
#define KELO_CHUNK_OPTION_MEMMAP (-2147483647 - 1)

/**
 * KeloChunk:
 * @data: the chunk's mapped data, owned by the frame; %NULL when it was not
 *   mapped, and at the end of the chunks
 * @size: bytes of the chunk
 * @flags: %KELO_CHUNK_ERROR when the chunk could not be taken, else 0
 * @offset: position of the chunk's data in the descriptor's file
 *
 * One chunk of a frame, returned by value by the chunk functions.
 */
typedef struct
{
  gpointer data;
  guint64 size;
  guint32 flags;
  guint64 offset;
} KeloChunk;

/**
 * KeloReleaseFunc:
 * @frame: the frame being finalized; its data is still mapped and its
 *   descriptor still open
 *
 * Called once with each frame of a stream made by kelo_stream_new() when
 * the frame object is finalized, in the thread that drops its last
 * reference. It must not take a new reference to @frame.
 */
typedef void (*KeloReleaseFunc)(KeloFrame *frame);

KeloBuffer *kelo_buffer_new(gint fd, gsize capacity, guint64 offset, gpointer opaque);
KeloBuffer *kelo_buffer_new_full(gint fd, gsize capacity, guint64 offset, gpointer opaque,
                                 KeloMap *settings);
guint kelo_buffer_get_id(KeloBuffer *buffer);
gint kelo_buffer_get_fd(KeloBuffer *buffer);
guint64 kelo_buffer_get_offset(KeloBuffer *buffer);
gsize kelo_buffer_get_capacity(KeloBuffer *buffer);
gboolean kelo_buffer_is_complete(KeloBuffer *buffer);
gboolean kelo_buffer_is_contiguous(KeloBuffer *buffer);
gpointer kelo_buffer_get_opaque(KeloBuffer *buffer);
gpointer kelo_buffer_get_data(KeloBuffer *buffer);
KeloFrame *kelo_buffer_get_frame(KeloBuffer *buffer);

KeloFrameType kelo_frame_get_frame_type(KeloFrame *frame);
void kelo_frame_set_frame_type(KeloFrame *frame, KeloFrameType frame_type);
guint32 kelo_frame_get_sequence_nbr(KeloFrame *frame);
void kelo_frame_set_sequence_nbr(KeloFrame *frame, guint32 sequence_nbr);
guint64 kelo_frame_get_timestamp(KeloFrame *frame);
void kelo_frame_set_timestamp(KeloFrame *frame, guint64 timestamp);
guint64 kelo_frame_get_utc_timestamp(KeloFrame *frame);
guint64 kelo_frame_get_custom_timestamp(KeloFrame *frame);
void kelo_frame_set_custom_timestamp(KeloFrame *frame, guint64 timestamp);
guint32 kelo_frame_get_size(KeloFrame *frame);
void kelo_frame_set_size(KeloFrame *frame, guint32 size);
gint kelo_frame_get_header_size(KeloFrame *frame);
void kelo_frame_set_header_size(KeloFrame *frame, gint header_size);
gboolean kelo_frame_get_is_last_buffer(KeloFrame *frame);
void kelo_frame_set_is_last_buffer(KeloFrame *frame, gboolean is_last_buffer);
gboolean kelo_frame_shown(KeloFrame *frame);
gboolean kelo_frame_is_key(KeloFrame *frame);
KeloMap *kelo_frame_get_extra_info(KeloFrame *frame);
void kelo_frame_set_extra_info(KeloFrame *frame, KeloMap *extra_info);
gint kelo_frame_get_fd(KeloFrame *frame);
gpointer kelo_frame_get_opaque(KeloFrame *frame);
gpointer kelo_frame_memmap(KeloFrame *frame);
void kelo_frame_unmap(KeloFrame *frame);
KeloChunk kelo_frame_take_chunk_ex(KeloFrame *frame, gint options, GError **error);
KeloChunk kelo_frame_take_chunk(KeloFrame *frame, GError **error);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(KeloBuffer, g_object_unref)

G_END_DECLS
