/* kelo-channel-query.cpp: what a channel offers and how it is configured. */
#include "kelo-channel-private.h"

#include <cstring>
#include <memory>

#include <unistd.h>

#include "kelo-bus.h"
#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-lib.h"

namespace {

struct GFreeDeleter
{
  void operator()(void *p) const noexcept { g_free(p); }
};
using ResolutionSetPtr = std::unique_ptr<KeloResolutionSet, GFreeDeleter>;

ResolutionSetPtr
new_resolution_set(gsize count)
{
  return ResolutionSetPtr(static_cast<KeloResolutionSet *>(
      g_malloc0(sizeof(KeloResolutionSet) + count * sizeof(KeloResolution))));
}

} // namespace

static_assert(sizeof(KeloResolution) == 8);
static_assert(sizeof(KeloResolutionSet) == 8);

/**
 * kelo_channel_get_resolutions: (skip)
 * @self: a channel
 * @filter: (nullable): stream options that the resolutions must suit; the
 *   service reads the keys
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service which resolutions the channel can deliver for @filter.
 * The process identity is stored under "identity" in @filter itself; the
 * caller keeps @filter.
 *
 * Not available to bindings: the result is one allocation with a
 * flexible array.
 *
 * Errors: %KELO_ERROR_DBUS when the request cannot be built or the reply
 * cannot be read; the service's error.
 *
 * Returns: (transfer full) (nullable): the resolutions in the service's
 * order, an empty set (count 0) when there are none; free with g_free().
 *
 * Since: 1.944
 */
KELO_EXPORT KeloResolutionSet *
kelo_channel_get_resolutions(KeloChannel *self, KeloMap *filter, GError **error)
{
  g_return_val_if_fail(KELO_IS_CHANNEL(self), nullptr);

  sd_bus *bus = kelo_bus_get(error);
  if (!bus)
    return nullptr;

  g_autoptr(KeloMap) own_filter = filter ? nullptr : kelo_map_new();
  KeloMap *request = filter ? filter : own_filter;
  kelo_lib_add_identity(request);

  KeloBusMessagePtr m
      = kelo_bus_new_method(bus, self->path, KELO_BUS_CHANNEL_INTERFACE, "GetResolutions", error);
  if (!m)
    return nullptr;
  int r = kelo_bus_append_map(m.get(), request);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed appending map: %s", g_strerror(-r));
    return nullptr;
  }
  KeloBusMessagePtr reply = kelo_bus_call(bus, m.get(), error);
  if (!reply)
    return nullptr;
  return kelo_channel_read_resolutions(reply.get(), error);
}

KeloResolutionSet *
kelo_channel_read_resolutions(sd_bus_message *reply, GError **error)
{
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(uu)");
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed entering array: %s", g_strerror(-r));
    return nullptr;
  }

  gsize count = 0;
  while ((r = sd_bus_message_at_end(reply, 0)) == 0) {
    r = sd_bus_message_skip(reply, "(uu)");
    if (r < 0)
      break;
    count++;
  }
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed skipping pair: %s", g_strerror(-r));
    return nullptr;
  }
  r = sd_bus_message_rewind(reply, 0);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed rewinding array: %s", g_strerror(-r));
    return nullptr;
  }

  if (count == 0)
    return new_resolution_set(0).release();

  ResolutionSetPtr set = new_resolution_set(count);
  while (set->count < count) {
    KeloResolution *slot = &set->resolutions[set->count];
    guint32 width = 0, height = 0;
    if (sd_bus_message_read(reply, "(uu)", &width, &height) <= 0)
      break;
    slot->width = width;
    slot->height = height;
    set->count++;
  }

  r = sd_bus_message_exit_container(reply);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed exiting array: %s", g_strerror(-r));
    return nullptr;
  }
  return set.release();
}

/* The device-wide counts come with the TREL service's hello; nothing of the
 * table is mapped for them. */
static KeloMap *
get_device_counts(GError **error)
{
  guint8 hello[KELO_TREL_HELLO_SIZE];
  int socket = kelo_trel_channel_connect(hello, error);
  if (socket < 0)
    return nullptr;

  int fds[2];
  memcpy(&fds[0], hello + KELO_TREL_HELLO_AUX_FD, sizeof(int));
  memcpy(&fds[1], hello + KELO_TREL_HELLO_TABLE_FD, sizeof(int));
  close(socket);
  close(fds[0]);
  close(fds[1]);

  KeloMap *counts = kelo_map_new();
  kelo_map_set_uint32(counts, "input.count", hello[KELO_TREL_HELLO_INPUTS]);
  kelo_map_set_uint32(counts, "channel.count", hello[KELO_TREL_HELLO_CHANNELS]);
  kelo_map_set_uint32(counts, "view.count", hello[KELO_TREL_HELLO_VIEWS]);
  kelo_map_set_uint32(counts, "warp.count", hello[KELO_TREL_HELLO_WARPS]);
  return counts;
}

/**
 * kelo_channel_get_info:
 * @self: (nullable): a channel, or %NULL for the device-wide counts
 * @error: return location for a #GError, or %NULL
 *
 * With a channel, reads the channel's "info" map from the service. With
 * %NULL, asks the TREL channel service for the device's channel counts:
 * "input.count", "channel.count", "view.count" and "warp.count" (unsigned
 * 32-bit, each at most 255).
 *
 * Errors: with a channel, %KELO_ERROR_DBUS or the service's error; with
 * %NULL, %KELO_ERROR_CLOSED when the TREL channel service cannot be reached
 * or sends a malformed hello.
 *
 * Returns: (transfer full) (nullable): a new map, the channel's info or,
 * for %NULL, the device-wide counts; %NULL on failure. Free it with
 * g_object_unref().
 *
 * Since: 1.944
 */
