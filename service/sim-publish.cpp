/* sim-publish.cpp: published ports: listeners made in the machine's network
 * namespace before the run leaves it, and a forwarder process forked inside
 * the run, so that each listener it holds is still the machine's while each
 * socket it makes is the run's. One poll loop copies the bytes through a
 * bounded buffer per direction and passes each half-close on. */
#include "sim-publish.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include <gio/gio.h>

namespace {

/* A browser opens a handful of connections per page, a player one or two:
 * this many at once leaves room for several of each, while bounding the
 * memory and descriptors a run spends on them. Beyond it, newcomers wait in
 * the listener's queue until a connection ends. */
constexpr std::size_t max_links = 128;
constexpr int listen_backlog = 64;
constexpr std::size_t buffer_size = 64 * 1024;
/* A connection inside that neither completes nor is refused in this time
 * (a listener whose queue is full drops the handshake) is given up. */
constexpr gint64 connect_time = 5 * G_USEC_PER_SEC;

sockaddr_in
loopback(std::uint16_t port)
{
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

/* Closes @fd with a reset instead of an orderly end, so that the peer sees
 * that the other side failed rather than a reply that ended early. */
void
reset(KeloFd &fd)
{
  linger hard = { 1, 0 };
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  fd.reset();
}

/* Bytes on their way from one socket to the other. */
struct Direction
{
  std::unique_ptr<char[]> bytes{ new char[buffer_size] };
  std::size_t start = 0, end = 0;
  bool eof = false;  /* the sender has ended its side */
  bool shut = false; /* and the receiver has been told so */

  bool can_read() const { return !eof && end < buffer_size; }
  bool has_bytes() const { return start < end; }

  /* Moves what it can from @from to @to without blocking, and passes the
   * sender's end on once everything before it is delivered; FALSE when
   * either socket failed. */
  bool pump(int from, int to)
  {
    if (start > 0 && end == buffer_size) {
      memmove(bytes.get(), bytes.get() + start, end - start);
      end -= start;
      start = 0;
    }
    if (can_read()) {
      ssize_t n = recv(from, bytes.get() + end, buffer_size - end, 0);
      if (n > 0)
        end += (std::size_t)n;
      else if (n == 0)
        eof = true;
      else if (errno != EAGAIN && errno != EINTR)
        return false;
    }
    if (has_bytes()) {
      ssize_t n = send(to, bytes.get() + start, end - start, MSG_NOSIGNAL);
      if (n >= 0)
        start += (std::size_t)n;
      else if (errno != EAGAIN && errno != EINTR)
        return false;
      if (start == end)
        start = end = 0;
    }
    if (eof && !has_bytes() && !shut) {
      shutdown(to, SHUT_WR);
      shut = true;
    }
    return true;
  }
};

/* One connection from the machine, joined to one made inside the run. */
struct Link
{
  KeloFd outside, inside;
  std::uint16_t port = 0;
  bool connecting = true;
  gint64 deadline = 0;
  Direction up;   /* outside to inside */
  Direction down; /* inside to outside */

  bool finished() const { return up.shut && down.shut; }
};

class Forwarder
{
public:
  Forwarder(const std::vector<SimPublished> &ports, std::vector<KeloFd> &listeners)
      : ports_(ports), listeners_(listeners)
  {
  }

  [[noreturn]] void run()
  {
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<Link *> owners;
      watch(&fds, &owners);
      int n = poll(fds.data(), fds.size(), timeout());
      if (n < 0 && errno != EINTR) {
        g_warning("the forwarder of published ports stopped: poll failed: %s", g_strerror(errno));
        _exit(1);
      }
      if (n > 0)
        serve(fds, owners);
      tidy();
    }
  }

private:
  const std::vector<SimPublished> &ports_;
  std::vector<KeloFd> &listeners_;
  std::list<Link> links_;
  /* When accept ran out of descriptors: listening again at once would
   * only wake the loop for nothing. */
  gint64 retry_at_ = 0;

  static void add(std::vector<pollfd> *fds, std::vector<Link *> *owners, int fd, short events,
                  Link *link)
  {
    /* A socket without interest is left out: poll would report its hang-up
     * again and again while the other side catches up. */
    fds->push_back({ events ? fd : -1, events, 0 });
    owners->push_back(link);
  }

  void watch(std::vector<pollfd> *fds, std::vector<Link *> *owners)
  {
    bool accepting = links_.size() < max_links && g_get_monotonic_time() >= retry_at_;
    for (auto &l : listeners_)
      add(fds, owners, l.get(), accepting ? POLLIN : 0, nullptr);
    for (auto &link : links_) {
      if (link.connecting) {
        add(fds, owners, link.inside.get(), POLLOUT, &link);
        continue;
      }
      add(fds, owners, link.outside.get(),
          (short)((link.up.can_read() ? POLLIN : 0) | (link.down.has_bytes() ? POLLOUT : 0)),
          &link);
      add(fds, owners, link.inside.get(),
          (short)((link.down.can_read() ? POLLIN : 0) | (link.up.has_bytes() ? POLLOUT : 0)),
          &link);
    }
  }

  /* Until the next connection attempt is due to be given up, or accepting
   * is due to be tried again. */
  int timeout() const
  {
    gint64 first = retry_at_ > g_get_monotonic_time() ? retry_at_ : G_MAXINT64;
    for (const auto &link : links_)
      if (link.connecting)
        first = std::min(first, link.deadline);
    if (first == G_MAXINT64)
      return -1;
    gint64 left = (first - g_get_monotonic_time() + 999) / 1000;
    return (int)std::clamp<gint64>(left, 0, G_MAXINT);
  }

  void serve(const std::vector<pollfd> &fds, const std::vector<Link *> &owners)
  {
    for (std::size_t i = 0; i < listeners_.size(); i++)
      if (fds[i].revents)
        accept_all(i);
    Link *last = nullptr;
    for (std::size_t i = listeners_.size(); i < fds.size(); i++) {
      /* Each link once, however many of its sockets woke. */
      if (!fds[i].revents || owners[i] == last)
        continue;
      last = owners[i];
      step(*last);
    }
  }

  void accept_all(std::size_t which)
  {
    while (links_.size() < max_links) {
      KeloFd outside(
          accept4(listeners_[which].get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!outside.valid()) {
        if (errno == EMFILE || errno == ENFILE) {
          g_warning("127.0.0.1:%u: no descriptor left for another connection; "
                    "trying again in a second",
                    ports_[which].host_port);
          retry_at_ = g_get_monotonic_time() + G_USEC_PER_SEC;
        }
        return;
      }
      join(std::move(outside), ports_[which].port);
    }
  }

  /* Connects inside the run to @port for @outside. */
  void join(KeloFd outside, std::uint16_t port)
  {
    KeloFd inside(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!inside.valid()) {
      g_warning("published port %u: cannot make a socket inside the run: %s", port,
                g_strerror(errno));
      reset(outside);
      return;
    }
    sockaddr_in to = loopback(port);
    bool done = connect(inside.get(), (sockaddr *)&to, sizeof to) == 0;
    if (!done && errno != EINPROGRESS) {
      refused(outside, port, errno);
      return;
    }
    Link &link = links_.emplace_back();
    link.outside = std::move(outside);
    link.inside = std::move(inside);
    link.port = port;
    link.connecting = !done;
    link.deadline = g_get_monotonic_time() + connect_time;
  }

  void refused(KeloFd &outside, std::uint16_t port, int error)
  {
    g_info("published port %u: connecting to 127.0.0.1:%u in the run failed (%s): %s", port, port,
           g_strerror(error),
           error == ECONNREFUSED ? "nothing listens there yet" : "the connection is closed");
    reset(outside);
  }

  void step(Link &link)
  {
    if (link.connecting) {
      int error = 0;
      socklen_t size = sizeof error;
      if (getsockopt(link.inside.get(), SOL_SOCKET, SO_ERROR, &error, &size) < 0)
        error = errno;
      if (error) {
        refused(link.outside, link.port, error);
        return;
      }
      link.connecting = false;
    }
    if (!link.up.pump(link.outside.get(), link.inside.get())
        || !link.down.pump(link.inside.get(), link.outside.get())) {
      /* One side failed: the other learns it the same way. */
      reset(link.outside);
      reset(link.inside);
      return;
    }
    if (link.finished()) {
      link.outside.reset();
      link.inside.reset();
    }
  }

  /* Gives up the connections inside that took too long, and forgets the
   * links that have ended. */
  void tidy()
  {
    gint64 now = g_get_monotonic_time();
    for (auto &link : links_)
      if (link.connecting && now >= link.deadline)
        refused(link.outside, link.port, ETIMEDOUT);
    links_.remove_if([](const Link &link) { return !link.outside.valid(); });
  }
};

} // namespace

bool
sim_publish_parse(const char *text, std::vector<SimPublished> *ports, GError **error)
{
  g_auto(GStrv) parts = g_strsplit(text, ":", 3);
  guint n = g_strv_length(parts);
  guint64 numbers[2] = {};
  bool ok = n == 1 || n == 2;
  for (guint i = 0; ok && i < n; i++)
    ok = g_ascii_string_to_unsigned(parts[i], 10, 1, G_MAXUINT16, &numbers[i], nullptr);
  if (!ok) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                "--publish '%s': give PORT or HOSTPORT:PORT, each a number from 1 to 65535", text);
    return false;
  }
  SimPublished p;
  p.host_port = (std::uint16_t)numbers[0];
  p.port = (std::uint16_t)numbers[n - 1];
  for (const auto &q : *ports)
    if (q.host_port == p.host_port) {
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT,
                  "--publish '%s': host port %u is published already", text, p.host_port);
      return false;
    }
  ports->push_back(p);
  return true;
}

