/* kelo-channel.cpp: the channel object and the ways of obtaining channels. */
#include "kelo-channel-private.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "kelo-bus.h"
#include "kelo-error-private.h"
#include "kelo-export.h"

KELO_EXPORT GType kelo_channel_get_type(void);

/**
 * KeloChannel:
 *
 * A handle on one video channel of the service: its number, its object
 * path and its source, and the state of the crop read. A channel object is
 * used from one thread at a time; each call uses the calling thread's bus
 * connection.
 */

/* Defined by G_DEFINE_FINAL_TYPE; declared here so that it leaves the
 * shared object. */
KELO_EXPORT GType kelo_channel_get_type(void);

G_DEFINE_FINAL_TYPE(KeloChannel, kelo_channel, G_TYPE_OBJECT)

static void
kelo_channel_dispose(GObject *object)
{
  G_OBJECT_CLASS(kelo_channel_parent_class)->dispose(object);
}

static void
kelo_channel_finalize(GObject *object)
{
  KeloChannel *self = KELO_CHANNEL(object);

  if (self->trel_socket >= 0) {
    close(self->trel_socket);
    self->trel_socket = -1;
  }
  if (self->trel_aux_fd >= 0) {
    close(self->trel_aux_fd);
    self->trel_aux_fd = -1;
  }
  if (self->trel_table_fd >= 0) {
    close(self->trel_table_fd);
    self->trel_table_fd = -1;
  }
  g_clear_pointer(&self->path, g_free);
  if (self->table) {
    if (munmap(const_cast<void *>(self->table), self->table_size) < 0)
      g_warning("TRELChannel munmap: %s", g_strerror(errno));
    self->table = nullptr;
    self->table_size = 0;
  }

  G_OBJECT_CLASS(kelo_channel_parent_class)->finalize(object);
}

static void
kelo_channel_class_init(KeloChannelClass *klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS(klass);

  object_class->dispose = kelo_channel_dispose;
  object_class->finalize = kelo_channel_finalize;
}

static void
kelo_channel_init(KeloChannel *self)
{
  self->id = KELO_CHANNEL_ID_UNKNOWN;
  self->path = nullptr;
  self->source = 0;
  self->trel_socket = -1;
  self->trel_aux_fd = -1;
  self->table = nullptr;
  self->table_size = 0;
  self->trel_table_fd = -1;
}

KeloChannel *
kelo_channel_new_from_path(const char *path, guint id, GError **error)
{
  KeloChannel *self = KELO_CHANNEL(g_object_new(KELO_TYPE_CHANNEL, nullptr));
  self->id = id;
  self->path = g_strdup(path);
  if (id != KELO_CHANNEL_ID_UNKNOWN)
    return self;

  KeloMap *info = kelo_bus_get_property(path, KELO_BUS_CHANNEL_INTERFACE, "info", error);
  if (!info) {
    g_object_unref(self);
    return nullptr;
  }
  self->id = kelo_map_get_uint32(info, "id", KELO_CHANNEL_ID_UNKNOWN);
  self->source = kelo_map_get_uint32(info, "source", self->source);
  g_object_unref(info);
  return self;
}

/**
 * kelo_channel_get:
 * @channel_nbr: the number of a plain channel
 * @error: return location for a #GError, or %NULL
 *
 * Makes a handle on the plain channel @channel_nbr. Nothing is asked of the
 * service, so this succeeds whether or not the channel exists; a missing
 * channel shows when it is queried. Only %KELO_CHANNEL_ID_UNKNOWN makes a
 * request (a read of that object's "info") and fails as that read fails.
 *
 * A channel object is used from one thread at a time.
 *
 * Returns: (transfer full) (nullable): a new channel; free it with
 * g_object_unref().
 *
 * Since: 1.944
 */
KELO_EXPORT KeloChannel *
kelo_channel_get(guint channel_nbr, GError **error)
{
  g_autofree gchar *path = g_strdup_printf(KELO_BUS_CHANNEL_PATH_PREFIX "%u", channel_nbr);
  return kelo_channel_new_from_path(path, channel_nbr, error);
}

