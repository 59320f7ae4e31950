/* vesk-queue.cpp: reading packets into the endpoint's ring of message
 * slots, and taking messages out of it. */
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vesk-private.h"

namespace {

/* The kernel passes at most this many descriptors in one message; room for
 * all of them means a packet with too many still hands every one over, so
 * that each can be closed. */
constexpr std::size_t MAX_PASSED_FDS = 253;

/* A read takes at most this many packets, so that a peer that writes
 * without pause cannot keep its reader in one call. */
constexpr std::size_t READ_BATCH = 64;

} // namespace

VeskSlot::VeskSlot(VeskSlot &&other) noexcept
    : buffer(other.buffer), capacity(other.capacity), length(other.length)
{
  other.buffer = nullptr;
  other.capacity = other.length = 0;
}

VeskSlot &
VeskSlot::operator=(VeskSlot &&other) noexcept
{
  std::swap(buffer, other.buffer);
  std::swap(capacity, other.capacity);
  std::swap(length, other.length);
  return *this;
}

VeskSlot::~VeskSlot()
{
  g_free(buffer);
}

bool
VeskSlot::reserve(std::size_t size) noexcept
{
  if (size <= capacity)
    return true;
  std::size_t grown = std::min(std::bit_ceil(size), VESK_MAX_PACKET);
  auto *made = static_cast<std::uint8_t *>(g_try_malloc(grown));
  if (!made)
    return false;
  g_free(buffer);
  buffer = made;
  capacity = grown;
  return true;
}

std::uint64_t
VeskSlot::stamp() const noexcept
{
  std::uint64_t s;
  std::memcpy(&s, buffer, sizeof s);
  return s;
}

void
VeskSlot::close_descriptor() noexcept
{
  vesk_message_t *h = header();
  if ((h->flags & 1u) && h->fd >= 0) {
    close(h->fd);
    h->fd = -1;
  }
}

void
vesk_queue_clear(vesk_t *endpoint) noexcept
{
  for (; endpoint->count > 0; endpoint->count--) {
    endpoint->ring[endpoint->head].close_descriptor();
    endpoint->head = (endpoint->head + 1) % endpoint->ring.size();
  }
  endpoint->head = 0;
}

