/* kelo-channel-private.h: the channel object's fields and the TREL client,
 * shared by the channel's modules (object and lookup, queries, TREL fast
 * path). */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <glib-object.h>
#include <systemd/sd-bus.h>

#include "kelo-channel.h"
#include "kelo-trel.h"

struct _KeloChannel
{
  GObject parent_instance;
  guint id;
  gchar *path;
  guint source;
  /* TREL state, set by the first crop read and released at finalisation. */
  int trel_socket;
  int trel_aux_fd;
  const void *table;
  gsize table_size;
  /* The table's descriptor while the table may shrink under its mapping
   * (it is not sealed against shrinking): its size is checked before each
   * read. -1 for a sealed table, which is read without a system call. */
  int trel_table_fd;
};

/* Constructs a channel for @path; with an unknown @id the channel's "info"
 * is read to learn its number and source. */
KeloChannel *kelo_channel_new_from_path(const char *path, guint id, GError **error);

/* Reads the object list of a "GetManagedObjects" reply and calls @found, in
 * the reply's order, for each path that names a channel: without @key a
 * plain channel path, with the number it gives; with @key a path that
 * continues with @key, with an unknown number. FALSE with KELO_ERROR_DBUS
 * when the list cannot be read; @found may have been called before. */
gboolean kelo_channel_read_objects(sd_bus_message *reply, const char *key,
                                   const std::function<void(const char *path, guint id)> &found,
                                   GError **error);

/* Reads the "a(uu)" reply of "GetResolutions" into a new set (free with
 * g_free()); NULL with KELO_ERROR_DBUS when the array cannot be read. */
KeloResolutionSet *kelo_channel_read_resolutions(sd_bus_message *reply, GError **error);

/* Reads the "a{sv}" reply of "GetStreamProfile" into a new map; NULL with
 * KELO_ERROR_DBUS "Failed reading map: %s". */
KeloMap *kelo_channel_read_stream_profile(sd_bus_message *reply, GError **error);

/* How long the service may take to send the hello. */
#define KELO_TREL_HELLO_TIMEOUT_MS 5000

/* Connects to the TREL channel service and receives its hello into @hello
 * (KELO_TREL_HELLO_SIZE bytes), with the two received descriptors written
 * into its descriptor slots. Returns the connection, or -1 with
 * KELO_ERROR_CLOSED set; on failure every received descriptor is already
 * closed. */
int kelo_trel_channel_connect(guint8 *hello, GError **error);

/* Connects and maps the channel table once per channel object. */
gboolean kelo_trel_channel_open(KeloChannel *self, GError **error);

/* The record of @self's channel in the mapped table, or NULL with an error. */
const KeloTrelRecord *kelo_trel_channel_record(KeloChannel *self, GError **error);
