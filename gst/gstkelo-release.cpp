/* gstkelo-release.cpp: frames as recycled GstBuffers of fd memory, and
 * their way back.
 *
 * Each of the stream's frame objects has a slot: a GstBuffer and up to one
 * fd memory per chunk, made the first time the object comes and kept for
 * every later frame in it. Handing a frame out moves the slot's references
 * to downstream; the dispose functions of the buffer and of the memories
 * take them back instead of freeing, and the frame goes back to the stream
 * once the last memory has. A memory that downstream shares into a buffer
 * of its own thus keeps the frame out for as long as it lives. */
#include "gstkelo-release.h"

#include <gio/gio.h>
#include <gst/allocators/allocators.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

GST_DEBUG_CATEGORY_EXTERN(gst_kelo_src_debug);
#define GST_CAT_DEFAULT gst_kelo_src_debug

namespace {

/* The entries of a frame's chunk table. */
constexpr guint MAX_CHUNKS = 8;

struct Slot
{
  GstKeloRelease *release;
  gint fd;           /* the file of the memories */
  gsize file_size;   /* their size: the file up to the end of the buffer */
  GstBuffer *buffer; /* the slot's while idle, downstream's while out */
  bool buffer_out;
  GstMemory *made[MAX_CHUNKS]; /* one per chunk index, made on first need */
  bool idle[MAX_CHUNKS];       /* the slot holds it, downstream does not */
  guint live;                  /* memories downstream holds */
  KeloBuffer *out;             /* the frame, while downstream has it */
};

GQuark
slot_quark()
{
  static GQuark quark = g_quark_from_static_string("gst-kelo-release-slot");
  return quark;
}

} // namespace

struct _GstKeloRelease
{
  gatomicrefcount refs;
  GMutex lock;
  KeloStream *stream; /* NULL once closed */
  GThread *owner;     /* the thread that drives the stream */
  int wake_fd;
  GstAllocator *allocator;
  std::vector<Slot *> *slots; /* the streaming thread's; each slot lives as long as this */
  std::vector<KeloBuffer *> *queued;
  std::vector<KeloBuffer *> *draining; /* the streaming thread's; swapped with queued */
  bool woken;                          /* wake_fd was written since the last drain */
  gint outstanding;                    /* atomic */
};

namespace {

void
give_back(GstKeloRelease *r, KeloBuffer *b)
{
  GError *error = nullptr;
  if (!kelo_stream_buffer_unref(r->stream, &b, &error)) {
    GST_DEBUG("A buffer could not be given back: %s", error->message);
    g_clear_error(&error);
  }
  g_atomic_int_add(&r->outstanding, -1);
}

/* Queues @b, whose memories have all come back, under the lock; returns it
 * when the stream is gone and the caller is to drop it after unlocking. */
KeloBuffer *
frame_back(GstKeloRelease *r, KeloBuffer *b)
{
  if (!r->stream) {
    g_atomic_int_add(&r->outstanding, -1);
    return b;
  }
  r->queued->push_back(b);
  /* The streaming thread drains before every frame it asks for: it needs
   * waking only when it may be waiting. The write happens under the lock,
   * so that a drain that clears the flag also finds the counter set;
   * written after it, the counter would stay readable with the flag clear
   * and the streaming thread's wait would return at once forever. */
  if (g_thread_self() != r->owner && !r->woken) {
    r->woken = true;
    eventfd_t one = 1;
    while (write(r->wake_fd, &one, sizeof one) < 0 && errno == EINTR)
      ;
  }
  return nullptr;
}

/* Runs where the last reference to a memory went: the slot takes it back. */
gboolean
memory_disposed(GstMiniObject *object)
{
  Slot *s = static_cast<Slot *>(gst_mini_object_get_qdata(object, slot_quark()));
  GstKeloRelease *r = s->release;
  gst_mini_object_ref(object);
  KeloBuffer *dropped = nullptr;
  g_mutex_lock(&r->lock);
  for (guint i = 0; i < MAX_CHUNKS; i++)
    if (s->made[i] == GST_MEMORY_CAST(object))
      s->idle[i] = true;
  if (--s->live == 0)
    dropped = frame_back(r, std::exchange(s->out, nullptr));
  g_mutex_unlock(&r->lock);
  /* The stream is gone, and with it its claim on the frame. */
  if (dropped)
    g_object_unref(dropped);
  gst_kelo_release_unref(r);
  return FALSE;
}

/* Runs where the last reference to a buffer went: the slot takes it back,
 * empty, unless a new one has taken its place meanwhile. */
gboolean
buffer_disposed(GstMiniObject *object)
{
  GstBuffer *buffer = GST_BUFFER_CAST(object);
  Slot *s = static_cast<Slot *>(gst_mini_object_get_qdata(object, slot_quark()));
  GstKeloRelease *r = s->release;
  g_mutex_lock(&r->lock);
  bool mine = s->buffer == buffer;
  if (mine)
    s->buffer_out = false;
  g_mutex_unlock(&r->lock);
  if (mine) {
    gst_buffer_ref(buffer);
    gst_buffer_remove_all_memory(buffer);
  }
  gst_kelo_release_unref(r);
  return !mine;
}

GstBuffer *
new_buffer(Slot *s)
{
  GstBuffer *buffer = gst_buffer_new();
  gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(buffer), slot_quark(), s, nullptr);
  GST_MINI_OBJECT_CAST(buffer)->dispose = buffer_disposed;
  return buffer;
}

