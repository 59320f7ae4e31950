/* kelo-error.h: the error domain of libkelostream. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

/**
 * KELO_ERROR:
 *
 * The error domain of every failure the library reports, "kelo-error-quark".
 */
#define KELO_ERROR (kelo_error_quark())

/**
 * KeloError:
 * @KELO_ERROR_INVALID_ARGUMENT: an argument, a description or a piece of
 *   service data is unusable
 * @KELO_ERROR_NOT_SUPPORTED: the request is not possible with this library
 *   or device
 * @KELO_ERROR_CLOSED: the object or connection is gone or could not be
 *   reached (expected)
 * @KELO_ERROR_NO_RESOURCES: the service ran out of a resource (sent only by
 *   the service)
 * @KELO_ERROR_IO: a local transport, memory-mapping or message-format failure
 * @KELO_ERROR_DBUS: a D-Bus message could not be built, sent or read
 * @KELO_ERROR_LIMIT_REACHED: the service reached a configured limit (sent
 *   only by the service)
 * @KELO_ERROR_NO_DATA: a socket holds no message yet
 * @KELO_ERROR_UNAVAILABLE: the service's object list could not be fetched
 *   (expected)
 * @KELO_ERROR_FAILED: a local resource operation failed
 * @KELO_ERROR_NO_EVENT: no stream event is pending
 *
 * Codes of the %KELO_ERROR domain. Codes that the service sends and that
 * are not listed here reach the application unchanged.
 */
typedef enum
{
  KELO_ERROR_INVALID_ARGUMENT = 3,
  KELO_ERROR_NOT_SUPPORTED = 5,
  KELO_ERROR_CLOSED = 6,
  KELO_ERROR_NO_RESOURCES = 7,
  KELO_ERROR_IO = 8,
  KELO_ERROR_DBUS = 10,
  KELO_ERROR_LIMIT_REACHED = 11,
  KELO_ERROR_NO_DATA = 13,
  KELO_ERROR_UNAVAILABLE = 16,
  KELO_ERROR_FAILED = 17,
  KELO_ERROR_NO_EVENT = 20,
} KeloError;

GQuark kelo_error_quark(void);
gboolean kelo_error_is_expected(GError **error);
gboolean kelo_error_is_resource_limitation(GError **error);

G_END_DECLS
