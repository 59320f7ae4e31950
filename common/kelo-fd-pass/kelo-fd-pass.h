/* kelo-fd-pass.h: bytes with descriptors attached, in one packet over a
 * local socket, for every peer that passes descriptors outside the message
 * library. */
#pragma once

#include <cstddef>
#include <span>

#include <sys/types.h>
#include <sys/uio.h>

#include "kelo-fd.h"

/* The most descriptors one packet carries: the kernel refuses more. */
inline constexpr std::size_t KELO_FD_PASS_MAX = 253;

/* Sends the pieces of @data as one packet with @fds attached (none: a
 * plain send). The descriptors stay the caller's. A peer that has gone
 * fails the call with EPIPE instead of raising SIGPIPE. @flags are further
 * sendmsg() flags (MSG_DONTWAIT). Returns the bytes sent, or -1 with errno
 * set. At most KELO_FD_PASS_MAX descriptors. */
ssize_t kelo_fd_send(int socket, std::span<const struct iovec> data, std::span<const int> fds,
                     int flags = 0);
ssize_t kelo_fd_send(int socket, const void *data, std::size_t size, std::span<const int> fds,
                     int flags = 0);

/* What one receive brought. */
struct KeloFdReceived
{
  /* Bytes stored, 0 when the peer has closed (or sent an empty packet),
   * -1 with errno set when the call failed. */
  ssize_t size = -1;
  /* Descriptors that arrived, owned by the first n_fds slots. */
  std::size_t n_fds = 0;
  /* The packet was longer than the buffer; the rest is lost. */
  bool data_truncated = false;
  /* More descriptors came than there were slots; the others are closed. */
  bool fds_truncated = false;

  bool truncated() const noexcept { return data_truncated || fds_truncated; }
};

/* Receives one packet into @data and the descriptors that came with it
 * into @fds, each close-on-exec and owned from the moment it arrives, so
 * that no error path can leak one; a slot that is filled drops what it
 * held. Descriptors keep the numbers the kernel gave them: a caller that
 * keeps one from an untrusted peer moves it above the standard streams
 * (KeloFd::take). @flags are further recvmsg() flags (MSG_DONTWAIT).
 * At most KELO_FD_PASS_MAX slots. */
KeloFdReceived kelo_fd_receive(int socket, void *data, std::size_t size, std::span<KeloFd> fds,
                               int flags = 0);
