/* sim-fault.cpp: the fault modes of kelo-sim. */
#include "sim-fault.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <time.h>

#include <glib.h>

#include "qo-map.h"
#include "kelo-fd-pass.h"
#include "kelo-fd.h"
#include "kelo-vesk.h"
#include "sim-session.h"

// Makes a stream misbehave in one chosen way. The mode comes from the environment once, and a
// default-built SimFaultHooks keeps its own copy of it. One hook sends an extra packet ahead of a
// real frame; the other two send their own answer in place of a reply and return true when they
// have done so. A failed injection never raises an error to the caller: it is dropped or shown
// only through the sent flag.
bool
sim_fault_parse(const char *name, SimFault *fault)
{
  static const struct
  {
    const char *name;
    SimFault fault;
  } modes[] = {
    { "malformed-frames", SimFault::MALFORMED_FRAMES },
    { "wrong-fds", SimFault::WRONG_FDS },
    { "bad-maps", SimFault::BAD_MAPS },
    { "foreign-errors", SimFault::FOREIGN_ERRORS },
  };
  for (const auto &m : modes)
    if (!std::strcmp(name, m.name)) {
      *fault = m.fault;
      return true;
    }
  return false;
}

SimFault
sim_fault()
{
  // Initialised on the first call and fixed from then on, so the variable must be set before that;
  // a later change has no effect.
  static const SimFault fault = [] {
    SimFault f = SimFault::NONE;
    const char *name = g_getenv("KELO_SIM_FAULT");
    // Unset and empty both mean no fault, without a warning. An unknown name leaves f as it was,
    // so NONE is returned after the warning.
    if (name && *name && !sim_fault_parse(name, &f))
      g_warning("unknown fault mode '%s' ignored", name);
    return f;
  }();
  return fault;
}

void
SimFaultHooks::before_frame(vesk_t *ep, const KeloVeskBuffer &m, int fd) const
{
  if ((fault_ != SimFault::MALFORMED_FRAMES && fault_ != SimFault::WRONG_FDS) || fd < 0
      || !(m.buffer_meta.sequence_nbr & 1))
    return;
  KeloFd one(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!one.valid())
    return;
  vesk_message_t h = m.header;
  h.flags = KELO_MSG_HAS_FD;
  h.fd = one.get();
  GError *e = nullptr;
  if (fault_ == SimFault::MALFORMED_FRAMES) {
    (void)vesk_send_message(ep, &h, &m.buffer_meta, sizeof m.buffer_meta / 2, &e);
    g_clear_error(&e);
    return;
  }
  /* Two descriptors on one message: vesk never sends that, so the packet is
   * framed here as vesk frames it. */
  KeloFd two(fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!two.valid())
    return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::uint64_t stamp = std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
  iovec pieces[] = { { &stamp, sizeof stamp },
                     { &h, sizeof h },
                     { const_cast<KeloStreamVeskData *>(&m.buffer_meta), sizeof m.buffer_meta } };
  const int fds[2] = { one.get(), two.get() };
  (void)kelo_fd_send(vesk_get_socket_fd(ep), pieces, fds, MSG_DONTWAIT);
}

bool
SimFaultHooks::replace_map_reply(vesk_t *ep, std::uint32_t type, bool *sent)
{
  // Replies are counted only under this fault, and over all types together: if info is reply 1 and
  // settings reply 2, info goes out intact and settings is replaced.
  if (fault_ != SimFault::BAD_MAPS || (++map_replies_ & 1) != 0)
    return false;
  /* A length that agrees with the bytes, and bytes that are no map. */
  static const std::uint8_t garbage[] = { 0xff, 0xfe, 0x13, 0x37, 0x00, 0x42, 0xff, 0xff };
  vesk_message_t h{};
  h.type = type | KELO_MSG_FLAG_REPLY;
  std::uint64_t len = sizeof garbage;
  iovec pieces[] = { { &h, sizeof h },
                     { &len, sizeof len },
                     { const_cast<std::uint8_t *>(garbage), sizeof garbage } };
  GError *e = nullptr;
  *sent = vesk_send_iovec(ep, 3, pieces, &e);
  g_clear_error(&e);
  return true;
}

bool
SimFaultHooks::refuse_key_frame(vesk_t *ep, bool *sent)
{
  if (fault_ != SimFault::FOREIGN_ERRORS)
    return false;
  qo::map m = kelo_vesk_error_map(42, "sim-foreign-error-quark", "Foreign failure %s%n%x");
  *sent = kelo_vesk_send_qo(ep, KELO_MSG_ERROR, m, nullptr) != FALSE;
  return true;
}
