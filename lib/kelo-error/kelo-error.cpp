/* kelo-error.cpp: the library's error domain, its classification and the
 * conversion of D-Bus errors. */
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "kelo-error-private.h"
#include "kelo-export.h"
#include "kelo-vesk.h"

/**
 * kelo_error_quark:
 *
 * The error domain of every #GError the library reports, the quark of
 * "kelo-error-quark". Safe to call from any thread; every call returns the
 * same quark.
 *
 * Returns: the domain quark
 *
 * Since: 1.875
 */
KELO_EXPORT GQuark
kelo_error_quark(void)
{
  /* The domain is the wire contract's, which the service's errors carry. */
  return kelo_vesk_error_quark();
}

static gboolean
error_has_code(GError **error, gint first, gint second)
{
  if (!error || !*error || (*error)->domain != kelo_error_quark())
    return FALSE;
  return (*error)->code == first || (*error)->code == second;
}

/**
 * kelo_error_is_expected: (skip)
 * @error: (nullable): the address of the caller's error variable (not the
 *   error itself); borrowed
 *
 * Tells whether the error in *@error is one that callers meet in normal
 * operation: %KELO_ERROR_CLOSED or %KELO_ERROR_UNAVAILABLE of the
 * %KELO_ERROR domain. Errors of other domains are never expected.
 *
 * Bindings, which raise errors as exceptions, compare the
 * exception's domain and code instead.
 *
 * Returns: %TRUE for an expected error, %FALSE when @error or *@error is
 *   %NULL or the error is another one
 *
 * Since: 1.875
 */
KELO_EXPORT gboolean
kelo_error_is_expected(GError **error)
{
  return error_has_code(error, KELO_ERROR_CLOSED, KELO_ERROR_UNAVAILABLE);
}

/**
 * kelo_error_is_resource_limitation: (skip)
 * @error: (nullable): the address of the caller's error variable (not the
 *   error itself); borrowed
 *
 * Tells whether the error in *@error is a resource limitation of the video
 * service: %KELO_ERROR_LIMIT_REACHED or %KELO_ERROR_NO_RESOURCES of the
 * %KELO_ERROR domain. The library never raises these itself.
 *
 * Bindings, which raise errors as exceptions, compare the
 * exception's domain and code instead.
 *
 * Returns: %TRUE for a resource limitation, %FALSE when @error or *@error is
 *   %NULL or the error is another one
 *
 * Since: 9.72
 */
KELO_EXPORT gboolean
kelo_error_is_resource_limitation(GError **error)
{
  return error_has_code(error, KELO_ERROR_LIMIT_REACHED, KELO_ERROR_NO_RESOURCES);
}

static void
set_error_valist(GError **error, gint code, const char *format, va_list args)
{
  g_propagate_error(error, g_error_new_valist(kelo_error_quark(), code, format, args));
}

gboolean
kelo_set_error(GError **error, gint code, const char *format, ...)
{
  if (!error)
    return FALSE;
  va_list args;
  va_start(args, format);
  set_error_valist(error, code, format, args);
  va_end(args);
  return FALSE;
}

int
kelo_set_error_int(GError **error, gint code, const char *format, ...)
{
  if (!error)
    return -1;
  va_list args;
  va_start(args, format);
  set_error_valist(error, code, format, args);
  va_end(args);
  return -1;
}

/* Reads the code of a last name component ".Code<N>" as sscanf's ".Code%d"
 * would (white space and a sign before the digits, anything after them
 * ignored), but refuses a number that a gint cannot hold: converted, it
 * would wrap into some other code, even an expected one. */
static gboolean
scan_code(const char *component, int *code)
{
  static const char code_prefix[] = ".Code";
  if (!g_str_has_prefix(component, code_prefix))
    return FALSE;
  const char *digits = component + strlen(code_prefix);
  char *end = nullptr;
  errno = 0;
  long value = strtol(digits, &end, 10);
  if (end == digits || errno == ERANGE || value < G_MININT || value > G_MAXINT)
    return FALSE;
  *code = static_cast<int>(value);
  return TRUE;
}

void
kelo_error_from_bus(const sd_bus_error *bus_error, GError **error)
{
  if (!error)
    return;

  const char *name = bus_error && bus_error->name ? bus_error->name : "";
  const char *message = bus_error && bus_error->message ? bus_error->message : "";

  /* GLib's D-Bus layer sends a GError of a domain that has no D-Bus name as
   * "org.gtk.GDBus.UnmappedGError.Quark._<domain>.Code<N>"; the service's
   * codes are ours whatever domain it spells. */
  static const char gdbus_prefix[] = "org.gtk.GDBus";
  if (strlen(name) > 12 && g_str_has_prefix(name, gdbus_prefix)) {
    const char *last = strrchr(name, '.');
    int code = 0;
    if (last && scan_code(last, &code))
      g_propagate_error(error, g_error_new_literal(kelo_error_quark(), code, message));
    else
      kelo_set_error(error, KELO_ERROR_DBUS, "Failed parsing: %s", message);
    return;
  }

  g_propagate_error(error, g_error_new_literal(kelo_error_quark(), KELO_ERROR_DBUS, message));
}
