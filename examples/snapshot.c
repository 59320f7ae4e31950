/* snapshot.c: take one image from the video service and write it to a file.
 *
 * Usage:
 *   kelo-sim run -- build/examples/snapshot image.jpg        a JPEG image
 *   kelo-sim run -- build/examples/snapshot image.y800 y800  a raw grey image
 *
 * kelo_stream_snapshot() does the whole job: it makes a short-lived stream,
 * takes its first frame and hands it back already mapped into memory.
 */
#include <stdio.h>
#include <string.h>

#include <kelostream.h>

int
main(int argc, char **argv)
{
  const char *format = argc > 2 ? argv[2] : "jpeg";
  if (argc < 2 || argc > 3 || (strcmp(format, "jpeg") != 0 && strcmp(format, "y800") != 0)) {
    fprintf(stderr, "usage: %s FILE [jpeg|y800]\n", argv[0]);
    return 2;
  }

  /* The settings map describes the image we want. */
  KeloMap *settings = kelo_map_new();
  if (strcmp(format, "y800") == 0) {
    kelo_map_set_uint32(settings, "format", KELO_FORMAT_YUV);
    kelo_map_set_string(settings, "subformat", "Y800");
  } else
    kelo_map_set_uint32(settings, "format", KELO_FORMAT_JPEG);
  kelo_map_set_pair32u(settings, "resolution", (KeloPair32u){ { 640, 360 } });

  GError *error = NULL;
  KeloBuffer *buffer = kelo_stream_snapshot(settings, &error);
  if (!buffer) {
    fprintf(stderr, "snapshot: %s (code %d)\n", error->message, error->code);
    g_error_free(error);
    g_object_unref(settings);
    return 1;
  }

  /* The buffer is also a frame: its size says how many bytes are valid. */
  const void *data = kelo_buffer_get_data(buffer);
  guint32 size = kelo_frame_get_size(kelo_buffer_get_frame(buffer));

  FILE *file = fopen(argv[1], "wb");
  int ok = file && data && fwrite(data, 1, size, file) == size;
  if (file && fclose(file) != 0)
    ok = 0;
  if (ok) {
    /* After the call the settings describe the stream the service used,
     * in every format: its "resolution" is the size of the image. */
    KeloPair32u res = kelo_map_get_pair32u(settings, "resolution", (KeloPair32u){ { 0, 0 } });
    printf("%s: %u bytes, %ux%u\n", argv[1], size, res.val[0], res.val[1]);
  } else
    perror(argv[1]);

  /* Dropping the buffer unmaps it and closes its memory. */
  g_object_unref(buffer);
  g_object_unref(settings);
  return ok ? 0 : 1;
}
