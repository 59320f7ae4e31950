/* gstkelo-release.cpp: frames as GstMemory, and their way back. */
#include "gstkelo-release.h"

#include <gio/gio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

GST_DEBUG_CATEGORY_EXTERN(gst_kelo_src_debug);
#define GST_CAT_DEFAULT gst_kelo_src_debug

struct _GstKeloRelease
{
  gatomicrefcount refs;
  GMutex lock;
  KeloStream *stream; /* NULL once closed */
  GThread *owner;     /* the thread that drives the stream */
  int wake_fd;
  std::vector<KeloBuffer *> *queued;
  std::vector<KeloBuffer *> *draining; /* the streaming thread's; swapped with queued */
  bool woken;                          /* wake_fd was written since the last drain */
  gint outstanding;                    /* atomic */
};

namespace {

struct Held
{
  GstKeloRelease *release;
  KeloBuffer *buffer;
};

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

/* Runs where the last GstBuffer holding the memory went. */
void
memory_freed(gpointer data)
{
  Held *held = static_cast<Held *>(data);
  GstKeloRelease *r = held->release;
  KeloBuffer *b = held->buffer;
  g_free(held);

  g_mutex_lock(&r->lock);
  if (!r->stream) {
    g_mutex_unlock(&r->lock);
    /* The stream is gone, and with it its claim on the frame. */
    g_object_unref(b);
    g_atomic_int_add(&r->outstanding, -1);
  } else {
    r->queued->push_back(b);
    /* The streaming thread drains before every frame it asks for: it
     * needs waking only when it may be waiting. The write happens under
     * the lock, so that a drain that clears the flag also finds the
     * counter set; written after it, the counter would stay readable with
     * the flag clear and the streaming thread's wait would return at once
     * forever. */
    if (g_thread_self() != r->owner && !r->woken) {
      r->woken = true;
      eventfd_t one = 1;
      while (write(r->wake_fd, &one, sizeof one) < 0 && errno == EINTR)
        ;
    }
    g_mutex_unlock(&r->lock);
  }
  gst_kelo_release_unref(r);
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
  gst_kelo_release_close(release);
  close(release->wake_fd);
  delete release->queued;
  delete release->draining;
  g_mutex_clear(&release->lock);
  g_free(release);
}

GstMemory *
gst_kelo_release_wrap(GstKeloRelease *release, KeloBuffer *buffer, gpointer data, gsize size)
{
  Held *held = g_new(Held, 1);
  held->release = gst_kelo_release_ref(release);
  held->buffer = buffer;
  g_atomic_int_inc(&release->outstanding);
  return gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, data, size, 0, size, held, memory_freed);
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