/**
 * kelo_channel_get_id:
 * @self: a channel
 *
 * Reads the channel's device-wide id: the number by which the service
 * knows the channel among all its channels, and which a stream's
 * "channel" setting takes. For a plain channel it is the channel's number;
 * a view, warp or input channel has an id of its own besides the number
 * in its name: on a device with the plain channels 0 to 2, the view
 * channel "view0" (its info's "number" 0) may have the id 3. Nothing is
 * asked of the service: the id was read when the channel was looked up.
 *
 * Returns: the channel's device-wide id, as its info's "id" reports it;
 * %KELO_CHANNEL_ID_UNKNOWN when the service did not report one.
 *
 * Since: 1.944
 */
KELO_EXPORT guint
kelo_channel_get_id(KeloChannel *self)
{
  g_return_val_if_fail(KELO_IS_CHANNEL(self), KELO_CHANNEL_ID_UNKNOWN);
  return self->id;
}

/**
 * kelo_channel_get_ex:
 * @desc: a description with exactly one key: "channel" (a plain channel),
 *   "view", "warp", "input", or "virtual" (another name for "view"), holding
 *   the channel's number as an unsigned 32-bit value
 * @error: return location for a #GError, or %NULL
 *
 * Finds the channel that @desc names. A plain channel is made without a
 * request; any other kind is looked up by reading its "info", which gives
 * its number and source. "virtual" is stored under "view" in @desc itself,
 * so @desc holds both keys afterwards; the caller keeps @desc.
 *
 * Errors: %KELO_ERROR_INVALID_ARGUMENT "Description must contain exactly one
 * key" or "Invalid channel key"; the service's error when the channel's
 * "info" cannot be read.
 *
 * Returns: (transfer full) (nullable): a new channel, or %NULL with @error set.
 *
 * Since: 9.38
 */
KELO_EXPORT KeloChannel *
kelo_channel_get_ex(KeloMap *desc, GError **error)
{
  g_return_val_if_fail(KELO_IS_MAP(desc), nullptr);

  if (kelo_map_size(desc) != 1) {
    kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Description must contain exactly one key");
    return nullptr;
  }

  guint nbr = kelo_map_get_uint32(desc, "channel", KELO_CHANNEL_ID_UNKNOWN);
  if (nbr != KELO_CHANNEL_ID_UNKNOWN)
    return kelo_channel_get(nbr, error);

  nbr = kelo_map_get_uint32(desc, "virtual", KELO_CHANNEL_ID_UNKNOWN);
  if (nbr != KELO_CHANNEL_ID_UNKNOWN)
    kelo_map_set_uint32(desc, "view", nbr);

  for (const char *key : { "view", "warp", "input" }) {
    nbr = kelo_map_get_uint32(desc, key, KELO_CHANNEL_ID_UNKNOWN);
    if (nbr == KELO_CHANNEL_ID_UNKNOWN)
      continue;
    g_autofree gchar *path = g_strdup_printf(KELO_BUS_CHANNEL_PATH_PREFIX "%s%u", key, nbr);
    return kelo_channel_new_from_path(path, KELO_CHANNEL_ID_UNKNOWN, error);
  }

  kelo_set_error(error, KELO_ERROR_INVALID_ARGUMENT, "Invalid channel key");
  return nullptr;
}

/**
 * kelo_channel_get_all:
 * @error: return location for a #GError, or %NULL
 *
 * Lists the plain channels that the service publishes, sorted by number;
 * the same as kelo_channel_get_filtered() without a filter.
 *
 * Returns: (transfer full) (element-type KeloChannel) (nullable): the
 * channels; free with g_list_free_full() and g_object_unref(). %NULL is the
 * empty list as well as the failure; @error tells them apart.
 *
 * Since: 1.944
 */
KELO_EXPORT GList *
kelo_channel_get_all(GError **error)
{
  return kelo_channel_get_filtered(nullptr, error);
}

static gint
compare_ids(gconstpointer a, gconstpointer b)
{
  guint lhs = static_cast<const KeloChannel *>(a)->id;
  guint rhs = static_cast<const KeloChannel *>(b)->id;
  return (lhs > rhs) - (lhs < rhs);
}

