/* vesk-queue.cpp: reading packets into the endpoint's ring of message
 * slots, and taking messages out of it. */
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vesk-private.h"

namespace {

constexpr std::size_t CONTROL_SIZE = CMSG_SPACE(VESK_MAX_PASSED_FDS * sizeof(int));

/* A read takes at most this many packets, in one system call. A few at a
 * time spare most of the calls when a peer sends in bursts. Taking all
 * that wait costs more than it spares when the peer answers each buffer
 * given back with the next frame: the reader empties the socket, runs
 * ahead of its peer and sleeps and is woken for nearly every frame, which
 * made the frame round trip half again as slow as reading four. */
constexpr std::size_t READ_BATCH = 4;

} // namespace

VeskSlot::VeskSlot(VeskSlot &&other) noexcept
    : buffer(other.buffer), capacity(other.capacity), length(other.length), error(other.error)
{
  other.buffer = nullptr;
  other.capacity = other.length = 0;
  other.error = nullptr;
}

VeskSlot &
VeskSlot::operator=(VeskSlot &&other) noexcept
{
  std::swap(buffer, other.buffer);
  std::swap(capacity, other.capacity);
  std::swap(length, other.length);
  std::swap(error, other.error);
  return *this;
}

VeskSlot::~VeskSlot()
{
  g_free(buffer);
  if (error)
    g_error_free(error);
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

std::size_t
vesk_collect_fds(const struct msghdr &msg, int *fds) noexcept
{
  std::size_t n = 0;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c;
       c = CMSG_NXTHDR(const_cast<struct msghdr *>(&msg), c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
      continue;
    std::size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    k = std::min(k, VESK_MAX_PASSED_FDS - n);
    std::memcpy(fds + n, CMSG_DATA(c), k * sizeof(int));
    n += k;
  }
  return n;
}

void
vesk_queue_clear(vesk_t *endpoint) noexcept
{
  std::size_t size = endpoint->ring.size();
  for (std::size_t i = 0; i < endpoint->count + endpoint->held; i++) {
    VeskSlot &slot = endpoint->ring[(endpoint->head + i) % size];
    if (slot.error)
      g_clear_error(&slot.error);
    else
      slot.close_descriptor();
  }
  endpoint->count = endpoint->held = 0;
  endpoint->head = 0;
}

bool
vesk_queue_report_held(vesk_t *endpoint, GError **error) noexcept
{
  if (endpoint->held == 0)
    return false;
  auto &ring = endpoint->ring;
  std::size_t size = ring.size();
  std::size_t at = (endpoint->head + endpoint->count) % size;
  g_propagate_error(error, ring[at].error);
  ring[at].error = nullptr;
  /* The emptied slot moves to the end of the held ones, where the next
   * read fills it. */
  for (std::size_t i = 1; i < endpoint->held; i++)
    std::swap(ring[(at + i - 1) % size], ring[(at + i) % size]);
  endpoint->held--;
  while (endpoint->held > 0 && !ring[(endpoint->head + endpoint->count) % size].error) {
    endpoint->count++;
    endpoint->held--;
  }
  errno = EBADMSG;
  return true;
}

namespace {

/* Makes sure a free slot follows the queued and held ones. */
bool
make_room(vesk_t *endpoint) noexcept
{
  auto &ring = endpoint->ring;
  if (endpoint->count + endpoint->held < ring.size())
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

/* recvmsg() gives 0 both for an empty packet and for a peer that is gone;
 * the socket's hang-up state tells them apart. */
bool
peer_gone(int fd) noexcept
{
  struct pollfd p = { fd, POLLIN, 0 };
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

/* What one read hands the kernel: a header, two pieces and control room
 * per packet. The tail of a packet longer than its slot lands in the
 * packet's own part of the spill area and is moved into the grown slot
 * within the same read, so one area per reading thread serves every
 * endpoint. The spill area is address space only: its pages are made when
 * a long packet first lands in them. Made on the thread's first read. */
struct ReadArea
{
  mmsghdr msgs[READ_BATCH];
  iovec iov[READ_BATCH][2];
  alignas(cmsghdr) char control[READ_BATCH][CONTROL_SIZE];
  std::uint8_t *spill;
};

constexpr std::size_t SPILL_SIZE = READ_BATCH * VESK_MAX_PACKET;

ReadArea *
thread_area() noexcept
{
  struct Holder
  {
    ReadArea *area = nullptr;
    ~Holder()
    {
      if (!area)
        return;
      munmap(area->spill, SPILL_SIZE);
      g_free(area);
    }
  };
  thread_local Holder holder;
  if (holder.area)
    return holder.area;
  auto *area = static_cast<ReadArea *>(g_try_malloc(sizeof(ReadArea)));
  if (!area)
    return nullptr;
  void *spill = mmap(nullptr, SPILL_SIZE, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (spill == MAP_FAILED) {
    g_free(area);
    return nullptr;
  }
  area->spill = static_cast<std::uint8_t *>(spill);
  holder.area = area;
  return area;
}

gboolean
fail_no_memory(GError **error)
{
  vesk_set_error(error, VESK_ERROR_FAILED, ENOMEM, "Out of memory");
  return FALSE;
}

/* Files one received packet into @slot, the next after the queued and held
 * ones: a message, or the error that names what is wrong with it, its
 * descriptors closed. */
void
file_packet(vesk_t *endpoint, VeskSlot &slot, const struct msghdr &msg, std::size_t length,
            const std::uint8_t *spill, const int *fds, std::size_t nfds) noexcept
{
  vesk_message_t *header = slot.header();
  char why[96] = "";
  if (msg.msg_flags & MSG_CTRUNC)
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
    vesk_set_error(&slot.error, VESK_ERROR_MALFORMED, EBADMSG, "Malformed message: %s", why);
    endpoint->held++;
    return;
  }
  if (nfds == 1)
    header->fd = fds[0];
  slot.length = length;
  if (endpoint->held > 0)
    endpoint->held++;
  else
    endpoint->count++;
}

/* Points the next @room messages of @area at the ring's free slots from
 * @base, each with the spill area behind it. Returns how many slots could
 * be given a buffer: fewer than @room when memory ran out, 0 when none. */
std::size_t
prepare_batch(vesk_t *endpoint, ReadArea *area, std::size_t base, std::size_t room)
{
  auto &ring = endpoint->ring;
  std::size_t size = ring.size();
  for (std::size_t i = 0; i < room; i++) {
    VeskSlot &slot = ring[(base + i) % size];
    if (!slot.reserve(VESK_SLOT_INITIAL))
      return i;
    area->iov[i][0] = { slot.buffer, slot.capacity };
    area->iov[i][1] = { area->spill + i * VESK_MAX_PACKET, VESK_MAX_PACKET - slot.capacity };
    struct msghdr &m = area->msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_iov = area->iov[i];
    m.msg_iovlen = 2;
    m.msg_control = area->control[i];
    m.msg_controllen = CONTROL_SIZE;
  }
  return room;
}

/* What a failed receive with @saved means after @got packets of this fill:
 * nothing (more) waits, also after a blocking wait used up its time-out,
 * which is no failure, only an empty queue that callers report as "nothing
 * arrived" (errno stays EAGAIN); messages already taken come first, and a
 * lasting failure shows again on the next read. */
gboolean
receive_failed(int saved, std::size_t got, GError **error)
{
  if (saved == EAGAIN || saved == EWOULDBLOCK) {
    errno = saved;
    return TRUE;
  }
  if (got > 0)
    return TRUE;
  vesk_set_error(error, VESK_ERROR_FAILED, saved, "Failed to receive a message: %s",
                 g_strerror(saved));
  return FALSE;
}

/* Queues the @n packets received into the slots from @base, counting them
 * in @got. FALSE when one of them is the peer's hang-up: after a real
 * hang-up every later entry reports the same end, and packets that a peer
 * sent before it closed are dropped with the descriptors they brought. */
bool
file_batch(vesk_t *endpoint, ReadArea *area, int n, std::size_t base, std::size_t *got)
{
  auto &ring = endpoint->ring;
  int fds[VESK_MAX_PASSED_FDS];
  for (int i = 0; i < n; i++) {
    const struct msghdr &m = area->msgs[i].msg_hdr;
    std::size_t length = area->msgs[i].msg_len;
    std::size_t nfds = vesk_collect_fds(m, fds);
    if (length == 0 && nfds == 0 && !(m.msg_flags & MSG_CTRUNC) && peer_gone(endpoint->fd)) {
      for (int j = i + 1; j < n; j++) {
        std::size_t k = vesk_collect_fds(area->msgs[j].msg_hdr, fds);
        for (std::size_t f = 0; f < k; f++)
          close(fds[f]);
      }
      return false;
    }
    file_packet(endpoint, ring[(base + std::size_t(i)) % ring.size()], m, length,
                area->spill + std::size_t(i) * VESK_MAX_PACKET, fds, nfds);
    (*got)++;
  }
  return true;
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
  if (endpoint->held > 0)
    return TRUE;
  ReadArea *area = thread_area();
  if (!area)
    return fail_no_memory(error);

  /* Only a read that would otherwise find nothing waits, for the first
   * packet; the others are those that wait already. */
  bool wait = may_block && endpoint->blocking && endpoint->count == 0 && endpoint->timeout_ms != 0;
  std::size_t got = 0;

  /* One call takes what waits, up to the free slots; a second is made only
   * when the ring was too small for all of it. */
  while (got < READ_BATCH && endpoint->held == 0) {
    if (!make_room(endpoint))
      return fail_no_memory(error);
    std::size_t base = endpoint->head + endpoint->count;
    std::size_t room = prepare_batch(
        endpoint, area, base, std::min(endpoint->ring.size() - endpoint->count, READ_BATCH - got));
    if (room == 0)
      return fail_no_memory(error);

    /* MSG_TRUNC makes each result the packet's real length, so a packet
     * too long for the buffers is seen as such. A blocking wait is for the
     * first packet only, within the socket's time-out. */
    int flags = MSG_CMSG_CLOEXEC | MSG_TRUNC | (wait && got == 0 ? MSG_WAITFORONE : MSG_DONTWAIT);
    int n = recvmmsg(endpoint->fd, area->msgs, unsigned(room), flags, nullptr);
    if (n < 0)
      return receive_failed(errno, got, error);
    if (!file_batch(endpoint, area, n, base, &got)) {
      if (got > 0)
        return TRUE;
      vesk_set_error(error, VESK_ERROR_CLOSED, EPIPE, "The peer closed the connection");
      return FALSE;
    }
    if (std::size_t(n) < room) {
      errno = EAGAIN;
      return TRUE;
    }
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
  if (vesk_queue_report_held(endpoint, error))
    return FALSE;
  if (!vesk_queue_fill(endpoint, true, error))
    return FALSE;
  /* A malformed packet before any message is this read's failure. */
  if (endpoint->count == 0 && vesk_queue_report_held(endpoint, error))
    return FALSE;
  return TRUE;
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
  /* A malformed packet stays held for the next read to report. */
  GError *failure = nullptr;
  if (!vesk_queue_fill(endpoint, false, &failure))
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
