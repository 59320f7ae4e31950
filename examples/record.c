/* record.c: write a stream into a file for a few seconds.
 *
 * Usage:
 *   kelo-sim run -- build/examples/record video.h264         H.264, 5 seconds
 *   kelo-sim run -- build/examples/record frames.y800 y800 2  raw grey frames, 2 seconds
 *
 * kelo_stream_to_fd() starts the stream and copies every frame to the file
 * from a thread of its own; the copying goes on for as long as we hold the
 * stream object it returns.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kelostream.h>

/* Whether the service still runs stream @id. */
static gboolean
stream_listed(guint id)
{
  gboolean found = FALSE;
  GList *all = kelo_stream_get_all(NULL);
  for (GList *l = all; l; l = l->next)
    found |= kelo_stream_get_id(l->data) == id;
  g_list_free_full(all, g_object_unref);
  return found;
}

int
main(int argc, char **argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [h264|y800] [SECONDS]\n", argv[0]);
    return 2;
  }
  gboolean raw = argc > 2 && strcmp(argv[2], "y800") == 0;
  int seconds = argc > 3 ? atoi(argv[3]) : 5;

  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }

  KeloMap *settings = kelo_map_new();
  if (raw) {
    kelo_map_set_uint32(settings, "format", KELO_FORMAT_YUV);
    kelo_map_set_string(settings, "subformat", "Y800");
  } else
    kelo_map_set_uint32(settings, "format", KELO_FORMAT_H264);
  kelo_map_set_pair32u(settings, "resolution", (KeloPair32u){ { 1280, 720 } });
  kelo_map_set_double(settings, "framerate", 30);

  GError *error = NULL;
  KeloStream *stream = kelo_stream_to_fd(settings, fd, -1, &error);
  g_object_unref(settings);
  if (!stream) {
    fprintf(stderr, "record: %s (code %d)\n", error->message, error->code);
    g_error_free(error);
    close(fd);
    return 1;
  }
  printf("recording stream %u into %s for %d s\n", kelo_stream_get_id(stream), argv[1], seconds);

  sleep(seconds);

  /* Letting go of the stream stops the copying after the frame in hand.
   * The descriptor stays ours, but the thread may still write that frame:
   * once the service no longer lists the stream, the thread has let go of
   * it, and we close the file. */
  guint id = kelo_stream_get_id(stream);
  g_object_unref(stream);
  for (int i = 0; i < 50 && stream_listed(id); i++)
    g_usleep(100 * 1000);
  close(fd);
  return 0;
}
