/* qo-bus.h: marshalling of a qo::map as one D-Bus "a{sv}" value. */
#pragma once

#include <systemd/sd-bus.h>

#include "qo-map.h"

namespace qo {

/* Appends @map as one "a{sv}" at the current position of @m. Returns >= 0 on
 * success or a negative errno. */
int sd_bus_message_append(sd_bus_message *m, const qo::map &map);

/* Reads one "a{sv}" at the current position of @m into @map. Entries whose
 * variant holds a type with no alternative are skipped. Returns >= 0 on
 * success or a negative errno for a malformed message. */
int sd_bus_message_read(sd_bus_message *m, qo::map &map);

} // namespace qo