void
free_memory(GstMemory *memory)
{
  GST_MINI_OBJECT_CAST(memory)->dispose = nullptr;
  gst_memory_unref(memory);
}

/* Drops the slot's memories, idle all, for a file that changed. */
void
forget_memories(Slot *s)
{
  for (GstMemory *&m : s->made)
    if (m)
      free_memory(std::exchange(m, nullptr));
}

void
free_slot(Slot *s)
{
  forget_memories(s);
  if (s->buffer) {
    GST_MINI_OBJECT_CAST(s->buffer)->dispose = nullptr;
    gst_buffer_unref(s->buffer);
  }
  g_free(s);
}

/* The slot of @b, made on its first frame. Streaming thread. */
Slot *
slot_of(GstKeloRelease *r, KeloBuffer *b)
{
  Slot *s = static_cast<Slot *>(g_object_get_qdata(G_OBJECT(b), slot_quark()));
  if (s && s->release == r)
    return s;
  s = g_new0(Slot, 1);
  s->release = r;
  s->fd = -1;
  s->buffer = new_buffer(s);
  r->slots->push_back(s);
  g_object_set_qdata(G_OBJECT(b), slot_quark(), s);
  return s;
}

/* Memory @i of the slot over the file of @b, made when missing. */
GstMemory *
memory_of(GstKeloRelease *r, Slot *s, guint i)
{
  if (!s->made[i]) {
    GstMemory *m = gst_fd_allocator_alloc(
        r->allocator, s->fd, s->file_size,
        (GstFdMemoryFlags)(GST_FD_MEMORY_FLAG_DONT_CLOSE | GST_FD_MEMORY_FLAG_KEEP_MAPPED));
    /* The frames are the service's: nobody downstream writes into them. */
    GST_MINI_OBJECT_FLAG_SET(m, GST_MEMORY_FLAG_READONLY);
    gst_mini_object_set_qdata(GST_MINI_OBJECT_CAST(m), slot_quark(), s, nullptr);
    GST_MINI_OBJECT_CAST(m)->dispose = memory_disposed;
    s->made[i] = m;
    s->idle[i] = true;
  }
  return s->made[i];
}

struct Piece
{
  guint64 offset; /* in the file */
  gsize size;
};

/* The chunks of @b, in the file; FALSE with @error set for one that lies
 * outside the buffer. */
bool
pieces_of(KeloBuffer *b, gsize file_size, Piece (&pieces)[MAX_CHUNKS], guint *n, GError **error)
{
  KeloFrame *frame = kelo_buffer_get_frame(b);
  *n = 0;
  for (guint i = 0; i < MAX_CHUNKS; i++) {
    KeloChunk c = kelo_frame_take_chunk_ex(frame, 0, error);
    if (c.flags & KELO_CHUNK_ERROR)
      return false;
    if (!c.size)
      break;
    pieces[(*n)++] = Piece{ c.offset, c.size };
  }
  if (!*n)
    pieces[(*n)++] = Piece{ kelo_buffer_get_offset(b), kelo_frame_get_size(frame) };
  for (guint i = 0; i < *n; i++)
    if (pieces[i].offset > file_size || pieces[i].size > file_size - pieces[i].offset) {
      g_set_error(error, GST_STREAM_ERROR, GST_STREAM_ERROR_FORMAT,
                  "Chunk %u of frame %u (%" G_GSIZE_FORMAT " bytes at %" G_GUINT64_FORMAT
                  ") lies outside its buffer of %" G_GSIZE_FORMAT " bytes",
                  i, kelo_frame_get_sequence_nbr(frame), pieces[i].size, pieces[i].offset,
                  (gsize)kelo_buffer_get_capacity(b));
      return false;
    }
  return true;
}

/* Metas that downstream added go; the pool's stay, as in a buffer pool. */
gboolean
drop_unpooled_meta(GstBuffer *, GstMeta **meta, gpointer)
{
  if (!GST_META_FLAG_IS_SET(*meta, GST_META_FLAG_POOLED)) {
    (*meta)->flags = (GstMetaFlags)((*meta)->flags & ~GST_META_FLAG_LOCKED);
    *meta = nullptr;
  }
  return TRUE;
}

