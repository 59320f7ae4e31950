/* kelo-bus.h: the service control client on the system bus. */
#pragma once

#include <memory>

#include <glib.h>
#include <systemd/sd-bus.h>

#include "kelo-dbus.h"
#include "kelo-map.h"

/* Time-out of every method call the library makes itself. */
#define KELO_BUS_TIMEOUT_USEC UINT64_C(30000000)

struct KeloBusMessageUnref
{
  void operator()(sd_bus_message *m) const noexcept { sd_bus_message_unref(m); }
};
using KeloBusMessagePtr = std::unique_ptr<sd_bus_message, KeloBusMessageUnref>;

/* An sd_bus_error that frees itself. */
struct KeloBusError : sd_bus_error
{
  KeloBusError() noexcept : sd_bus_error SD_BUS_ERROR_NULL {}
  ~KeloBusError() { sd_bus_error_free(this); }
  KeloBusError(const KeloBusError &) = delete;
  KeloBusError &operator=(const KeloBusError &) = delete;
};

/* The calling thread's system-bus connection, opened on the thread's first
 * call and flushed and closed when the thread ends; NULL with
 * KELO_ERROR_DBUS "Failed to open the system-bus" when it could not be
 * opened. Borrowed:
 * never unreference it or hand it to another thread. */
sd_bus *kelo_bus_get(GError **error);

/* A method call to the service at @path; KELO_ERROR_DBUS
 * "Failed creating method: %s" on failure. */
KeloBusMessagePtr kelo_bus_new_method(sd_bus *bus, const char *path, const char *interface,
                                      const char *member, GError **error);

/* Sends @m and waits up to 30 s for the reply; a failure is converted with
 * kelo_error_from_bus(). */
KeloBusMessagePtr kelo_bus_call(sd_bus *bus, sd_bus_message *m, GError **error);

/* Frees the messages that the connection read for no pending call (late
 * replies, with their descriptors); every call that waits runs it after. */
void kelo_bus_drop_unclaimed(sd_bus *bus);

/* Queues @m without a reply handler, flushing the connection first when more
 * than 16 messages wait; @fail_format ("...: %s") reports a failed queueing. */
gboolean kelo_bus_call_async(sd_bus *bus, sd_bus_message *m, const char *fail_format,
                             GError **error);

KeloMap *kelo_bus_get_property(const char *object_path, const char *interface, const char *property,
                               GError **error);
/* Reads the reply of a property "Get": a variant holding "a{sv}", into a new
 * map; NULL with KELO_ERROR_DBUS when the reply holds anything else. */
KeloMap *kelo_bus_read_property(sd_bus_message *reply, GError **error);
gboolean kelo_bus_set_property(KeloMap *value, const char *object_path, const char *interface,
                               const char *property, GError **error);

/* Marshal a map as one "a{sv}" at the message's current position; -EINVAL
 * when the marshalling throws a standard exception. */
int kelo_bus_append_map(sd_bus_message *m, KeloMap *map);
int kelo_bus_read_map(sd_bus_message *m, KeloMap **out);
