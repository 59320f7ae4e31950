/* kelo-frame-chunk.cpp: walking a frame's chunks, mapped with the whole
 * buffer or each on its own. */
#include <cerrno>

#include <sys/mman.h>

#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-frame-private.h"

/* The result of the older entry: the chunk without its file offset. */
struct KeloChunkV6
{
  gpointer data;
  guint64 size;
  guint32 flags;
};
static_assert(sizeof(KeloChunkV6) == 24);
static_assert(sizeof(KeloChunk) == 32);
static_assert(offsetof(KeloChunk, offset) == 24);

static KeloChunk
chunk_failed(GError **error, const char *what)
{
  int saved = errno;
  kelo_set_error(error, KELO_ERROR_IO, "%s: %s", what, g_strerror(saved));
  return KeloChunk{ nullptr, 0, KELO_CHUNK_ERROR, 0 };
}

/* The mapping of chunk @index, @length bytes at file offset @file_offset;
 * one already held is kept when it is long enough. */
static void *
map_chunk(KeloFrame *frame, gsize index, guint32 length, guint64 file_offset)
{
  void *held = frame->chunk_map[index];
  if (held && frame->chunk_map_length[index] >= length)
    return held;
  if (held) {
    frame->chunk_map[index] = nullptr;
    if (munmap(held, frame->chunk_map_length[index]) != 0)
      g_warning("Failed to munmap chunk[%zu]: %s", index, g_strerror(errno));
    frame->chunk_map_length[index] = 0;
  }
  void *address = kelo_frame_map_file(frame, length, file_offset, length);
  if (!address)
    return nullptr;
  frame->chunk_map[index] = address;
  frame->chunk_map_length[index] = length;
  return address;
}

/**
 * kelo_frame_take_chunk_ex: (skip)
 * @frame: a #KeloFrame
 * @options: %KELO_CHUNK_OPTION_MEMMAP to map the chunk, 0 to only locate it
 * @error: return location for a #GError, or %NULL
 *
 * Returns the frame's next chunk and advances to the one after it, also
 * when there is none left. A chunk is mapped either with the whole buffer
 * or on its own, as the frame's layout says; the mappings are the frame's
 * and live until kelo_frame_unmap() or the frame's end. A frame is used
 * from one thread at a time.
 *
 * Bindings, which cannot take a structure by value, map the whole
 * buffer with kelo_frame_memmap() instead.
 *
 * Errors: %KELO_ERROR_IO "Failed to mmap chunk_v1: %m" or
 * "Failed to mmap chunk: %m" when mapping failed, also with EINVAL for a
 * chunk that the frame places outside its mapping and EOVERFLOW for one
 * whose offset and size do not fit 32 bits.
 *
 * Returns: the chunk: its data (NULL unless mapped), size and position in
 * the descriptor's file; all zeros past the last chunk; flags
 * %KELO_CHUNK_ERROR on failure.
 *
 * Since: 7.0
 */
KELO_EXPORT KeloChunk
kelo_frame_take_chunk_ex(KeloFrame *frame, gint options, GError **error)
{
  g_return_val_if_fail(frame != nullptr, (KeloChunk{ nullptr, 0, KELO_CHUNK_ERROR, 0 }));

  guint64 index = frame->chunk_index++;
  if (index >= KELO_FRAME_MAX_CHUNKS || frame->frame_meta.chunk_size[index] == 0)
    return KeloChunk{ nullptr, 0, 0, 0 };

  const KeloStreamVeskData &meta = frame->frame_meta;
  guint32 size = meta.chunk_size[index];
  guint32 data_offset = meta.chunk_offset[index];
  gint64 stride = (gint32)meta.stride;
  unsigned mode = ((meta.frame_flags & KELO_FRAME_FLAG_CHUNK_MAP) ? 1 : 0) + (stride != 0 ? 1 : 0);

  if (mode != 1) {
    /* One mapping for the whole buffer; the cursor walks through it. */
    guint64 position = frame->chunk_cursor;
    frame->chunk_cursor += mode == 2 ? (guint64)stride : size;
    guint64 file_offset = meta.offset + position + data_offset;
    if (options >= 0)
      return KeloChunk{ nullptr, size, 0, file_offset };
    if (!kelo_frame_map_buffer(frame))
      return chunk_failed(error, "Failed to mmap chunk_v1");
    /* The cursor, the chunk's offset and its size come from the service:
     * a chunk that does not lie inside the mapping is not handed out. */
    guint64 start = position + data_offset;
    if (start < position || start > frame->mapping_length || size > frame->mapping_length - start) {
      errno = EINVAL;
      return chunk_failed(error, "Failed to mmap chunk_v1");
    }
    return KeloChunk{ (guint8 *)frame->mapping + start, size, 0, file_offset };
  }

  /* Each chunk area mapped on its own, one stride apart. */
  guint64 area = meta.offset + (guint64)(stride * (gint64)index);
  if (options >= 0)
    return KeloChunk{ nullptr, size, 0, area + data_offset };
  /* A length that wraps around would map less than the chunk says. */
  if (size > G_MAXUINT32 - data_offset) {
    errno = EOVERFLOW;
    return chunk_failed(error, "Failed to mmap chunk");
  }
  void *address = map_chunk(frame, index, data_offset + size, area);
  if (!address)
    return chunk_failed(error, "Failed to mmap chunk");
  return KeloChunk{ (guint8 *)address + data_offset, size, 0, area + data_offset };
}

/* Two entries under one name: programs built against the older interface
 * get the 24-byte result, everything newer the full chunk. The assembler
 * directive, unlike the symver attribute, is understood by clang too. */
__asm__(".symver kelo_frame_take_chunk_v6, kelo_frame_take_chunk@KELOSTREAM_6.0");
__asm__(".symver kelo_frame_take_chunk_v7, kelo_frame_take_chunk@@KELOSTREAM_7.0");
extern "C" __attribute__((visibility("default"))) KeloChunkV6
kelo_frame_take_chunk_v6(KeloFrame *frame, GError **error);

extern "C" __attribute__((visibility("default"))) KeloChunk
kelo_frame_take_chunk_v7(KeloFrame *frame, GError **error);

/**
 * kelo_frame_take_chunk: (skip)
 * @frame: a #KeloFrame
 * @error: return location for a #GError, or %NULL
 *
 * Takes the next chunk, mapped: kelo_frame_take_chunk_ex() with
 * %KELO_CHUNK_OPTION_MEMMAP. The entry of node KELOSTREAM_6.0 returns the chunk without its
 * offset.
 *
 * Bindings, which cannot take a structure by value, map the whole
 * buffer with kelo_frame_memmap() instead.
 *
 * Returns: the mapped chunk; NULL data past the last one; flags
 * %KELO_CHUNK_ERROR with @error set when mapping failed.
 *
 * Since: 7.0
 */
KeloChunk
kelo_frame_take_chunk_v7(KeloFrame *frame, GError **error)
{
  return kelo_frame_take_chunk_ex(frame, KELO_CHUNK_OPTION_MEMMAP, error);
}

KeloChunkV6
kelo_frame_take_chunk_v6(KeloFrame *frame, GError **error)
{
  KeloChunk chunk = kelo_frame_take_chunk_ex(frame, KELO_CHUNK_OPTION_MEMMAP, error);
  return KeloChunkV6{ chunk.data, chunk.size, chunk.flags };
}
