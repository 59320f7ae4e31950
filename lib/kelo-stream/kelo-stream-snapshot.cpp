/* kelo-stream-snapshot.cpp: one image from a throw-away stream. */
#include <cerrno>

#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-format.h"
#include "kelo-frame-private.h"
#include "kelo-stream.h"

/* Maps the snapshot as the caller asked: chunk by chunk or as one block. */
static gboolean
map_snapshot(KeloBuffer *buffer, gboolean chunks, GError **error)
{
  if (!chunks) {
    if (kelo_buffer_get_data(buffer))
      return TRUE;
    return kelo_set_error(error, KELO_ERROR_IO, "Failed to mmap snapshot: %s", g_strerror(errno));
  }
  for (;;) {
    KeloChunk chunk = kelo_frame_take_chunk_ex(buffer, KELO_CHUNK_OPTION_MEMMAP, error);
    if (chunk.flags & KELO_CHUNK_ERROR)
      return FALSE;
    if (!chunk.data)
      return TRUE;
  }
}

/**
 * kelo_stream_snapshot:
 * @settings: (transfer none): the stream description; changed in place
 * @error: return location for a #GError, or %NULL
 *
 * Takes one image or encoded frame with a stream made for this call alone
 * and returns it already mapped. @settings is forced to "snapshot" TRUE,
 * "buffer.count" 1 and "buffer.strategy" %KELO_BUFFER_STRATEGY_INFINITE
 * first; afterwards the stream's settings (encoded formats) or info (every
 * other "format"; default %KELO_FORMAT_JPEG) are merged into it. With
 * "frame.chunks" TRUE the frame is mapped chunk by chunk, and its chunk
 * walk is rewound for the caller. The buffer outlives the stream and owns
 * its descriptor and mappings.
 *
 * Errors: those of kelo_stream_new(), kelo_stream_start(),
 * kelo_stream_get_buffer(), kelo_stream_get_settings(),
 * kelo_stream_get_info() and kelo_frame_take_chunk(); %KELO_ERROR_IO
 * "Failed to mmap snapshot: %m".
 *
 * Returns: (transfer full) (nullable) (type KeloFrame): the mapped buffer; drop it with
 * g_object_unref().
 *
 * Since: 1.962
 */
KELO_EXPORT KeloBuffer *
kelo_stream_snapshot(KeloMap *settings, GError **error)
{
  g_return_val_if_fail(settings != nullptr, nullptr);

  kelo_map_set_boolean(settings, "snapshot", TRUE);
  kelo_map_set_uint32(settings, "buffer.count", 1);
  kelo_map_set_uint32(settings, "buffer.strategy", KELO_BUFFER_STRATEGY_INFINITE);

  g_autoptr(KeloStream) stream = kelo_stream_new(settings, nullptr, error);
  if (!stream || !kelo_stream_start(stream, error))
    return nullptr;
  g_autoptr(KeloBuffer) buffer = kelo_stream_get_buffer(stream, error);
  if (!buffer)
    return nullptr;

  guint32 format = kelo_map_get_uint32(settings, "format", KELO_FORMAT_JPEG);
  g_autoptr(KeloMap) description = kelo_format_is_encoded(format)
                                       ? kelo_stream_get_settings(stream, error)
                                       : kelo_stream_get_info(stream, error);
  if (!description)
    return nullptr;
  kelo_map_merge(settings, description);

  if (!map_snapshot(buffer, kelo_map_get_boolean(settings, "frame.chunks", FALSE), error))
    return nullptr;
  buffer->chunk_index = 0;
  buffer->chunk_cursor = 0;
  return (KeloBuffer *)g_steal_pointer(&buffer);
}