bool
SimPublisher::listen(const std::vector<SimPublished> &ports, GError **error)
{
  for (const auto &p : ports) {
    KeloFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    sockaddr_in at = loopback(p.host_port);
    if (fd.valid()) {
      /* A connection of the last run that lingers in TIME_WAIT does not
       * hold the port; a listener still does. */
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (!fd.valid() || bind(fd.get(), (sockaddr *)&at, sizeof at) < 0
        || ::listen(fd.get(), listen_backlog) < 0) {
      int e = errno;
      std::string why;
      if (e == EADDRINUSE)
        why = "that address is in use on this machine; stop what listens there, or choose a "
              "free host port (--publish HOSTPORT:"
              + std::to_string(p.port) + ")";
      else if (e == EACCES)
        why = "ports below 1024 need privileges; choose a higher host port (--publish 8080:"
              + std::to_string(p.port) + ")";
      else
        why = g_strerror(e);
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e),
                  "cannot publish port %u of the run at 127.0.0.1:%u: %s", p.port, p.host_port,
                  why.c_str());
      listeners_.clear();
      return false;
    }
    listeners_.push_back(std::move(fd));
  }
  ports_ = ports;
  return true;
}

bool
SimPublisher::start(GError **error)
{
  if (listeners_.empty())
    return true;
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno),
                "cannot start the forwarder of the published ports: %s", g_strerror(errno));
    return false;
  }
  if (pid_ == 0) {
    /* The forwarder goes with the run however the run ends, and a Ctrl-C
     * that reaches the whole terminal leaves it to the run to end it, so
     * that the command can still answer while it shuts down. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(0);
    signal(SIGINT, SIG_IGN);
    Forwarder(ports_, listeners_).run();
  }
  listeners_.clear();
  return true;
}

SimPublisher::~SimPublisher()
{
  /* The forwarder keeps nothing worth a tidy exit: the kernel closes its
   * listeners and connections. */
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR)
      ;
  }
}
