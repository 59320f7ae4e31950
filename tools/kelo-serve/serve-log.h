/* serve-log.h: what an operator reads of kelo-serve: one line per event on
 * standard error (the journal, under systemd), prefixed "kelo-serve: ". */
#pragma once

#include <glib.h>

/* One line, written whole even when several threads log at once. */
void serve_log(const char *format, ...) G_GNUC_PRINTF(1, 2);
