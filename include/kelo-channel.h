/* kelo-channel.h: KeloChannel, one video channel of the device. */
#pragma once

#include <glib-object.h>

#include "kelo-enums.h"
#include "kelo-map.h"

G_BEGIN_DECLS

/**
 * KELO_CHANNEL_ID_UNKNOWN:
 *
 * A channel number that is not known yet.
 */
#define KELO_CHANNEL_ID_UNKNOWN 0xFFFFFFFFu

#define KELO_TYPE_CHANNEL (kelo_channel_get_type())
G_DECLARE_FINAL_TYPE(KeloChannel, kelo_channel, KELO, CHANNEL, GObject)

/**
 * KeloResolution:
 * @width: width in pixels
 * @height: height in pixels
 *
 * One resolution of a #KeloResolutionSet.
 */
typedef struct
{
  guint width;
  guint height;
} KeloResolution;

/**
 * KeloResolutionSet: (skip)
 * @count: the number of entries of @resolutions
 * @resolutions: the resolutions
 *
 * The result of kelo_channel_get_resolutions(): one allocation, freed with
 * g_free().
 */
typedef struct
{
  gsize count;
  KeloResolution resolutions[];
} KeloResolutionSet;

KeloChannel *kelo_channel_get(guint channel_nbr, GError **error);
guint kelo_channel_get_id(KeloChannel *self);
KeloChannel *kelo_channel_get_ex(KeloMap *desc, GError **error);
GList *kelo_channel_get_all(GError **error);
GList *kelo_channel_get_filtered(KeloMap *filter, GError **error);

KeloResolutionSet *kelo_channel_get_resolutions(KeloChannel *self, KeloMap *filter, GError **error);
KeloMap *kelo_channel_get_info(KeloChannel *self, GError **error);
KeloMap *kelo_channel_get_settings(KeloChannel *self, GError **error);
gboolean kelo_channel_set_settings(KeloChannel *self, KeloMap *settings, GError **error);
KeloMap *kelo_channel_get_stream_profile(KeloChannel *self, const gchar *profile, KeloFormat format,
                                         GError **error);
gboolean kelo_channel_set_framerate(KeloChannel *self, gdouble framerate, GError **error);
gboolean kelo_channel_get_crop(KeloChannel *self, guint *x, guint *y, guint *width, guint *height,
                               GError **error);

G_END_DECLS
