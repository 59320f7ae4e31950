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

/* Whether the service still lists stream @id. */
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
  const char *format = argc > 2 ? argv[2] : "h264";
  long seconds = 5;
  char *end = NULL;
  if (argc > 3)
    seconds = strtol(argv[3], &end, 10);
  if (argc < 2 || argc > 4 || (strcmp(format, "h264") != 0 && strcmp(format, "y800") != 0)
      || (end && (*end || end == argv[3])) || seconds < 1 || seconds > 3600) {
    fprintf(stderr, "usage: %s FILE [h264|y800] [SECONDS, 1 to 3600]\n", argv[0]);
    return 2;
  }
  gboolean raw = strcmp(format, "y800") == 0;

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
  printf("recording stream %u into %s for %ld s\n", kelo_stream_get_id(stream), argv[1], seconds);

  sleep((unsigned)seconds);

  /* Letting go of the stream stops the copying after at most one more
   * frame. The thread writes to a copy of the descriptor, so ours may be
   * closed at once; but the interface has no call that waits for the
   * thread, and a program that ended now could cut its last frame short.
   * The thread closes its copy first and then lets go of the stream, so
   * the stream leaving the service's list says that the file is complete:
   * that takes about one frame time, and we wait for it at most 2 s. */
  guint id = kelo_stream_get_id(stream);
  g_object_unref(stream);
  close(fd);
  for (int i = 0; i < 100 && stream_listed(id); i++)
    g_usleep(20 * 1000);
  return 0;
}
