/* kelo-fd-pass.cpp: descriptors in the control data of one packet. */
#include "kelo-fd-pass.h"

#include <cstring>

#include <sys/socket.h>

#include "kelo-check.h"

namespace {

/* Room for the control data of the largest packet, aligned as headers are. */
union Control {
  char bytes[CMSG_SPACE(KELO_FD_PASS_MAX * sizeof(int))];
  struct cmsghdr align;
};

} // namespace

ssize_t
kelo_fd_send(int socket, std::span<const struct iovec> data, std::span<const int> fds, int flags)
{
  KELO_CHECK(fds.size() <= KELO_FD_PASS_MAX, "fds.size() <= KELO_FD_PASS_MAX");
  struct msghdr msg = {};
  msg.msg_iov = const_cast<struct iovec *>(data.data());
  msg.msg_iovlen = data.size();
  Control control;
  if (!fds.empty()) {
    const std::size_t length = fds.size() * sizeof(int);
    /* Only the part that is sent, padding included, so that no byte of the
     * stack goes out unset. */
    std::memset(control.bytes, 0, CMSG_SPACE(length));
    msg.msg_control = control.bytes;
    msg.msg_controllen = CMSG_SPACE(length);
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(length);
    std::memcpy(CMSG_DATA(c), fds.data(), length);
  }
  return sendmsg(socket, &msg, flags | MSG_NOSIGNAL);
}

ssize_t
kelo_fd_send(int socket, const void *data, std::size_t size, std::span<const int> fds, int flags)
{
  const struct iovec piece = { const_cast<void *>(data), size };
  return kelo_fd_send(socket, std::span(&piece, 1), fds, flags);
}

KeloFdReceived
kelo_fd_receive(int socket, void *data, std::size_t size, std::span<KeloFd> fds, int flags)
{
  KELO_CHECK(fds.size() <= KELO_FD_PASS_MAX, "fds.size() <= KELO_FD_PASS_MAX");
  struct iovec piece = { data, size };
  struct msghdr msg = {};
  msg.msg_iov = &piece;
  msg.msg_iovlen = 1;
  Control control;
  /* Without slots there is no room either: descriptors that come anyway
   * are closed by the kernel and show as truncation. */
  if (!fds.empty()) {
    msg.msg_control = control.bytes;
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
  }

  KeloFdReceived got;
  got.size = recvmsg(socket, &msg, flags | MSG_CMSG_CLOEXEC);
  if (got.size < 0)
    return got;
  got.data_truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  got.fds_truncated = (msg.msg_flags & MSG_CTRUNC) != 0;

  for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
      continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; i++) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      /* The padding of the control data may hold one more than asked for:
       * it is closed like those the kernel had no room for. */
      KeloFd owned(fd);
      if (got.n_fds < fds.size())
        fds[got.n_fds++] = std::move(owned);
      else
        got.fds_truncated = true;
    }
  }
  return got;
}
