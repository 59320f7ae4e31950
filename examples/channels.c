/* channels.c: what the device's video channels offer.
 *
 * Usage:
 *   kelo-sim run -- build/examples/channels
 *
 * Lists every plain channel with its source, the resolutions it offers and
 * its crop rectangle, then the device-wide channel counts.
 */
#include <stdio.h>

#include <kelostream.h>

int
main(void)
{
  GError *error = NULL;

  GList *channels = kelo_channel_get_all(&error);
  if (error) {
    fprintf(stderr, "channels: %s (code %d)\n", error->message, error->code);
    g_error_free(error);
    return 1;
  }

  for (GList *l = channels; l; l = l->next) {
    KeloChannel *channel = l->data;
    printf("channel %u\n", kelo_channel_get_id(channel));

    /* "info" is a map the service publishes for each channel. */
    KeloMap *info = kelo_channel_get_info(channel, NULL);
    if (info) {
      printf("  source %u\n", kelo_map_get_uint32(info, "source", 0));
      g_object_unref(info);
    }

    /* NULL: resolutions for any kind of stream. The caller frees the set. */
    KeloResolutionSet *set = kelo_channel_get_resolutions(channel, NULL, NULL);
    if (set) {
      printf("  resolutions");
      for (gsize i = 0; i < set->count; i++)
        printf(" %ux%u", set->resolutions[i].width, set->resolutions[i].height);
      printf("\n");
      g_free(set);
    }

    guint x, y, width, height;
    if (kelo_channel_get_crop(channel, &x, &y, &width, &height, NULL))
      printf("  crop %ux%u at %u,%u\n", width, height, x, y);
  }
  g_list_free_full(channels, g_object_unref);

  /* No channel: the counts of the whole device. */
  KeloMap *counts = kelo_channel_get_info(NULL, &error);
  if (!counts) {
    fprintf(stderr, "channels: %s (code %d)\n", error->message, error->code);
    g_error_free(error);
    return 1;
  }
  printf(
      "%u inputs, %u channels, %u views, %u warps\n", kelo_map_get_uint32(counts, "input.count", 0),
      kelo_map_get_uint32(counts, "channel.count", 0), kelo_map_get_uint32(counts, "view.count", 0),
      kelo_map_get_uint32(counts, "warp.count", 0));
  g_object_unref(counts);
  return 0;
}
