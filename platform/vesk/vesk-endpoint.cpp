/* vesk-endpoint.cpp: making, shutting down and destroying an endpoint. */
#include <cerrno>
#include <cstdarg>
#include <new>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "vesk-private.h"

/**
 * vesk_error_quark:
 *
 * Returns: the domain "vesk-error-quark" of this library's errors.
 */
VESK_EXPORT GQuark
vesk_error_quark(void)
{
  static const GQuark quark = g_quark_from_static_string("vesk-error-quark");
  return quark;
}

void
vesk_set_error(GError **error, int code, int saved_errno, const char *format, ...)
{
  if (error) {
    va_list args;
    va_start(args, format);
    GError *made = g_error_new_valist(VESK_ERROR, code, format, args);
    va_end(args);
    g_propagate_error(error, made);
  }
  errno = saved_errno;
}

namespace {

void
set_timeout(int fd, int option, int timeout_ms)
{
  /* A zero timeval waits without limit, which is what a negative time-out
   * asks for; zero itself never reaches the kernel's wait. */
  struct timeval tv = {};
  if (timeout_ms > 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
  }
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

} // namespace

/**
 * vesk_connect_socket:
 * @fd: a connected AF_UNIX SOCK_SEQPACKET socket
 * @blocking: whether reads wait for a message
 * @timeout_ms: how long a blocking read or send waits; negative waits
 *   without limit, 0 not at all
 * @flags: reserved, must be 0
 * @error: return location for an error
 *
 * Wraps @fd as an endpoint. On success the endpoint owns @fd and closes it
 * when it is destroyed; the socket is switched to blocking mode for a
 * blocking endpoint and its receive and send time-outs are set. On failure
 * the caller still owns @fd, which is left as it was.
 *
 * An endpoint is used by one thread at a time.
 *
 * Returns: (transfer full): the endpoint, to be freed with vesk_destroy()
 *   or vesk_destroy_async(); NULL with %VESK_ERROR_FAILED when @fd is not
 *   such a socket or @flags is not 0.
 */
VESK_EXPORT vesk_t *
vesk_connect_socket(int fd, gboolean blocking, int timeout_ms, int flags, GError **error)
{
  if (flags != 0) {
    vesk_set_error(error, VESK_ERROR_FAILED, EINVAL, "Unsupported endpoint flags 0x%x", flags);
    return nullptr;
  }
  int type = 0;
  socklen_t len = sizeof type;
  if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) {
    int saved = fd < 0 ? EBADF : errno;
    vesk_set_error(error, VESK_ERROR_FAILED, saved, "Descriptor %d is not a socket: %s", fd,
                   g_strerror(saved));
    return nullptr;
  }
  int domain = 0;
  len = sizeof domain;
  if (type != SOCK_SEQPACKET || getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) < 0
      || domain != AF_UNIX) {
    vesk_set_error(error, VESK_ERROR_FAILED, ENOTSOCK,
                   "Descriptor %d is not a Unix sequenced-packet socket", fd);
    return nullptr;
  }

  vesk_t *endpoint = new (std::nothrow) vesk;
  if (!endpoint) {
    vesk_set_error(error, VESK_ERROR_FAILED, ENOMEM, "Out of memory");
    return nullptr;
  }
  endpoint->fd = fd;
  endpoint->blocking = blocking;
  endpoint->timeout_ms = timeout_ms;

  if (blocking) {
    /* Blocking reads wait inside recvmsg() under SO_RCVTIMEO, which saves a
     * poll() on every reply; that needs the file itself to block. */
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0 && (fl & O_NONBLOCK))
      fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    set_timeout(fd, SO_RCVTIMEO, timeout_ms);
    set_timeout(fd, SO_SNDTIMEO, timeout_ms);
  }
  return endpoint;
}

/**
 * vesk_get_socket_fd:
 * @endpoint: an endpoint
 *
 * Returns: the socket under @endpoint, still owned by it (valid until the
 *   endpoint is destroyed); -1 for NULL.
 */
VESK_EXPORT int
vesk_get_socket_fd(vesk_t *endpoint)
{
  return endpoint ? endpoint->fd : -1;
}

/**
 * vesk_shutdown_socket:
 * @endpoint: an endpoint
 *
 * Shuts the socket down in both directions and drops the queued messages,
 * closing their descriptors. Every later send or read on @endpoint fails
 * with %VESK_ERROR_CLOSED, so a reply that arrives late can never be taken
 * for the reply of a later request. The socket stays open until the
 * endpoint is destroyed.
 */
VESK_EXPORT void
vesk_shutdown_socket(vesk_t *endpoint)
{
  if (!endpoint)
    return;
  int saved = errno;
  shutdown(endpoint->fd, SHUT_RDWR);
  endpoint->shut = true;
  vesk_queue_clear(endpoint);
  errno = saved;
}

/**
 * vesk_flush:
 * @endpoint: an endpoint
 *
 * Drops every queued message and every message that waits on the socket
 * without waiting for more, closing the descriptors that they carry. A
 * malformed packet or a read error met on the way is dropped as well. Never
 * fails; @endpoint stays usable.
 */
VESK_EXPORT void
vesk_flush(vesk_t *endpoint)
{
  if (!endpoint)
    return;
  int saved = errno;
  /* Bounded, so that a peer that never stops writing cannot keep the
   * caller here. */
  for (int round = 0; round < 16; round++) {
    vesk_queue_clear(endpoint);
    GError *ignored = nullptr;
    gboolean ok = vesk_queue_fill(endpoint, false, &ignored);
    g_clear_error(&ignored);
    /* A malformed packet has been consumed and what follows it may still
     * wait; a failure would only repeat. */
    if (!ok || (endpoint->count == 0 && endpoint->held == 0))
      break;
  }
  vesk_queue_clear(endpoint);
  errno = saved;
}

/**
 * vesk_destroy:
 * @endpoint: (transfer full): an endpoint, or NULL
 *
 * Closes the socket and the descriptors of the queued messages and frees
 * the endpoint, before it returns.
 */
VESK_EXPORT void
vesk_destroy(vesk_t *endpoint)
{
  if (!endpoint)
    return;
  int saved = errno;
  vesk_queue_clear(endpoint);
  close(endpoint->fd);
  delete endpoint;
  errno = saved;
}

/**
 * vesk_destroy_async:
 * @endpoint: (transfer full): an endpoint, or NULL
 *
 * Closes and frees the endpoint without ever making its caller wait. The
 * work is done here: closing an AF_UNIX socket does not linger and the
 * socket is shut down first, so nothing can hold it up, and doing it now
 * means no descriptor outlives the call.
 */
VESK_EXPORT void
vesk_destroy_async(vesk_t *endpoint)
{
  if (!endpoint)
    return;
  int saved = errno;
  shutdown(endpoint->fd, SHUT_RDWR);
  errno = saved;
  vesk_destroy(endpoint);
}