KELO_EXPORT KeloMap *
kelo_channel_get_info(KeloChannel *self, GError **error)
{
  if (!self)
    return get_device_counts(error);
  g_return_val_if_fail(KELO_IS_CHANNEL(self), nullptr);
  return kelo_bus_get_property(self->path, KELO_BUS_CHANNEL_INTERFACE, "info", error);
}

/**
 * kelo_channel_get_settings:
 * @self: a channel
 * @error: return location for a #GError, or %NULL
 *
 * Reads the channel's "settings" map from the service.
 *
 * Errors: %KELO_ERROR_DBUS (also when the property is not a dictionary) or
 * the service's error.
 *
 * Returns: (transfer full) (nullable): a new map of the channel's settings
 * (see the [settings keys](settings-keys.html)), or %NULL on failure; free it
 * with g_object_unref().
 *
 * Since: 1.944
 */
KELO_EXPORT KeloMap *
kelo_channel_get_settings(KeloChannel *self, GError **error)
{
  g_return_val_if_fail(KELO_IS_CHANNEL(self), nullptr);
  return kelo_bus_get_property(self->path, KELO_BUS_CHANNEL_INTERFACE, "settings", error);
}

/**
 * kelo_channel_set_settings:
 * @self: a channel
 * @settings: the settings to write; the caller keeps it
 * @error: return location for a #GError, or %NULL
 *
 * Writes @settings as the channel's "settings" map.
 *
 * Errors: %KELO_ERROR_DBUS or the service's error.
 *
 * Returns: %TRUE when the service accepted the settings.
 *
 * Since: 1.944
 */
KELO_EXPORT gboolean
kelo_channel_set_settings(KeloChannel *self, KeloMap *settings, GError **error)
{
  g_return_val_if_fail(KELO_IS_CHANNEL(self), FALSE);
  g_return_val_if_fail(KELO_IS_MAP(settings), FALSE);
  return kelo_bus_set_property(settings, self->path, KELO_BUS_CHANNEL_INTERFACE, "settings", error);
}

/**
 * kelo_channel_get_stream_profile:
 * @self: a channel
 * @profile: the profile's name
 * @format: the stream format the profile is asked for
 * @error: return location for a #GError, or %NULL
 *
 * Reads the settings of the stream profile @profile for @format.
 *
 * Errors: %KELO_ERROR_DBUS or the service's error.
 *
 * Returns: (transfer full) (nullable): a new map of the profile's stream
 * settings, to pass to kelo_stream_new(), or %NULL on failure; free it with
 * g_object_unref().
 *
 * Since: 1.944
 */
KELO_EXPORT KeloMap *
kelo_channel_get_stream_profile(KeloChannel *self, const gchar *profile, KeloFormat format,
                                GError **error)
{
  g_return_val_if_fail(KELO_IS_CHANNEL(self), nullptr);
  g_return_val_if_fail(profile != nullptr, nullptr);

  sd_bus *bus = kelo_bus_get(error);
  if (!bus)
    return nullptr;

  KeloBusMessagePtr m
      = kelo_bus_new_method(bus, self->path, KELO_BUS_CHANNEL_INTERFACE, "GetStreamProfile", error);
  if (!m)
    return nullptr;
  int r = sd_bus_message_append_basic(m.get(), SD_BUS_TYPE_STRING, profile);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed appending profile: %s", g_strerror(-r));
    return nullptr;
  }
  guint32 format_value = static_cast<guint32>(format);
  r = sd_bus_message_append_basic(m.get(), SD_BUS_TYPE_UINT32, &format_value);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed appending format: %s", g_strerror(-r));
    return nullptr;
  }
  KeloBusMessagePtr reply = kelo_bus_call(bus, m.get(), error);
  if (!reply)
    return nullptr;
  return kelo_channel_read_stream_profile(reply.get(), error);
}

KeloMap *
kelo_channel_read_stream_profile(sd_bus_message *reply, GError **error)
{
  KeloMap *map = nullptr;
  int r = kelo_bus_read_map(reply, &map);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed reading map: %s", g_strerror(-r));
    return nullptr;
  }
  return map;
}

/**
 * kelo_channel_set_framerate:
 * @self: a channel
 * @framerate: frames per second
 * @error: return location for a #GError, or %NULL
 *
 * Asks the service to run the channel at @framerate without waiting for an
 * answer: %TRUE means the request is queued on the calling thread's bus
 * connection, not that the service accepted it; a rejection is never seen.
 * Only when more than 16 requests already wait on the connection does this
 * block, until they are written.
 *
 * Errors: %KELO_ERROR_DBUS when the request cannot be built or queued.
 *
 * Returns: %TRUE when the request is queued.
 *
 * Since: 5.4
 */
KELO_EXPORT gboolean
kelo_channel_set_framerate(KeloChannel *self, gdouble framerate, GError **error)
{
  g_return_val_if_fail(KELO_IS_CHANNEL(self), FALSE);

  sd_bus *bus = kelo_bus_get(error);
  if (!bus)
    return FALSE;

  KeloBusMessagePtr m
      = kelo_bus_new_method(bus, self->path, KELO_BUS_CHANNEL_INTERFACE, "SetFramerate", error);
  if (!m)
    return FALSE;
  int r = sd_bus_message_append_basic(m.get(), SD_BUS_TYPE_DOUBLE, &framerate);
  if (r < 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Failed appending framerate: %s", g_strerror(-r));
  return kelo_bus_call_async(bus, m.get(), "Failed updating framerate: %s", error);
}
