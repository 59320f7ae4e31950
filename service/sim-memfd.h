/* sim-memfd.h: the memory files kelo-sim shares with its clients. */
#pragma once

#include <cstddef>

#include <glib.h>

#include "kelo-fd.h"

/* A new memory file of @size bytes, sealed against shrinking and growing
 * (and against further seals) before any client sees it: a client that
 * maps it can never have the pages taken from under its mapping, and none
 * can truncate it under another client or under the service. An invalid
 * KeloFd with @error set when the file cannot be made or sealed. */
KeloFd sim_memfd_new(const char *name, std::size_t size, GError **error);
