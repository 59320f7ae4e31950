/* kelo-error-private.h: how every module of the library sets its errors. */
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

#include "kelo-error.h"

/* Sets a new error of the library's domain when @error is not NULL and
 * returns FALSE; nothing is formatted when @error is NULL. */
gboolean kelo_set_error(GError **error, gint code, const char *format, ...) G_GNUC_PRINTF(3, 4);

/* The same, returning -1, for functions whose result is a descriptor. */
int kelo_set_error_int(GError **error, gint code, const char *format, ...) G_GNUC_PRINTF(3, 4);

/* Turns the error of a failed sd-bus call into an error of the library's
 * domain, keeping a code that the service sent through GLib's D-Bus layer. */
void kelo_error_from_bus(const sd_bus_error *bus_error, GError **error);
