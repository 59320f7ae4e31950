/* kelo-lib.h: the process identity that stream and channel requests carry. */
#pragma once

#include "kelo-map.h"

/* The file name of the running executable, "Unknown" when it could not be
 * read; fixed at load time. */
const char *kelo_lib_identity(void);

/* Stores the identity under "identity" in @map itself. */
void kelo_lib_add_identity(KeloMap *map);