namespace {

/* Makes sure a free slot follows the queued messages. */
bool
make_room(vesk_t *endpoint) noexcept
{
  auto &ring = endpoint->ring;
  if (endpoint->count < ring.size())
    return true;
  try {
    std::rotate(ring.begin(), ring.begin() + endpoint->head, ring.end());
    endpoint->head = 0;
    ring.resize(std::max(ring.size() * 2, VESK_RING_INITIAL));
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

std::size_t
collect_fds(struct msghdr &msg, int *fds) noexcept
{
  std::size_t n = 0;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
      continue;
    std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    k = std::min(k, MAX_PASSED_FDS - n);
    std::memcpy(fds + n, CMSG_DATA(c), k * sizeof(int));
    n += k;
  }
  return n;
}

/* recvmsg() gives 0 both for an empty packet and for a peer that is gone;
 * the socket's hang-up state tells them apart. */
bool
peer_gone(int fd) noexcept
{
  struct pollfd p = { fd, POLLIN, 0 };
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

/* The tail of a packet longer than its slot lands here and is moved into
 * the grown slot within the same read, so one buffer per reading thread
 * serves every endpoint. Made on the thread's first read. */
std::uint8_t *
thread_spill() noexcept
{
  struct Spill
  {
    std::uint8_t *bytes = nullptr;
    ~Spill() { g_free(bytes); }
  };
  thread_local Spill spill;
  if (!spill.bytes)
    spill.bytes = static_cast<std::uint8_t *>(g_try_malloc(VESK_MAX_PACKET));
  return spill.bytes;
}

gboolean
fail_no_memory(GError **error)
{
  vesk_set_error(error, VESK_ERROR_FAILED, ENOMEM, "Out of memory");
  return FALSE;
}

} // namespace

gboolean
vesk_queue_fill(vesk_t *endpoint, bool may_block, GError **error)
{
  if (endpoint->shut) {
    vesk_set_error(error, VESK_ERROR_CLOSED, EPIPE, "The endpoint is shut down");
    return FALSE;
  }
  /* Nothing is read behind a malformed packet that is still to be
   * reported, so the error keeps its place in the order of messages. */
  if (endpoint->pending)
    return TRUE;
  std::uint8_t *spill = thread_spill();
  if (!spill)
    return fail_no_memory(error);

  /* Only a read that would otherwise find nothing waits. */
  bool wait = may_block && endpoint->blocking && endpoint->count == 0;
  alignas(struct cmsghdr) char control[CMSG_SPACE(MAX_PASSED_FDS * sizeof(int))];
  int fds[MAX_PASSED_FDS];

  for (std::size_t got = 0; got < READ_BATCH; got++) {
    if (!make_room(endpoint))
      return fail_no_memory(error);
    VeskSlot &slot = endpoint->ring[(endpoint->head + endpoint->count) % endpoint->ring.size()];
    if (!slot.reserve(VESK_SLOT_INITIAL))
      return fail_no_memory(error);

    struct iovec iov[2] = {
      { slot.buffer, slot.capacity },
      { spill, VESK_MAX_PACKET - slot.capacity },
    };
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;

    /* MSG_TRUNC makes the result the packet's real length, so a packet
     * too long for the buffers is seen as such. */
    bool waiting = wait && got == 0 && endpoint->timeout_ms != 0;
    int flags = MSG_CMSG_CLOEXEC | MSG_TRUNC | (waiting ? 0 : MSG_DONTWAIT);
    ssize_t n = recvmsg(endpoint->fd, &msg, flags);
    if (n < 0) {
      int saved = errno;
      /* Nothing (more) waits, also after a blocking wait used up its
       * time-out: that is no failure, only an empty queue, which callers
       * report as "nothing arrived". errno stays EAGAIN. */
      if (saved == EAGAIN || saved == EWOULDBLOCK) {
        errno = saved;
        return TRUE;
      }
      /* Messages already taken come first; a lasting failure shows again
       * on the next read. */
      if (got > 0)
        return TRUE;
      vesk_set_error(error, VESK_ERROR_FAILED, saved, "Failed to receive a message: %s",
                     g_strerror(saved));
      return FALSE;
    }

    std::size_t nfds = collect_fds(msg, fds);
    bool ctrunc = msg.msg_flags & MSG_CTRUNC;
    if (n == 0 && nfds == 0 && !ctrunc && peer_gone(endpoint->fd)) {
      if (got > 0)
        return TRUE;
      vesk_set_error(error, VESK_ERROR_CLOSED, EPIPE, "The peer closed the connection");
      return FALSE;
    }

    std::size_t length = std::size_t(n);
    vesk_message_t *header = slot.header();
    char why[96] = "";
    if (ctrunc)
      g_snprintf(why, sizeof why, "its control data was cut short");
    else if (nfds > 1)
      g_snprintf(why, sizeof why, "it carries %zu descriptors", nfds);
    else if ((msg.msg_flags & MSG_TRUNC) || length > VESK_MAX_PACKET)
      g_snprintf(why, sizeof why, "its %zu bytes exceed the limit of %zu", length, VESK_MAX_PACKET);
    else if (length < VESK_FRAME_SIZE)
      g_snprintf(why, sizeof why, "its %zu bytes do not hold a header", length);
    else if ((header->flags & 1u) && nfds == 0)
      g_snprintf(why, sizeof why, "its header names a descriptor that did not arrive");
    else if (!(header->flags & 1u) && nfds == 1)
      g_snprintf(why, sizeof why, "a descriptor arrived that its header does not name");
    else if (length > slot.capacity) {
      /* Grow the slot once and move the tail over; later packets of this
       * size land in place. */
      std::uint8_t *old = slot.buffer;
      std::size_t old_capacity = slot.capacity;
      slot.buffer = nullptr;
      slot.capacity = 0;
      if (!slot.reserve(length)) {
        slot.buffer = old;
        slot.capacity = old_capacity;
        g_snprintf(why, sizeof why, "its %zu bytes do not fit in memory", length);
      } else {
        std::memcpy(slot.buffer, old, old_capacity);
        std::memcpy(slot.buffer + old_capacity, spill, length - old_capacity);
        g_free(old);
        header = slot.header();
      }
    }

    if (why[0]) {
      for (std::size_t i = 0; i < nfds; i++)
        close(fds[i]);
      GError *malformed = nullptr;
      vesk_set_error(&malformed, VESK_ERROR_MALFORMED, EBADMSG, "Malformed message: %s", why);
      if (endpoint->count > 0) {
        endpoint->pending = malformed;
        return TRUE;
      }
      g_propagate_error(error, malformed);
      errno = EBADMSG;
      return FALSE;
    }

    if (nfds == 1)
      header->fd = fds[0];
    slot.length = length;
    endpoint->count++;
  }
  return TRUE;
}

/**
 * vesk_read_socket_contents:
 * @endpoint: an endpoint
 * @error: return location for an error
 *
 * Reads the messages that wait on the socket and queues each of them,
 * installing a descriptor that travels with one close-on-exec and storing
 * its number in the header's fd field. When nothing is queued and nothing
 * waits, a blocking endpoint waits up to its time-out for a message; a
 * non-blocking one returns at once. Either way, finding nothing is success
 * with nothing queued (errno EAGAIN).
 *
 * Returns: TRUE on success; FALSE with errno as the failing call set it
 *   and %VESK_ERROR_CLOSED
 *   when the peer is gone or the endpoint shut down,
 *   %VESK_ERROR_MALFORMED (errno EBADMSG) for a packet that is not a
 *   message (it is dropped with its descriptors, and messages before it
 *   stay queued), %VESK_ERROR_FAILED for any other failure, EINTR
 *   included.
 */
VESK_EXPORT gboolean
vesk_read_socket_contents(vesk_t *endpoint, GError **error)
{
  g_return_val_if_fail(endpoint, FALSE);
  if (endpoint->pending) {
    g_propagate_error(error, endpoint->pending);
    endpoint->pending = nullptr;
    errno = EBADMSG;
    return FALSE;
  }
  return vesk_queue_fill(endpoint, true, error);
}

/**
 * vesk_get_num_messages:
 * @endpoint: an endpoint
 *
 * Returns: the number of queued messages.
 */
VESK_EXPORT gsize
vesk_get_num_messages(vesk_t *endpoint)
{
  return endpoint ? endpoint->count : 0;
}

/**
 * vesk_peek_message:
 * @endpoint: an endpoint
 *
 * Returns: (transfer none) (nullable): the oldest queued message, left in
 *   the queue, which owns it and its descriptor; valid until it is
 *   extracted or the queue is dropped. NULL when none is queued.
 */
VESK_EXPORT vesk_message_t *
vesk_peek_message(vesk_t *endpoint)
{
  if (!endpoint || endpoint->count == 0)
    return nullptr;
  return endpoint->ring[endpoint->head].header();
}

/**
 * vesk_extract_message:
 * @endpoint: an endpoint
 * @payload: (out) (optional) (transfer none): the bytes after the header,
 *   NULL when the message has none
 * @payload_size: (out) (optional): their number
 *
 * Removes the oldest message from the queue. Header and payload stay valid
 * until the next call on @endpoint; a descriptor that travelled with the
 * message now belongs to the caller.
 *
 * Returns: (transfer none) (nullable): the header; NULL when the queue is
 *   empty.
 */
VESK_EXPORT vesk_message_t *
vesk_extract_message(vesk_t *endpoint, void **payload, gsize *payload_size)
{
  if (payload)
    *payload = nullptr;
  if (payload_size)
    *payload_size = 0;
  if (!endpoint || endpoint->count == 0)
    return nullptr;
  VeskSlot &slot = endpoint->ring[endpoint->head];
  endpoint->head = (endpoint->head + 1) % endpoint->ring.size();
  endpoint->count--;
  std::size_t size = slot.length - VESK_FRAME_SIZE;
  if (size > 0) {
    if (payload)
      *payload = slot.buffer + VESK_FRAME_SIZE;
    if (payload_size)
      *payload_size = size;
  }
  return slot.header();
}

namespace {

void
read_quietly(vesk_t *endpoint) noexcept
{
  GError *failure = nullptr;
  if (vesk_queue_fill(endpoint, false, &failure))
    return;
  /* The packet is gone but its error is kept for the next read. */
  if (failure->domain == VESK_ERROR && failure->code == VESK_ERROR_MALFORMED)
    endpoint->pending = failure;
  else
    g_error_free(failure);
}

} // namespace

/**
 * vesk_determine_message_ordering:
 * @a: an endpoint
 * @b: another endpoint
 *
 * Reads, without waiting, what waits on both sockets, then compares the
 * send stamps of the two oldest queued messages. A read failure is not
 * reported here; the next read of that endpoint reports it.
 *
 * Returns: (transfer none): the endpoint whose next message was sent
 *   first; the one with a message when only one has any; @a when neither
 *   has, or when both messages were sent at the same moment. When one
 *   argument is NULL, the other.
 */
VESK_EXPORT vesk_t *
vesk_determine_message_ordering(vesk_t *a, vesk_t *b)
{
  if (!a || !b)
    return a ? a : b;
  int saved = errno;
  read_quietly(a);
  read_quietly(b);
  errno = saved;
  if (b->count == 0)
    return a;
  if (a->count == 0)
    return b;
  return b->ring[b->head].stamp() < a->ring[a->head].stamp() ? b : a;
}
