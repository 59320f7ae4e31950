/* vesk-batch.cpp: many messages taken from the socket in one system call,
 * past the endpoint's queue. */
#include <cerrno>
#include <cstring>
#include <new>

#include <sys/socket.h>
#include <unistd.h>

#include "vesk-private.h"

namespace {

/* One descriptor is all a message may carry; room for a second shows a
 * packet that carried more, so that it can be refused. */
constexpr std::size_t BATCH_FDS = 2;

} // namespace

struct vesk_batch
{
  std::size_t count = 0;
  std::size_t filled = 0; /* what the last read took */
  std::size_t packet_size = 0;
  std::uint8_t *packets = nullptr;
  mmsghdr *msgs = nullptr;
  iovec *iov = nullptr;
  char *control = nullptr;
  vesk_received_t *received = nullptr;
};

namespace {

constexpr std::size_t CONTROL_SIZE = CMSG_SPACE(BATCH_FDS * sizeof(int));

/* Sorts one received packet: its one descriptor is the message's; with
 * more than one the packet is malformed and all are closed at once. */
void
sort_packet(const std::uint8_t *packet, std::size_t length, const msghdr &m, vesk_received_t &out)
{
  int fds[VESK_MAX_PASSED_FDS];
  std::size_t nfds = vesk_collect_fds(m, fds);
  bool extra = nfds > 1;
  if (extra)
    for (std::size_t i = 0; i < nfds; i++)
      close(fds[i]);
  int arrived = nfds == 1 ? fds[0] : -1;
  out = vesk_received_t{};
  out.header.fd = -1;
  /* Only an empty packet with nothing at all is a hang-up; one that
   * brought descriptors is malformed. */
  if (length == 0 && nfds == 0) {
    out.kind = VESK_RECEIVED_HANG_UP;
    return;
  }
  bool whole = length >= VESK_FRAME_SIZE && !(m.msg_flags & MSG_CTRUNC) && !extra;
  if (whole)
    std::memcpy(&out.header, packet + VESK_STAMP_SIZE, sizeof out.header);
  bool has_fd = whole && (out.header.flags & 1u);
  if (!whole || has_fd != (arrived >= 0)) {
    if (arrived >= 0)
      close(arrived);
    out = vesk_received_t{};
    out.kind = VESK_RECEIVED_MALFORMED;
    out.header.fd = -1;
    return;
  }
  out.kind = VESK_RECEIVED_MESSAGE;
  if (has_fd)
    out.header.fd = arrived;
  out.payload = packet + VESK_FRAME_SIZE;
  out.payload_size = length - VESK_FRAME_SIZE;
}

} // namespace

/**
 * vesk_batch_new:
 * @count: how many messages one read may take, at least 1
 * @packet_size: room for one packet, framing included; a longer packet is
 *   cut to it
 *
 * Returns: a batch for vesk_receive_batch(), or NULL when @count is 0,
 *   @packet_size cannot hold a header or exceeds the largest packet, or
 *   memory runs out. Free it with
 *   vesk_batch_free().
 */
VESK_EXPORT vesk_batch_t *
vesk_batch_new(gsize count, gsize packet_size)
{
  if (count == 0 || packet_size < VESK_FRAME_SIZE || packet_size > VESK_MAX_PACKET)
    return nullptr;
  /* Every packet starts 8-byte aligned, so the payload behind the framing
   * is as well. */
  packet_size = (packet_size + 7) & ~gsize(7);
  auto *batch = new (std::nothrow) vesk_batch;
  if (!batch)
    return nullptr;
  batch->count = count;
  batch->packet_size = packet_size;
  batch->packets = static_cast<std::uint8_t *>(g_try_malloc_n(count, packet_size));
  batch->msgs = g_try_new0(mmsghdr, count);
  batch->iov = g_try_new0(iovec, count);
  batch->control = static_cast<char *>(g_try_malloc0_n(count, CONTROL_SIZE));
  batch->received = g_try_new0(vesk_received_t, count);
  if (!batch->packets || !batch->msgs || !batch->iov || !batch->control || !batch->received) {
    vesk_batch_free(batch);
    return nullptr;
  }
  return batch;
}

/**
 * vesk_batch_free:
 * @batch: (nullable): a batch
 *
 * Frees @batch. Descriptors handed out with its messages stay the
 * caller's.
 */
VESK_EXPORT void
vesk_batch_free(vesk_batch_t *batch)
{
  if (!batch)
    return;
  g_free(batch->packets);
  g_free(batch->msgs);
  g_free(batch->iov);
  g_free(batch->control);
  g_free(batch->received);
  delete batch;
}

/**
 * vesk_batch_get:
 * @batch: a batch
 * @index: below the count the last vesk_receive_batch() returned
 *
 * Returns: the message at @index of the last read, borrowed from @batch.
 */
VESK_EXPORT const vesk_received_t *
vesk_batch_get(const vesk_batch_t *batch, gsize index)
{
  if (!batch || index >= batch->filled)
    return nullptr;
  return &batch->received[index];
}

/**
 * vesk_receive_batch:
 * @endpoint: an endpoint whose queue is empty
 * @batch: where the messages land
 * @error: return location for an error
 *
 * Takes the packets that wait on the socket, up to the batch's count, in
 * one call that never waits, whatever the endpoint's blocking mode. Each
 * is sorted into a message, a hang-up or a malformed packet (see
 * #vesk_received_t); the descriptors of a message become the caller's, all
 * others are closed. Messages already in the endpoint's queue are not
 * looked at: a reader uses either the queue or batches on one endpoint.
 *
 * Returns: the number of packets taken; 0 when none waits or a signal
 *   interrupted the call; -1 with %VESK_ERROR_FAILED (errno as the call set
 *   it) when the socket could not be read.
 */
VESK_EXPORT gssize
vesk_receive_batch(vesk_t *endpoint, vesk_batch_t *batch, GError **error)
{
  for (std::size_t i = 0; i < batch->count; i++) {
    batch->iov[i] = { batch->packets + i * batch->packet_size, batch->packet_size };
    msghdr &m = batch->msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_iov = &batch->iov[i];
    m.msg_iovlen = 1;
    m.msg_control = batch->control + i * CONTROL_SIZE;
    m.msg_controllen = CONTROL_SIZE;
  }
  int n = recvmmsg(endpoint->fd, batch->msgs, static_cast<unsigned>(batch->count),
                   MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
  batch->filled = 0;
  if (n < 0) {
    int saved = errno;
    if (saved == EAGAIN || saved == EWOULDBLOCK || saved == EINTR) {
      errno = saved;
      return 0;
    }
    vesk_set_error(error, VESK_ERROR_FAILED, saved, "Failed to receive messages: %s",
                   g_strerror(saved));
    return -1;
  }
  for (int i = 0; i < n; i++)
    sort_packet(batch->packets + std::size_t(i) * batch->packet_size, batch->msgs[i].msg_len,
                batch->msgs[i].msg_hdr, batch->received[i]);
  batch->filled = std::size_t(n);
  return n;
}
