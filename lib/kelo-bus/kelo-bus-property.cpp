/* kelo-bus-property.cpp: settings maps read and written as D-Bus properties
 * of the video service's objects. */
#include <cerrno>
#include <cstring>

#include "kelo-bus.h"
#include "kelo-error-private.h"

/* sd-bus answers 0 when there was nothing to enter or exit; that is a
 * failure here, reported as a missing value. */
static int
container_result(int r)
{
  // Only 0 is rewritten: a 1 for an entered or exited container and a negative errno both pass
  // through, so callers need test only r < 0.
  return r == 0 ? -ENXIO : r;
}

/* A Get or Set request for @property of @interface at @object_path on the
 * thread's connection; NULL with the error set. */
static KeloBusMessagePtr
new_property_call(sd_bus **bus, const char *member, const char *object_path, const char *interface,
                  const char *property, GError **error)
{
  *bus = kelo_bus_get(error);
  // The connection goes back through the out parameter because the caller must send the message on
  // the same one it was created for.
  if (!*bus)
    return nullptr;
  KeloBusMessagePtr m
      = kelo_bus_new_method(*bus, object_path, KELO_BUS_PROPERTIES_INTERFACE, member, error);
  if (!m)
    return nullptr;
  // Get and Set both begin with these two strings; for Set the caller appends the variant after
  // them, so this has to come first.
  int r = sd_bus_message_append(m.get(), "ss", interface, property);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed appending property: %s", g_strerror(-r));
    return nullptr;
  }
  return m;
}

KeloMap *
kelo_bus_get_property(const char *object_path, const char *interface, const char *property,
                      GError **error)
{
  sd_bus *bus = nullptr;
  KeloBusMessagePtr m = new_property_call(&bus, "Get", object_path, interface, property, error);
  if (!m)
    return nullptr;
  KeloBusMessagePtr reply = kelo_bus_call(bus, m.get(), error);
  if (!reply)
    return nullptr;
  return kelo_bus_read_property(reply.get(), error);
}

KeloMap *
kelo_bus_read_property(sd_bus_message *reply, GError **error)
{
  int r = container_result(sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "a{sv}"));
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed entering variant: %s", g_strerror(-r));
    return nullptr;
  }

  KeloMap *raw = nullptr;
  // This returns 0 on success, so it must not go through container_result(), which would turn
  // every map read into -ENXIO.
  r = kelo_bus_read_map(reply, &raw);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed reading map: %s", g_strerror(-r));
    return nullptr;
  }
  // From here the map is owned by this scope, so a failed exit below frees it; the steal at the
  // end hands it to the caller instead.
  g_autoptr(KeloMap) map = raw;

  r = container_result(sd_bus_message_exit_container(reply));
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed exiting variant: %s", g_strerror(-r));
    return nullptr;
  }
  return static_cast<KeloMap *>(g_steal_pointer(&map));
}

// Builds the whole message before anything is sent, so a failure while marshalling leaves the
// property untouched. It then waits for the service's answer, unlike kelo_bus_call_async().
gboolean
kelo_bus_set_property(KeloMap *value, const char *object_path, const char *interface,
                      const char *property, GError **error)
{
  sd_bus *bus = nullptr;
  KeloBusMessagePtr m = new_property_call(&bus, "Set", object_path, interface, property, error);
  if (!m)
    return FALSE;

  int r = sd_bus_message_open_container(m.get(), SD_BUS_TYPE_VARIANT, "a{sv}");
  if (r < 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Failed opening variant: %s", g_strerror(-r));
  r = kelo_bus_append_map(m.get(), value);
  if (r < 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Failed appending map: %s", g_strerror(-r));
  r = sd_bus_message_close_container(m.get());
  if (r < 0)
    return kelo_set_error(error, KELO_ERROR_DBUS, "Failed closing variant: %s", g_strerror(-r));

  KeloBusMessagePtr reply = kelo_bus_call(bus, m.get(), error);
  // The content of the reply is not read: its arrival alone means success, and an error answer has
  // already become NULL with the error set.
  return reply != nullptr;
}