/* Reads one "{oa{sa{sv}}}" entry's path, leaving the interfaces unread. */
static gboolean
read_entry_path(sd_bus_message *reply, const char **path, gboolean *end, GError **error)
{
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_DICT_ENTRY, "oa{sa{sv}}");
  if (r < 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Failed to enter entry: %s", g_strerror(-r));
  if (r == 0) {
    *end = TRUE;
    return TRUE;
  }
  r = sd_bus_message_read_basic(reply, SD_BUS_TYPE_OBJECT_PATH, path);
  if (r < 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Failed to read path: %s", g_strerror(-r));
  r = sd_bus_message_skip(reply, "a{sa{sv}}");
  if (r < 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Failed to skip array: %s", g_strerror(-r));
  r = sd_bus_message_exit_container(reply);
  if (r < 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Failed to exit entry: %s", g_strerror(-r));
  *end = FALSE;
  return TRUE;
}

gboolean
kelo_channel_read_objects(sd_bus_message *reply, const char *key,
                          const std::function<void(const char *path, guint id)> &found,
                          GError **error)
{
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}");
  if (r < 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Invalid DBUS array: %s", g_strerror(-r));

  const gsize prefix_len = strlen(KELO_BUS_CHANNEL_PATH_PREFIX);
  for (;;) {
    const char *path = nullptr;
    gboolean end = FALSE;
    if (!read_entry_path(reply, &path, &end, error))
      return FALSE;
    if (end)
      break;

    guint id = KELO_CHANNEL_ID_UNKNOWN;
    if (!key) {
      if (sscanf(path, KELO_BUS_CHANNEL_PATH_PREFIX "%u", &id) != 1)
        continue;
    } else if (strncmp(path, KELO_BUS_CHANNEL_PATH_PREFIX, prefix_len) != 0
               || strncmp(path + prefix_len, key, strlen(key)) != 0) {
      continue;
    }
    found(path, id);
  }

  r = sd_bus_message_exit_container(reply);
  if (r < 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Invalid DBUS array: %s", g_strerror(-r));
  return TRUE;
}

/**
 * kelo_channel_get_filtered:
 * @filter: (nullable): "key" (a string: the kind of channel, such as "view",
 *   that the object path must continue with) and "source" (an unsigned
 *   32-bit source number); other keys are ignored
 * @error: return location for a #GError, or %NULL
 *
 * Lists the channels that the service publishes, in one request for the
 * object list. Without a "key" only plain channels are listed and nothing
 * more is asked; with a "key" each matching channel's "info" is read (one
 * request each) and channels whose info cannot be read are left out. A
 * "source" other than 0 leaves out channels whose known source differs;
 * channels listed without a "key" have no known source and always pass. The
 * list is sorted by channel number; channels with equal numbers come in the
 * reverse of the service's order.
 *
 * Errors: %KELO_ERROR_UNAVAILABLE with the D-Bus error's text when the
 * object list cannot be fetched; %KELO_ERROR_DBUS when it cannot be read.
 *
 * Returns: (transfer full) (element-type KeloChannel) (nullable): the
 * channels; free with g_list_free_full() and g_object_unref(). %NULL is the
 * empty list as well as the failure; @error tells them apart.
 *
 * Since: 2.10
 */
KELO_EXPORT GList *
kelo_channel_get_filtered(KeloMap *filter, GError **error)
{
  sd_bus *bus = kelo_bus_get(error);
  if (!bus)
    return nullptr;

  const char *key = nullptr;
  guint source = 0;
  if (filter) {
    key = kelo_map_get_string(filter, "key", nullptr, nullptr);
    source = kelo_map_get_uint32(filter, "source", 0);
  }

  KeloBusError bus_error;
  sd_bus_message *raw_reply = nullptr;
  int r = sd_bus_call_method(bus, KELO_BUS_NAME, KELO_BUS_CHANNELS_PATH,
                             KELO_BUS_OBJECT_MANAGER_INTERFACE, "GetManagedObjects", &bus_error,
                             &raw_reply, nullptr);
  KeloBusMessagePtr reply(raw_reply);
  kelo_bus_drop_unclaimed(bus);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_UNAVAILABLE, "%s",
                   bus_error.message ? bus_error.message : g_strerror(-r));
    return nullptr;
  }

  GList *channels = nullptr;
  auto found = [&](const char *path, guint id) {
    KeloChannel *channel = kelo_channel_new_from_path(path, id, nullptr);
    if (!channel)
      return;
    if (source != 0 && channel->source != 0 && channel->source != source) {
      g_object_unref(channel);
      return;
    }
    channels = g_list_prepend(channels, channel);
  };
  if (!kelo_channel_read_objects(reply.get(), key, found, error)) {
    g_list_free_full(channels, g_object_unref);
    return nullptr;
  }

  /* g_list_sort() is a stable merge sort: equal ids keep the reverse reply
   * order that prepending gave them. */
  return g_list_sort(channels, compare_ids);
}
