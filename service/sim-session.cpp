/* sim-session.cpp: the transport of a kelo-sim stream. */
#include "sim-session.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <time.h>

#include "sim-error.h"

namespace {

/* How long a free-running stream with every buffer out looks for one
 * coming back before it sleeps. */
constexpr gint64 FREE_RUN_SPIN_US = 50;

} // namespace

bool
sim_make_pair(SimEndpoint *ours, std::vector<KeloFd> *client, GError **error)
{
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
    return sim_refuse(error, KELO_ERROR_NO_RESOURCES,
                      std::string("socketpair: ") + g_strerror(errno));
  KeloFd theirs(sv[1]);
  int fl = fcntl(sv[0], F_GETFL);
  fcntl(sv[0], F_SETFL, fl | O_NONBLOCK);
  GError *e = nullptr;
  vesk_t *v = vesk_connect_socket(sv[0], FALSE, 0, 0, &e);
  if (!v) {
    close(sv[0]);
    std::string why = e ? e->message : "vesk";
    g_clear_error(&e);
    return sim_refuse(error, KELO_ERROR_IO, "Failed to wrap a stream socket: " + why);
  }
  *ours = SimEndpoint(v);
  client->push_back(std::move(theirs));
  return true;
}

void
SimReturnReader::close_descriptor(const vesk_received_t &r)
{
  if (r.kind == VESK_RECEIVED_MESSAGE && (r.header.flags & KELO_MSG_HAS_FD) && r.header.fd >= 0)
    close(r.header.fd);
}

bool
SimLoop::open(GError **error)
{
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!wake_.valid() || !epoll_.valid())
    return sim_refuse(error, KELO_ERROR_NO_RESOURCES, std::string("eventfd: ") + g_strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) < 0)
    return sim_refuse(error, KELO_ERROR_NO_RESOURCES, std::string("epoll: ") + g_strerror(errno));
  return true;
}

bool
SimLoop::watch(const SimEndpoint &ep, SimWatch *w)
{
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = w;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, ep.fd(), &ev) == 0;
}

void
SimLoop::wake()
{
  if (!wake_.valid())
    return;
  std::uint64_t one = 1;
  ssize_t r = write(wake_.get(), &one, sizeof one);
  (void)r;
}

void
SimLoop::drain_wake()
{
  std::uint64_t v;
  ssize_t r = read(wake_.get(), &v, sizeof v);
  (void)r;
}

int
SimLoop::wait(epoll_event *events, int size, gint64 timeout_us, bool look)
{
  /* Free-running with every buffer out, the next thing to happen is a
   * buffer coming back, usually within microseconds: looking for it for a
   * short while costs less than going to sleep and being woken, which on
   * both sides of the socket is most of the cost of a frame. A looking
   * stream holds a processor, so at most half of them look at once and the
   * clients keep the rest. */
  static std::atomic<int> looking{ 0 };
  static const int may_look = std::max(1, (int)std::thread::hardware_concurrency() / 2);
  if (timeout_us < 0 && look) {
    int n = 0;
    if (looking.fetch_add(1, std::memory_order_relaxed) < may_look) {
      gint64 until = g_get_monotonic_time() + FREE_RUN_SPIN_US;
      while ((n = epoll_wait(epoll_.get(), events, size, 0)) == 0 && g_get_monotonic_time() < until)
        sched_yield();
    }
    looking.fetch_sub(1, std::memory_order_relaxed);
    if (n != 0)
      return n;
  }
  if (timeout_us < 0)
    return epoll_wait(epoll_.get(), events, size, -1);
  timespec t = { time_t(timeout_us / G_USEC_PER_SEC), long(timeout_us % G_USEC_PER_SEC) * 1000 };
  return epoll_pwait2(epoll_.get(), events, size, &t, nullptr);
}

void
SimFrameBatch::add(vesk_t *endpoint, const KeloVeskBuffer &m, std::uint32_t slot, bool fd_was_sent)
{
  Entry &en = entry_[count_++];
  endpoint_ = endpoint;
  en.m = m;
  en.slot = slot;
  en.fd_was_sent = fd_was_sent;
}

int
SimFrameBatch::send()
{
  if (count_ == 0)
    return 0;
  for (int i = 0; i < count_; i++)
    out_[i] = { &entry_[i].m.header, &entry_[i].m.buffer_meta, sizeof entry_[i].m.buffer_meta };
  GError *e = nullptr;
  gssize sent = vesk_send_batch(endpoint_, gsize(count_), out_, &e);
  if (e) {
    why_ = e->message;
    g_error_free(e);
  }
  return sent < 0 ? 0 : int(sent);
}
