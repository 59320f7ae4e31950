/* poll-frames.c: frames and events from a stream's descriptors in one
 * plain poll() loop, without a GLib main loop.
 *
 * Usage:
 *   kelo-sim run -- build/examples/poll-frames
 *
 * It starts a small grey (Y800) stream, takes 60 frames, stops the stream
 * and waits for the service's "stopped" event.
 */
#include <poll.h>
#include <stdio.h>

#include <kelostream.h>

static int
fail(const char *what, GError *error)
{
  fprintf(stderr, "poll-frames: %s: %s\n", what, error->message);
  g_error_free(error);
  return 1;
}

int
main(void)
{
  GError *error = NULL;

  KeloMap *settings = kelo_map_new();
  kelo_map_set_uint32(settings, "format", KELO_FORMAT_YUV);
  kelo_map_set_string(settings, "subformat", "Y800");
  kelo_map_set_pair32u(settings, "resolution", (KeloPair32u){ { 320, 180 } });
  /* The stream's events come on a descriptor of their own instead of as
   * GObject signals. */
  kelo_map_set_uint32(settings, "intent", KELO_INTENT_DEFAULT | KELO_STREAM_INTENT_EVENTS);
  /* Reading never blocks: poll() says when something is there. */
  kelo_map_set_boolean(settings, "socket.blocking", FALSE);
  KeloStream *stream = kelo_stream_new(settings, NULL, &error);
  g_object_unref(settings);
  if (!stream)
    return fail("cannot create the stream", error);

  struct pollfd fds[2] = {
    { kelo_stream_get_fd(stream, NULL), POLLIN, 0 },       /* frames */
    { kelo_stream_get_event_fd(stream, NULL), POLLIN, 0 }, /* events */
  };
  if (!kelo_stream_start(stream, &error))
    return fail("cannot start the stream", error);

  guint frames = 0;
  gboolean stopped = FALSE;
  while (!stopped) {
    if (poll(fds, 2, 5000) <= 0) {
      fprintf(stderr, "poll-frames: nothing arrived for 5 s\n");
      break;
    }

    if (fds[0].revents & POLLIN && frames < 60) {
      KeloBuffer *buffer = kelo_stream_get_buffer(stream, &error);
      if (buffer) {
        KeloFrame *frame = kelo_buffer_get_frame(buffer);
        if (frames % 10 == 0)
          printf("frame %u: %u bytes\n", kelo_frame_get_sequence_nbr(frame),
                 kelo_frame_get_size(frame));
        /* Every buffer goes back to the service when we are done. */
        kelo_stream_buffer_unref(stream, &buffer, NULL);
        if (++frames == 60)
          kelo_stream_stop(stream);
      } else /* nothing complete yet */
        g_clear_error(&error);
    }

    if (fds[1].revents & POLLIN) {
      KeloMap *event;
      while ((event = kelo_stream_get_event(stream, NULL))) {
        guint32 number = kelo_map_get_uint32(event, "event", 0);
        printf("event %u%s\n", number,
               number == KELO_STREAM_EVENT_STARTED   ? " (started)"
               : number == KELO_STREAM_EVENT_STOPPED ? " (stopped)"
                                                     : "");
        stopped = number == KELO_STREAM_EVENT_STOPPED;
        g_object_unref(event);
      }
    }
  }

  printf("%u frames\n", frames);
  g_object_unref(stream);
  return stopped ? 0 : 1;
}
