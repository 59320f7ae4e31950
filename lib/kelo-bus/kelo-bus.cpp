/* kelo-bus.cpp: the calling thread's connection to the system bus. */
#include "kelo-bus.h"

#include "kelo-error-private.h"

namespace {

/* One connection per thread, opened on the thread's first request and never
 * shared. The holder's destructor runs at thread exit (for the main thread at
 * process exit) and writes what is still queued, such as frame-rate requests
 * that nobody waited for, before closing. */
struct BusSlot
{
  sd_bus *bus = nullptr;
  bool tried = false;

  ~BusSlot()
  {
    if (bus)
      sd_bus_flush_close_unref(bus);
  }
};

thread_local BusSlot bus_slot;

} // namespace

sd_bus *
kelo_bus_get(GError **error)
{
  BusSlot &slot = bus_slot;
  if (!slot.tried) {
    /* One attempt per thread: a failed open stays failed for the thread. */
    slot.tried = true;
    sd_bus_open_system(&slot.bus);
  }
  if (slot.bus)
    return slot.bus;
  kelo_set_error(error, KELO_ERROR_DBUS, "Failed to open the system-bus");
  return nullptr;
}
