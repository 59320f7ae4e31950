/* frames.c: pull NV12 frames from the video service for a few seconds,
 * check each image, give every buffer back, and report.
 *
 *   kelo-sim run -- build/examples/frames
 */
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include <kelostream.h>

#define WIDTH 640
#define HEIGHT 360
#define SECONDS 3

/* kelo-sim draws byte x of row y of plane p as (x + y + 64 p + s) mod 256,
 * s being the frame's sequence number, and stores s and ~s in the first
 * eight bytes. NV12 is a luma plane and a half-height chroma plane. */
static gboolean
pattern_ok(const guint8 *data, guint32 seq)
{
  guint32 head, inverse;
  memcpy(&head, data, 4);
  memcpy(&inverse, data + 4, 4);
  if (head != seq || inverse != ~seq)
    return FALSE;
  for (int p = 0; p < 2; p++) {
    const guint8 *plane = data + (p ? WIDTH * HEIGHT : 0);
    int rows = p ? HEIGHT / 2 : HEIGHT;
    for (int y = 0; y < rows; y++)
      for (int x = (p == 0 && y == 0) ? 8 : 0; x < WIDTH; x++)
        if (plane[y * WIDTH + x] != (guint8)(x + y + 64 * p + seq))
          return FALSE;
  }
  return TRUE;
}

static int
fail(const char *what, GError *error)
{
  fprintf(stderr, "frames: %s: %s\n", what, error ? error->message : "unknown error");
  g_clear_error(&error);
  return 1;
}

int
main(void)
{
  GError *error = NULL;

  /* 30 frames per second; each frame's custom timestamp then tells how long
   * ago it was captured. */
  KeloMap *settings = kelo_map_new();
  kelo_map_set_double(settings, "framerate", 30);
  kelo_map_set_uint32(settings, "timestamp.type", KELO_TIMESTAMP_CLIENT_CAPTURE_DIFF);
  KeloStream *stream
      = kelo_stream_nv12_new(settings, 1, (KeloPair32u){ { WIDTH, HEIGHT } }, &error);
  g_object_unref(settings);
  if (!stream)
    return fail("cannot create the stream", error);
  if (!kelo_stream_start(stream, &error))
    return fail("cannot start the stream", error);

  /* The stream's sockets do not block: wait on its descriptor. */
  int fd = kelo_stream_get_fd(stream, &error);
  if (fd < 0)
    return fail("no stream descriptor", error);

  guint frames = 0, broken = 0;
  guint64 latency_us = 0;
  gint64 start = g_get_monotonic_time();
  while (g_get_monotonic_time() - start < SECONDS * G_USEC_PER_SEC) {
    struct pollfd p = { fd, POLLIN, 0 };
    if (poll(&p, 1, 1000) <= 0)
      continue;
    KeloBuffer *buffer = kelo_stream_get_buffer(stream, &error);
    if (!buffer) {
      if (g_error_matches(error, KELO_ERROR, KELO_ERROR_NO_DATA)) {
        g_clear_error(&error);
        continue;
      }
      return fail("cannot take a frame", error);
    }
    KeloFrame *frame = kelo_buffer_get_frame(buffer);
    const guint8 *data = kelo_buffer_get_data(buffer);
    if (!data || !pattern_ok(data, kelo_frame_get_sequence_nbr(frame)))
      broken++;
    latency_us += kelo_frame_get_custom_timestamp(frame);
    frames++;
    if (!kelo_stream_buffer_unref(stream, &buffer, &error))
      return fail("cannot give a buffer back", error);
  }
  double seconds = (g_get_monotonic_time() - start) / 1e6;

  kelo_stream_stop(stream);
  g_object_unref(stream);

  printf("frames: %u NV12 frames of %dx%d in %.2f s: %.1f frames/s, mean latency %.0f us, "
         "%u with a broken image\n",
         frames, WIDTH, HEIGHT, seconds, frames / seconds,
         frames ? (double)latency_us / frames : 0.0, broken);
  return frames && !broken ? 0 : 1;
}
