/* kelo-stream-to-fd.cpp: a stream copied to a descriptor by a thread of its
 * own, for as long as the application holds the returned object. */
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>
#include <utility>

#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-fd.h"
#include "kelo-frame-private.h"
#include "kelo-stream.h"

namespace {

struct WriterContext
{
  KeloStream *stream;   /* the stream read, used by the thread alone */
  KeloStream *returned; /* the application's object: its life is the switch */
  KeloFd data_fd;       /* the thread's own copy of the caller's descriptor */
  gint fd;
};

/* The application still holds the returned object beside the thread's own
 * reference. */
bool
still_wanted(const WriterContext *context)
{
  return g_atomic_int_get(&G_OBJECT(context->returned)->ref_count) >= 2;
}

/* Copies one frame; FALSE with @error set when the copying has to stop. */
gboolean
copy_frame(KeloStream *stream, gint data_fd, GError **error)
{
  KeloBuffer *buffer = kelo_stream_get_buffer(stream, error);
  if (!buffer)
    return FALSE;
  KeloFrame *frame = kelo_buffer_get_frame(buffer);
  gpointer data = kelo_buffer_get_data(buffer);
  if (!data) {
    kelo_set_error(error, KELO_ERROR_FAILED, "Failed to get frame data: %s", g_strerror(errno));
    kelo_stream_buffer_unref(stream, &buffer, nullptr);
    return FALSE;
  }
  /* One write per frame; a short write is not continued. */
  if (write(data_fd, data, kelo_frame_get_size(frame)) < 0) {
    kelo_set_error(error, KELO_ERROR_FAILED, "Failed to write frame data: %s", g_strerror(errno));
    kelo_stream_buffer_unref(stream, &buffer, nullptr);
    return FALSE;
  }
  return kelo_stream_buffer_unref(stream, &buffer, error);
}

gpointer
writer_thread(gpointer data)
{
  WriterContext *context = (WriterContext *)data;
  g_autoptr(GError) error = nullptr;

  while (still_wanted(context) && copy_frame(context->stream, context->data_fd.get(), &error))
    ;
  /* A stop the application asked for is no failure. */
  if (error && still_wanted(context))
    g_log(nullptr, G_LOG_LEVEL_WARNING, "Stream thread failed: %s\n", error->message);

  /* The copy goes first: once the stream's sockets close, nothing of the
   * thread is left open. */
  context->data_fd.reset();
  g_object_unref(context->stream);
  g_object_unref(context->returned);
  delete context;
  return nullptr;
}

} // namespace

/**
 * kelo_stream_to_fd:
 * @settings: (transfer none): the stream description
 * @data_fd: descriptor that receives each frame's data; stays the caller's,
 *   who may close it at any time: the thread writes to a copy of its own
 * @fd: a second descriptor, kept for compatibility and not used
 * @error: return location for a #GError, or %NULL
 *
 * Creates, attaches and starts a stream and copies the data of every frame
 * to @data_fd from a background thread, one write per frame. The thread
 * runs while the application holds the returned object: once it is
 * dropped, the thread stops after at most one more frame (a thread waiting
 * for a frame notices only when the next one arrives) and reports nothing.
 * Failures inside the thread are logged as warnings. The returned object
 * may be used from the application's thread; the thread uses its own.
 *
 * Errors: %KELO_ERROR_INVALID_ARGUMENT "Data fd is not valid"; those of
 * kelo_stream_new(), kelo_stream_attach(), kelo_stream_start() and
 * kelo_stream_get().
 *
 * Returns: (transfer full) (nullable): an object for the same stream;
 * drop it with g_object_unref() to stop the copying.
 *
 * Since: 1.932
 */
KELO_EXPORT KeloStream *
kelo_stream_to_fd(KeloMap *settings, gint data_fd, gint fd, GError **error)
{
  g_return_val_if_fail(KELO_IS_MAP(settings), nullptr);

  if (data_fd < 0) {
    kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Data fd is not valid");
    return nullptr;
  }

  /* The thread is detached, so the application cannot know when it stops
   * writing; a copy keeps frame data out of whatever file later reuses the
   * caller's descriptor number once the caller closes it. */
  KeloFd copy = KeloFd::duplicate(data_fd);
  if (!copy.valid()) {
    if (errno == EBADF)
      kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Data fd is not valid");
    else
      kelo_set_error(error, KELO_ERROR_FAILED, "Failed to duplicate data fd: %s",
                     g_strerror(errno));
    return nullptr;
  }
  g_autoptr(KeloStream) stream = kelo_stream_new(settings, nullptr, error);
  if (!stream || !kelo_stream_attach(stream, nullptr, error) || !kelo_stream_start(stream, error))
    return nullptr;
  g_autoptr(KeloStream) returned = kelo_stream_get(kelo_stream_get_id(stream), error);
  if (!returned)
    return nullptr;

  WriterContext *context = new WriterContext;
  context->stream = (KeloStream *)g_steal_pointer(&stream);
  context->returned = (KeloStream *)g_object_ref(returned);
  context->data_fd = std::move(copy);
  context->fd = fd;
  GThread *thread = g_thread_try_new(nullptr, writer_thread, context, error);
  if (!thread) {
    g_object_unref(context->stream);
    g_object_unref(context->returned);
    delete context;
    return nullptr;
  }
  g_thread_unref(thread);
  return (KeloStream *)g_steal_pointer(&returned);
}
