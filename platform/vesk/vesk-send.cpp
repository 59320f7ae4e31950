/* vesk-send.cpp: writing one message as one packet, stamped with the time
 * it was sent. */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <new>

#include <sys/socket.h>

#include "vesk-private.h"

namespace {

/* Stamps follow CLOCK_MONOTONIC, which every process on the machine shares,
 * so messages of two senders compare. A reader orders two sockets by the
 * stamps of one sending thread (a stream's producer writes both of its
 * data sockets), so the stamps of each thread strictly increase, and two
 * sends in the same nanosecond keep their order. The last stamp is the
 * thread's own: one shared by every sending thread of a process would be a
 * cache line that all of them write on every message. */
std::uint64_t
next_stamps(std::uint64_t n = 1) noexcept
{
  thread_local std::uint64_t last = 0;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t now = std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
  std::uint64_t first = now > last ? now : last + 1;
  last = first + n - 1;
  return first;
}

/* Messages up to this size go out as one piece. */
constexpr std::size_t FLAT_SEND_LIMIT = 512;

/* Puts the descriptor that @fd names into @control as the only one of
 * @msg. */
void
attach_descriptor(struct msghdr &msg, char *control, std::size_t size, int fd) noexcept
{
  std::memset(control, 0, size);
  msg.msg_control = control;
  msg.msg_controllen = size;
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
}

/* A blocking endpoint waits for room up to its time-out, through
 * SO_SNDTIMEO; one without a time-out does not wait, as its reads. */
int
send_flags(const vesk_t *endpoint) noexcept
{
  bool wait = endpoint->blocking && endpoint->timeout_ms != 0;
  return MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
}

void
set_send_error(GError **error, int saved)
{
  bool gone = saved == EPIPE || saved == ECONNRESET || saved == ENOTCONN;
  vesk_set_error(error, gone ? VESK_ERROR_CLOSED : VESK_ERROR_FAILED, saved,
                 "Failed to send a message: %s", g_strerror(saved));
}

/* A descriptor that a header names must be one. */
gboolean
check_descriptor(const vesk_message_t &header, GError **error)
{
  if ((header.flags & 1u) && header.fd < 0) {
    vesk_set_error(error, VESK_ERROR_FAILED, EBADF,
                   "The header names descriptor %d, which cannot travel", header.fd);
    return FALSE;
  }
  return TRUE;
}

/* Sends @iov, whose first piece is left for the stamp, with the descriptor
 * that @header names. */
gboolean
send_packet(vesk_t *endpoint, const vesk_message_t &header, struct iovec *iov, std::size_t n,
            GError **error)
{
  if (endpoint->shut) {
    vesk_set_error(error, VESK_ERROR_CLOSED, EPIPE, "The endpoint is shut down");
    return FALSE;
  }

  if (!check_descriptor(header, error))
    return FALSE;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  if (header.flags & 1u)
    attach_descriptor(msg, control, sizeof control, header.fd);

  std::uint64_t stamp = next_stamps();
  iov[0].iov_base = &stamp;
  iov[0].iov_len = sizeof stamp;

  /* The kernel imports and checks every piece on its own, which costs more
   * than copying a small message into one: a frame given back is 168
   * bytes. */
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; i++)
    total += iov[i].iov_len;
  alignas(std::uint64_t) std::uint8_t flat[FLAT_SEND_LIMIT];
  struct iovec one;
  if (n > 1 && total <= sizeof flat) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; i++) {
      if (iov[i].iov_len)
        std::memcpy(flat + at, iov[i].iov_base, iov[i].iov_len);
      at += iov[i].iov_len;
    }
    one = { flat, total };
    msg.msg_iov = &one;
    msg.msg_iovlen = 1;
  }

  if (sendmsg(endpoint->fd, &msg, send_flags(endpoint)) < 0) {
    set_send_error(error, errno);
    return FALSE;
  }
  return TRUE;
}

} // namespace

/**
 * vesk_send_message:
 * @endpoint: an endpoint
 * @header: the message header; when bit 0 of its flags is set, the
 *   descriptor in its fd field travels with the message (the caller keeps
 *   its own descriptor)
 * @payload: (nullable): @payload_size bytes that follow the header
 * @payload_size: size of @payload
 * @error: return location for an error
 *
 * Sends header and payload as one message. A blocking endpoint waits up to
 * its time-out for room on the socket; a non-blocking one does not wait.
 * Nothing is borrowed beyond the call. On failure errno is the one of the
 * failing call and @endpoint stays usable.
 *
 * Returns: TRUE when sent; FALSE with %VESK_ERROR_CLOSED when the peer is
 *   gone or the endpoint is shut down, %VESK_ERROR_FAILED otherwise.
 */
VESK_EXPORT gboolean
vesk_send_message(vesk_t *endpoint, const vesk_message_t *header, const void *payload,
                  gsize payload_size, GError **error)
{
  g_return_val_if_fail(endpoint, FALSE);
  g_return_val_if_fail(header, FALSE);
  if (!payload && payload_size > 0) {
    vesk_set_error(error, VESK_ERROR_FAILED, EINVAL, "A payload of %zu bytes has no data",
                   payload_size);
    return FALSE;
  }
  struct iovec iov[3] = {
    {},
    { const_cast<vesk_message_t *>(header), sizeof *header },
    { const_cast<void *>(payload), payload_size },
  };
  return send_packet(endpoint, *header, iov, payload_size ? 3 : 2, error);
}

