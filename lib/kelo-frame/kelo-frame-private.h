/* kelo-frame-private.h: the frame object's fields, shared by the frame and
 * buffer modules and the stream's data path. */
#pragma once

#include <glib-object.h>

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
};

/* A new frame whose block is a copy of @meta, with handle set to itself. */
KeloFrame *kelo_frame_new_from_meta (const KeloStreamVeskData *meta);
