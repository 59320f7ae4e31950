/* kelo-bus-call.cpp: method calls to the video service. */
#include <cstring>

#include "kelo-bus.h"
#include "kelo-error-private.h"

/* Past this many unwritten messages a frame-rate style request first waits
 * for the queue to drain, which bounds it while the service is not reading. */
#define KELO_BUS_MAX_QUEUED_WRITES 16

KeloBusMessagePtr
kelo_bus_new_method(sd_bus *bus, const char *path, const char *interface, const char *member,
                    GError **error)
{
  sd_bus_message *m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, KELO_BUS_NAME, path, interface, member);
  if (r < 0) {
    kelo_set_error(error, KELO_ERROR_DBUS, "Failed creating method: %s", g_strerror(-r));
    return nullptr;
  }
  return KeloBusMessagePtr(m);
}

void
kelo_bus_drop_unclaimed(sd_bus *bus)
{
  /* A reply that comes after its call gave up is read by the next call on
   * the connection and queued there, with the descriptors it carries, for a
   * handler that does not exist. Processing the queue frees such messages;
   * nothing else can be queued, as the library registers no handlers. A
   * time-out of zero is how the connection says messages wait, and asking
   * costs no system call, so the common empty queue costs nothing. */
  uint64_t when = UINT64_MAX;
  while (sd_bus_get_timeout(bus, &when) >= 0 && when == 0)
    if (sd_bus_process(bus, nullptr) <= 0)
      break;
}

KeloBusMessagePtr
kelo_bus_call(sd_bus *bus, sd_bus_message *m, GError **error)
{
  KeloBusError bus_error;
  sd_bus_message *reply = nullptr;
  int r = sd_bus_call(bus, m, KELO_BUS_TIMEOUT_USEC, &bus_error, &reply);
  kelo_bus_drop_unclaimed(bus);
  if (r < 0) {
    sd_bus_message_unref(reply);
    kelo_error_from_bus(&bus_error, error);
    return nullptr;
  }
  return KeloBusMessagePtr(reply);
}

gboolean
kelo_bus_call_async(sd_bus *bus, sd_bus_message *m, const char *fail_format, GError **error)
{
  uint64_t queued = 0;
  /* The count stays 0 when it could not be read. */
  sd_bus_get_n_queued_write(bus, &queued);
  if (queued > KELO_BUS_MAX_QUEUED_WRITES)
    sd_bus_flush(bus);

  /* No slot and no callback: the message goes out with no reply handler. */
  int r = sd_bus_call_async(bus, nullptr, m, nullptr, nullptr, KELO_BUS_TIMEOUT_USEC);
  if (r < 0) {
    if (error)
      g_set_error(error, KELO_ERROR, KELO_ERROR_DBUS, fail_format, g_strerror(-r));
    return FALSE;
  }
  return TRUE;
}
