/* kelo-buffer.cpp: the frame object seen as a buffer: application-made
 * buffers and the accessors of the shared memory. */
#include "kelo-export.h"
#include "kelo-frame-private.h"
#include "kelo-map-private.h"

/**
 * kelo_buffer_new:
 * @fd: descriptor of the shared memory; stays the application's
 * @capacity: bytes of the buffer
 * @offset: byte offset of the buffer in the descriptor's file
 * @opaque: the application's value, returned by kelo_buffer_get_opaque()
 *
 * Makes a buffer of the application's own memory, readable by the CPU and
 * with the external strategy: the descriptor travels with the buffer when
 * it is enqueued on a stream and is never closed by the library.
 *
 * Returns: (transfer full) (type KeloFrame): a new buffer; drop it with g_object_unref().
 *
 * Since: 1.875
 */
KELO_EXPORT KeloBuffer *
kelo_buffer_new(gint fd, gsize capacity, guint64 offset, gpointer opaque)
{
  return kelo_frame_new_application(fd, capacity, offset, opaque, KELO_BUFFER_ACCESS_CPU_RD,
                                    KELO_BUFFER_STRATEGY_EXTERNAL);
}

/**
 * kelo_buffer_new_full:
 * @fd: descriptor of the shared memory
 * @capacity: bytes of the buffer
 * @offset: byte offset of the buffer in the descriptor's file
 * @opaque: the application's value
 * @settings: (nullable): "buffer.access" (default %KELO_BUFFER_ACCESS_ANY_RW)
 *   and "buffer.strategy" (default %KELO_BUFFER_STRATEGY_EXTERNAL), read as
 *   unsigned 32-bit or 16-bit values; the map is only read
 *
 * As kelo_buffer_new(), with the access and strategy of @settings. With a
 * strategy other than external the buffer owns @fd and closes it when it is
 * finalized.
 *
 * Returns: (transfer full) (type KeloFrame): a new buffer; drop it with g_object_unref().
 *
 * Since: 1.875
 */
KELO_EXPORT KeloBuffer *
kelo_buffer_new_full(gint fd, gsize capacity, guint64 offset, gpointer opaque, KeloMap *settings)
{
  guint32 access = KELO_BUFFER_ACCESS_ANY_RW;
  guint32 strategy = KELO_BUFFER_STRATEGY_EXTERNAL;
  if (settings) {
    access = kelo_map_get_unsigned(settings, "buffer.access", access);
    strategy = kelo_map_get_unsigned(settings, "buffer.strategy", strategy);
  }
  return kelo_frame_new_application(fd, capacity, offset, opaque, access, strategy);
}

/**
 * kelo_buffer_get_id: (method)
 * @buffer: (type KeloFrame): a #KeloBuffer
 *
 * Reads the id that the service gave the buffer.
 *
 * Returns: the id the service gave the buffer; 0xFFFFFFFF for one the
 * application made.
 *
 * Since: 4.0
 */
KELO_EXPORT guint
kelo_buffer_get_id(KeloBuffer *buffer)
{
  g_return_val_if_fail(buffer != nullptr, 0xFFFFFFFFu);
  return kelo_frame_service_id(buffer);
}

/**
 * kelo_buffer_get_fd: (method)
 * @buffer: (type KeloFrame): a #KeloBuffer
 *
 * Reads the descriptor of the buffer's memory.
 *
 * Returns: the descriptor of the buffer's memory, borrowed from the buffer.
 *
 * Since: 1.875
 */
KELO_EXPORT gint
kelo_buffer_get_fd(KeloBuffer *buffer)
{
  g_return_val_if_fail(buffer != nullptr, -1);
  return kelo_frame_record(buffer).fd;
}

/**
 * kelo_buffer_get_offset: (method)
 * @buffer: (type KeloFrame): a #KeloBuffer
 *
 * Reads where the buffer starts in its descriptor's file.
 *
 * Returns: the byte offset of the buffer in its descriptor's file.
 *
 * Since: 1.875
 */
KELO_EXPORT guint64
kelo_buffer_get_offset(KeloBuffer *buffer)
{
  g_return_val_if_fail(buffer != nullptr, 0);
  return kelo_frame_record(buffer).offset;
}

/**
 * kelo_buffer_get_capacity: (method)
 * @buffer: (type KeloFrame): a #KeloBuffer
 *
 * Reads the size of the buffer's memory.
 *
 * Returns: the size of the buffer in bytes.
 *
 * Since: 1.875
 */
KELO_EXPORT gsize
kelo_buffer_get_capacity(KeloBuffer *buffer)
{
  g_return_val_if_fail(buffer != nullptr, 0);
  return kelo_frame_capacity(buffer);
}

/**
 * kelo_buffer_is_complete: (method)
 * @buffer: (type KeloFrame): a #KeloBuffer
 *
 * Tells whether the buffer completes its frame.
 *
 * Returns: TRUE when the buffer completes its frame.
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_buffer_is_complete(KeloBuffer *buffer)
{
  g_return_val_if_fail(buffer != nullptr, FALSE);
  return kelo_frame_completes(buffer);
}

/**
 * kelo_buffer_is_contiguous: (method)
 * @buffer: (type KeloFrame): a #KeloBuffer
 *
 * Tells whether the frame data is one block.
 *
 * Returns: TRUE when the frame data is one block: the chunks are packed, or
 * the first chunk holds all of it.
 *
 * Since: 17.8
 */
KELO_EXPORT gboolean
kelo_buffer_is_contiguous(KeloBuffer *buffer)
{
  g_return_val_if_fail(buffer != nullptr, FALSE);
  const KeloStreamVeskData &record = kelo_frame_record(buffer);
  return record.stride == 0 || record.size == record.chunk_size[0];
}

/**
 * kelo_buffer_get_opaque: (method)
 * @buffer: (type KeloFrame): a #KeloBuffer
 *
 * Reads the application's value of the buffer.
 *
 * Returns: the application's value given when the buffer was made.
 *
 * Since: 1.875
 */
KELO_EXPORT gpointer
kelo_buffer_get_opaque(KeloBuffer *buffer)
{
  return kelo_frame_get_opaque(buffer);
}

/**
 * kelo_buffer_get_data: (method)
 * @buffer: (type KeloFrame): a #KeloBuffer
 *
 * Maps the buffer's memory, as kelo_frame_memmap() does for the same
 * object.
 *
 * Returns: (transfer none) (nullable): the mapped data, owned by the
 * buffer; NULL when mapping failed.
 *
 * Since: 1.875
 */
KELO_EXPORT gpointer
kelo_buffer_get_data(KeloBuffer *buffer)
{
  return kelo_frame_memmap(buffer);
}

/**
 * kelo_buffer_get_frame: (method)
 * @buffer: (nullable) (type KeloFrame): a #KeloBuffer
 *
 * The same object seen as a frame. An explicit-strategy buffer that holds
 * no frame yet is not a frame: asking for one stops the process.
 *
 * Returns: (transfer none) (nullable): @buffer as a #KeloFrame.
 *
 * Since: 1.875
 */
KELO_EXPORT KeloFrame *
kelo_buffer_get_frame(KeloBuffer *buffer)
{
  if (!buffer)
    return nullptr;
  KELO_CHECK(!(kelo_frame_strategy(buffer) == KELO_BUFFER_STRATEGY_EXPLICIT
               && kelo_frame_record(buffer).frame_type == KELO_FRAME_TYPE_NONE),
             "self->frame_meta.type != KELO_FRAME_TYPE_NONE");
  return buffer;
}