void
reset_buffer(GstBuffer *buffer)
{
  GST_BUFFER_FLAGS(buffer) = 0;
  GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = GST_BUFFER_DURATION(buffer)
      = GST_CLOCK_TIME_NONE;
  GST_BUFFER_OFFSET(buffer) = GST_BUFFER_OFFSET_END(buffer) = GST_BUFFER_OFFSET_NONE;
  gst_buffer_foreach_meta(buffer, drop_unpooled_meta, nullptr);
}

} // namespace

GstKeloRelease *
gst_kelo_release_new(KeloStream *stream, GError **error)
{
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    int saved = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "eventfd: %s", g_strerror(saved));
    return nullptr;
  }
  GstKeloRelease *r = g_new0(GstKeloRelease, 1);
  g_atomic_ref_count_init(&r->refs);
  g_mutex_init(&r->lock);
  r->stream = static_cast<KeloStream *>(g_object_ref(stream));
  r->owner = g_thread_self();
  r->wake_fd = fd;
  r->allocator = gst_fd_allocator_new();
  r->slots = new std::vector<Slot *>;
  r->queued = new std::vector<KeloBuffer *>;
  r->draining = new std::vector<KeloBuffer *>;
  return r;
}

GstKeloRelease *
gst_kelo_release_ref(GstKeloRelease *release)
{
  g_atomic_ref_count_inc(&release->refs);
  return release;
}

void
gst_kelo_release_unref(GstKeloRelease *release)
{
  if (!release || !g_atomic_ref_count_dec(&release->refs))
    return;
  /* Every buffer and memory handed out held a reference: all are back. */
  gst_kelo_release_close(release);
  for (Slot *s : *release->slots)
    free_slot(s);
  delete release->slots;
  gst_object_unref(release->allocator);
  close(release->wake_fd);
  delete release->queued;
  delete release->draining;
  g_mutex_clear(&release->lock);
  g_free(release);
}

GstBuffer *
gst_kelo_release_wrap(GstKeloRelease *release, KeloBuffer *buffer, GError **error)
{
  Slot *s = slot_of(release, buffer);
  gsize file_size = kelo_buffer_get_offset(buffer) + kelo_buffer_get_capacity(buffer);
  Piece pieces[MAX_CHUNKS];
  guint n;
  if (!pieces_of(buffer, file_size, pieces, &n, error))
    return nullptr;
  /* The stream hands a frame object out again only once it was given
   * back, so every memory of the slot is idle. */
  if (kelo_buffer_get_fd(buffer) != s->fd || file_size != s->file_size) {
    forget_memories(s);
    s->fd = kelo_buffer_get_fd(buffer);
    s->file_size = file_size;
  }
  g_mutex_lock(&release->lock);
  /* Downstream may still hold the GstBuffer, emptied of the frame's
   * memories: the slot then takes a new one. */
  if (s->buffer_out)
    s->buffer = new_buffer(s);
  GstBuffer *out = s->buffer;
  s->buffer_out = true;
  s->live = n;
  s->out = buffer;
  g_mutex_unlock(&release->lock);

  reset_buffer(out);
  for (guint i = 0; i < n; i++) {
    GstMemory *m = memory_of(release, s, i);
    s->idle[i] = false;
    gst_memory_resize(m, (gssize)pieces[i].offset - (gssize)m->offset, pieces[i].size);
    gst_buffer_append_memory(out, m);
    gst_kelo_release_ref(release);
  }
  gst_kelo_release_ref(release);
  g_atomic_int_inc(&release->outstanding);
  return out;
}

gint
gst_kelo_release_get_fd(GstKeloRelease *release)
{
  return release->wake_fd;
}

void
gst_kelo_release_drain(GstKeloRelease *release)
{
  /* The two lists trade places and keep their room, so that handing
   * frames back allocates nothing once both have grown. */
  g_mutex_lock(&release->lock);
  std::swap(release->draining, release->queued);
  bool woken = std::exchange(release->woken, false);
  g_mutex_unlock(&release->lock);
  std::vector<KeloBuffer *> &now = *release->draining;
  eventfd_t count;
  while (woken && eventfd_read(release->wake_fd, &count) < 0 && errno == EINTR)
    ;
  if (release->stream)
    for (KeloBuffer *b : now)
      give_back(release, b);
  now.clear();
}

guint
gst_kelo_release_outstanding(GstKeloRelease *release)
{
  return (guint)g_atomic_int_get(&release->outstanding);
}

void
gst_kelo_release_close(GstKeloRelease *release)
{
  /* Under the lock until the stream is gone: a frame freed meanwhile on
   * another thread must not finalize while the stream still tracks it. */
  g_mutex_lock(&release->lock);
  if (release->stream) {
    for (KeloBuffer *b : *release->queued)
      give_back(release, b);
    release->queued->clear();
    kelo_stream_stop(release->stream);
    g_clear_object(&release->stream);
  }
  g_mutex_unlock(&release->lock);
}