/**
 * vesk_send_iovec:
 * @endpoint: an endpoint
 * @count: number of pieces
 * @pieces: (array length=count): the pieces of the message; its first 24
 *   bytes, across pieces, are the header, and bit 0 of the header's flags
 *   sends the descriptor in its fd field along
 * @error: return location for an error
 *
 * Sends the pieces, in order, as one message; otherwise as
 * vesk_send_message().
 *
 * Returns: TRUE when sent; FALSE with an error as vesk_send_message(), or
 *   %VESK_ERROR_FAILED when the pieces are shorter than a header.
 */
VESK_EXPORT gboolean
vesk_send_iovec(vesk_t *endpoint, gsize count, const struct iovec *pieces, GError **error)
{
  g_return_val_if_fail(endpoint, FALSE);
  g_return_val_if_fail(pieces || count == 0, FALSE);

  vesk_message_t header;
  std::size_t have = 0;
  for (gsize i = 0; i < count && have < sizeof header; i++) {
    std::size_t take = std::min(pieces[i].iov_len, sizeof header - have);
    std::memcpy(reinterpret_cast<char *>(&header) + have, pieces[i].iov_base, take);
    have += take;
  }
  if (have < sizeof header) {
    vesk_set_error(error, VESK_ERROR_FAILED, EINVAL,
                   "A message of %zu bytes is shorter than its header", have);
    return FALSE;
  }

  /* Control messages have three or four pieces; only an unusual caller
   * pays for an allocation. */
  struct iovec local[8];
  std::unique_ptr<struct iovec[]> heap;
  struct iovec *iov = local;
  if (count + 1 > G_N_ELEMENTS(local)) {
    heap.reset(new (std::nothrow) struct iovec[count + 1]);
    if (!heap) {
      vesk_set_error(error, VESK_ERROR_FAILED, ENOMEM, "Out of memory");
      return FALSE;
    }
    iov = heap.get();
  }
  std::memcpy(iov + 1, pieces, count * sizeof *pieces);
  return send_packet(endpoint, header, iov, count + 1, error);
}

namespace {

/* Messages one call of vesk_send_batch() hands the kernel at most. */
constexpr std::size_t SEND_BATCH = 32;

} // namespace

/**
 * vesk_send_batch:
 * @endpoint: an endpoint
 * @count: number of messages
 * @messages: (array length=count): the messages, each a header (whose
 *   descriptor travels along when bit 0 of its flags is set) and a payload
 * @error: return location for an error
 *
 * Sends the messages in order, each as one message as vesk_send_message()
 * sends it, in one system call for up to 32 of them. The stamps of the
 * messages strictly increase in their order. A blocking endpoint waits up
 * to its time-out for room on the socket for each message; a
 * non-blocking one does not wait, and the messages the socket has no room
 * for are not sent. Nothing is borrowed beyond the call.
 *
 * Returns: the number of messages sent, from the first on; when that is
 *   less than @count, @error says why the next one was not, as
 *   vesk_send_message() would (a socket without room: %VESK_ERROR_FAILED
 *   with errno EAGAIN). A message that cannot be sent at all (a payload
 *   without data, a descriptor below 0) fails the batch before anything is
 *   sent, with 0 and %VESK_ERROR_FAILED.
 */
VESK_EXPORT gssize
vesk_send_batch(vesk_t *endpoint, gsize count, const vesk_outgoing_t *messages, GError **error)
{
  g_return_val_if_fail(endpoint, 0);
  g_return_val_if_fail(messages || count == 0, 0);
  if (endpoint->shut) {
    vesk_set_error(error, VESK_ERROR_CLOSED, EPIPE, "The endpoint is shut down");
    return 0;
  }
  for (gsize i = 0; i < count; i++) {
    const vesk_outgoing_t &m = messages[i];
    if (!m.header) {
      vesk_set_error(error, VESK_ERROR_FAILED, EINVAL, "Message %zu of the batch has no header", i);
      return 0;
    }
    if (!m.payload && m.payload_size > 0) {
      vesk_set_error(error, VESK_ERROR_FAILED, EINVAL, "A payload of %zu bytes has no data",
                     m.payload_size);
      return 0;
    }
    if (!check_descriptor(*m.header, error))
      return 0;
  }

  std::uint64_t stamps[SEND_BATCH];
  struct iovec iov[SEND_BATCH][3];
  alignas(struct cmsghdr) char control[SEND_BATCH][CMSG_SPACE(sizeof(int))];
  struct mmsghdr msgs[SEND_BATCH];
  int flags = send_flags(endpoint);
  gsize sent = 0;
  while (sent < count) {
    std::size_t n = std::min<std::size_t>(count - sent, SEND_BATCH);
    std::uint64_t first = next_stamps(n);
    for (std::size_t i = 0; i < n; i++) {
      const vesk_outgoing_t &m = messages[sent + i];
      stamps[i] = first + i;
      iov[i][0] = { &stamps[i], sizeof stamps[i] };
      iov[i][1] = { const_cast<vesk_message_t *>(m.header), sizeof *m.header };
      iov[i][2] = { const_cast<void *>(m.payload), m.payload_size };
      struct msghdr &h = msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_iov = iov[i];
      h.msg_iovlen = m.payload_size ? 3 : 2;
      if (m.header->flags & 1u)
        attach_descriptor(h, control[i], sizeof control[i], m.header->fd);
    }
    int done = sendmmsg(endpoint->fd, msgs, unsigned(n), flags);
    if (done < 0) {
      int saved = errno;
      if (saved == EINTR)
        continue;
      set_send_error(error, saved);
      errno = saved;
      break;
    }
    /* A short count hides why the next message did not go; the next
     * round finds out. */
    sent += gsize(done);
  }
  return gssize(sent);
}
