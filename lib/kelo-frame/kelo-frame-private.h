/* kelo-frame-private.h: the frame object's fields, for the frame module and
 * the stream's data path, and the constructors and accessors through which
 * the buffer module works. */
#pragma once

#include <cstddef>

#include <glib-object.h>
#include <sys/mman.h>

#include "kelo-check.h"
#include "kelo-frame.h"
#include "kelo-vesk.h"

#define KELO_FRAME_FLAG_EMPTY 0x1u
#define KELO_FRAME_FLAG_CHUNK_MAP 0x2u
#define KELO_FRAME_FLAG_SHOWN 0x4u
#define KELO_FRAME_FLAG_LAST_BUFFER 0x8u

#define KELO_FRAME_MAX_CHUNKS 8

struct _KeloFrame
{
  GObject parent_instance;
  /* Exactly the record of a buffer message, so a frame is filled and
   * described by one block copy. */
  KeloStreamVeskData frame_meta;
  KeloMap *extra_info;
  guint32 is_last_buffer;
  guint32 id;
  guint64 capacity;
  guint64 chunk_index;
  guint64 chunk_cursor;
  gpointer chunk_map[KELO_FRAME_MAX_CHUNKS];
  gpointer mapping;
  guint32 access;
  guint32 strategy;
  KeloReleaseFunc release_func;
  /* Lengths the mappings were made with: a reused frame gets new chunk
   * sizes while it may still hold the mappings of the previous frame, and
   * every mapping is released with the length it was made with. */
  gsize mapping_length;
  guint32 chunk_map_length[KELO_FRAME_MAX_CHUNKS];
};

/* The block copy into and out of messages relies on this layout. */
static_assert(offsetof(struct _KeloFrame, frame_meta) == sizeof(GObject));
static_assert(sizeof(((struct _KeloFrame *)nullptr)->frame_meta) == 136);
static_assert(offsetof(struct _KeloFrame, extra_info)
              == sizeof(GObject) + sizeof(KeloStreamVeskData));

/* The part of the block that a returning frame message overwrites on a
 * reused object: timestamp up to the last field. */
#define KELO_FRAME_REUSE_OFFSET offsetof(KeloStreamVeskData, timestamp)
static_assert(KELO_FRAME_REUSE_OFFSET == 40);

/* A new frame whose block is a copy of @meta, with handle set to itself. */
KeloFrame *kelo_frame_new_from_meta(const KeloStreamVeskData *meta);

/* A new buffer that the application made on its own memory: @fd at
 * @offset, @capacity bytes, with the application's @opaque value. */
KeloFrame *kelo_frame_new_application(gint fd, gsize capacity, guint64 offset, gpointer opaque,
                                      guint32 access, guint32 strategy);

/* What the buffer module reads of a frame. */
static inline const KeloStreamVeskData &
kelo_frame_record(const KeloFrame *frame)
{
  return frame->frame_meta;
}

static inline guint32
kelo_frame_service_id(const KeloFrame *frame)
{
  return frame->id;
}

static inline guint64
kelo_frame_capacity(const KeloFrame *frame)
{
  return frame->capacity;
}

static inline bool
kelo_frame_completes(const KeloFrame *frame)
{
  return frame->is_last_buffer != 0;
}

static inline guint32
kelo_frame_strategy(const KeloFrame *frame)
{
  return frame->strategy;
}

/* Protection and sharing of a mapping for the given KeloBufferAccess bits.
 * CPU-write-only clients get a private copy, which is discarded when the
 * buffer is given back. */
static inline int
kelo_frame_map_protection(guint32 access)
{
  if (access & KELO_BUFFER_ACCESS_CPU_WR)
    return PROT_WRITE | ((access & KELO_BUFFER_ACCESS_CPU_RD) ? PROT_READ : 0);
  return (access & KELO_BUFFER_ACCESS_CPU_RD) ? PROT_READ : PROT_NONE;
}

static inline int
kelo_frame_map_sharing(guint32 access)
{
  return ((access & KELO_BUFFER_ACCESS_CPU_WR) && !(access & KELO_BUFFER_ACCESS_DEV_WR))
             ? MAP_PRIVATE
             : MAP_SHARED;
}

/* Maps @length bytes of the frame's descriptor at @file_offset with the
 * frame's protection and sharing; NULL with errno set on failure. A memory
 * file that ends before @needed bytes past @file_offset is refused with
 * ENXIO: a service that announces more than its file holds would otherwise
 * kill the application with SIGBUS when the data is read. */
void *kelo_frame_map_file(KeloFrame *frame, gsize length, guint64 file_offset, guint64 needed);

/* Makes the mapping of the whole buffer unless it is held already; FALSE
 * with errno set (and the info line logged) when mapping failed. Nothing
 * of the frame's data is checked: callers check what they hand out
 * against mapping_length. */
gboolean kelo_frame_map_buffer(KeloFrame *frame);
