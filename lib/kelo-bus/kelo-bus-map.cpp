/* kelo-bus-map.cpp: a KeloMap as one D-Bus "a{sv}" value. */
#include <cerrno>
#include <exception>

#include "kelo-bus.h"
#include "kelo-map-private.h"
#include "qo-bus.h"

int
kelo_bus_append_map(sd_bus_message *m, KeloMap *map)
{
  /* A marshalling failure of the standard kind must not leave the library as
   * an exception; anything else is a bug and passes. */
  try {
    return qo::sd_bus_message_append(m, kelo_map_qo(map));
  } catch (const std::exception &) {
    return -EINVAL;
  }
}

int
kelo_bus_read_map(sd_bus_message *m, KeloMap **out)
{
  try {
    qo::map contents;
    int r = qo::sd_bus_message_read(m, contents);
    if (r < 0)
      return r;
    /* The entries move into the new object; nothing is copied. */
    *out = kelo_map_new_from_qo(std::move(contents));
    return 0;
  } catch (const std::exception &) {
    return -EINVAL;
  }
}
