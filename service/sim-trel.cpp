/* sim-trel.cpp: the TREL channel service. */
#include "sim-trel.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <gio/gio.h>
#include <glib-unix.h>

#include "kelo-fd-pass.h"
#include "sim-memfd.h"

namespace {

// Publishes channel crops and frame rates in a shared memory table and hands its descriptors to
// whoever connects. start() fills the table before it listens, so the first client already finds
// the configured channels that fit. Connections are accepted and dropped on the given main
// context, and each gets one hello. Later changes go straight into the table, then raise the
// generation and signal the event descriptor.
int
listen_on(const sockaddr_un &addr, socklen_t len)
{
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (bind(fd, (const sockaddr *)&addr, len) < 0 || listen(fd, 64) < 0) {
    // close() may overwrite errno, which the caller logs.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool
answers(const sockaddr_un &addr, socklen_t len)
{
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  // A socket file with no listener behind it refuses the connection, so only a live service gives
  // true.
  bool ok = connect(fd, (const sockaddr *)&addr, len) == 0;
  close(fd);
  return ok;
}

} // namespace

SimTrel::~SimTrel()
{
  for (GSList *l = sources_; l; l = l->next) {
    // Destroying detaches the watch from the context, so no callback runs on a dead object; the
    // unref then drops the list's own reference.
    g_source_destroy((GSource *)l->data);
    g_source_unref((GSource *)l->data);
  }
  g_slist_free(sources_);
  if (unlink_path_)
    unlink(KELO_TREL_SOCKET_PATH);
}

bool
SimTrel::start(const SimConfig &config, GMainContext *context, GError **error)
{
  context_ = context;
  /* Sealed, the size is fixed for good: no client can make our stores or
   * another client's reads fault. */
  table_fd_ = sim_memfd_new("kelo-sim-trel", SIM_TREL_TABLE_SIZE, error);
  if (!table_fd_.valid())
    return false;
  void *p
      = mmap(nullptr, SIM_TREL_TABLE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, table_fd_.get(), 0);
  if (p == MAP_FAILED) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "TREL mmap: %s",
                g_strerror(errno));
    return false;
  }
  table_ = KeloMapping(p, SIM_TREL_TABLE_SIZE);
  /* Clients get a read-only description of the table: a client must not be
   * able to change what every other client reads. */
  char self[64];
  g_snprintf(self, sizeof self, "/proc/self/fd/%d", table_fd_.get());
  // Opening through /proc makes a new file description with its own access mode; a dup() would
  // share the writable one.
  table_ro_fd_.reset(open(self, O_RDONLY | O_CLOEXEC));
  if (!table_ro_fd_.valid()) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "TREL table: %s",
                g_strerror(errno));
    return false;
  }
  event_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  KeloTrelTableHeader *head = header();
  std::memcpy(head->magic, KELO_TREL_TABLE_MAGIC, sizeof head->magic);
  head->version = KELO_TREL_TABLE_VERSION;
  head->records = KELO_TREL_TABLE_RECORDS;
  head->record_size = sizeof(KeloTrelRecord);
  // Channel ids index the table directly and may leave gaps, so each record is marked first and
  // the configured ones overwrite the mark. With ids 0 and 2, record 1 stays KELO_TREL_NO_CHANNEL.
  for (std::uint32_t n = 0; n < KELO_TREL_TABLE_RECORDS; n++)
    record(n)->channel = KELO_TREL_NO_CHANNEL;
  for (const auto &ch : config.channels) {
    if (ch.id >= KELO_TREL_TABLE_RECORDS)
      continue;
    record(ch.id)->channel = ch.id;
    record(ch.id)->source = ch.source;
    set_crop(ch.id, ch.crop);
    set_framerate(ch.id, ch.framerate);
  }
  // The order is that of the hello, which copies these four bytes as one block.
  counts_[0] = (std::uint8_t)config.input_count;
  counts_[1] = (std::uint8_t)config.count(SimChannelKind::PLAIN);
  counts_[2] = (std::uint8_t)config.count(SimChannelKind::VIEW);
  counts_[3] = (std::uint8_t)config.count(SimChannelKind::WARP);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, KELO_TREL_SOCKET_PATH);
  mkdir("/run/trel", 0755);
  /* A socket file left by a service that is gone is replaced; one that
   * still answers belongs to another service and is left alone. */
  if (!answers(addr, sizeof addr))
    unlink(KELO_TREL_SOCKET_PATH);
  path_fd_.reset(listen_on(addr, sizeof addr));
  if (path_fd_.valid()) {
    chmod(KELO_TREL_SOCKET_PATH, 0666);
    unlink_path_ = true;
  } else
    g_info("TREL: cannot listen on %s: %s", KELO_TREL_SOCKET_PATH, g_strerror(errno));

  sockaddr_un abs{};
  abs.sun_family = AF_UNIX;
  // An abstract name starts after a zero byte and is compared over its full length. The
  // terminating zero that sizeof counts is therefore part of the name, and clients must pass the
  // same length.
  std::memcpy(abs.sun_path + 1, KELO_TREL_ABSTRACT_NAME, sizeof KELO_TREL_ABSTRACT_NAME);
  socklen_t abs_len = offsetof(sockaddr_un, sun_path) + 1 + sizeof KELO_TREL_ABSTRACT_NAME;
  abstract_fd_.reset(listen_on(abs, abs_len));
  if (!abstract_fd_.valid())
    g_info("TREL: cannot listen on @%s: %s", KELO_TREL_ABSTRACT_NAME, g_strerror(errno));

  if (!listening()) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "TREL: no address could be bound");
    return false;
  }
  for (int fd : { path_fd_.get(), abstract_fd_.get() })
    if (fd >= 0) {
      GSource *s = g_unix_fd_source_new(fd, G_IO_IN);
      g_source_set_callback(s, (GSourceFunc)(void (*)())on_accept, this, nullptr);
      g_source_attach(s, context_);
      sources_ = g_slist_prepend(sources_, s);
    }
  return true;
}

KeloTrelRecord *
SimTrel::record(std::uint32_t id) const
{
  // The header size is counted in bytes, the id in whole records. The range is not checked here;
  // callers keep id below KELO_TREL_TABLE_RECORDS.
  return reinterpret_cast<KeloTrelRecord *>(static_cast<std::uint8_t *>(table_.get())
                                            + KELO_TREL_TABLE_HEADER_SIZE)
         + id;
}

void
SimTrel::set_crop(std::uint32_t id, const std::uint32_t crop[4])
{
  if (id >= KELO_TREL_TABLE_RECORDS || !table_.get())
    return;
  // All four crop values go into one 64-bit word, so a reader sees the old crop or the new one and
  // never a mix.
  std::atomic_ref<std::uint64_t>(record(id)->crop)
      .store(kelo_trel_crop_word(crop[0], crop[1], crop[2], crop[3]), std::memory_order_release);
  bump();
}

void
SimTrel::set_framerate(std::uint32_t id, double fps)
{
  if (id >= KELO_TREL_TABLE_RECORDS || !table_.get())
    return;
  // The rate is kept in thousandths, rounded to the nearest: 29.97 becomes 29970 and 30 becomes
  // 30000.
  std::atomic_ref<std::uint64_t>(record(id)->framerate)
      .store((std::uint64_t)(fps * 1000.0 + 0.5), std::memory_order_release);
  bump();
}

void
SimTrel::bump()
{
  // Must follow the store of the value: a client that reads the new generation with an acquire
  // load then also finds the new value.
  std::atomic_ref<std::uint64_t>(header()->generation).fetch_add(1, std::memory_order_release);
  if (event_fd_.valid()) {
    std::uint64_t one = 1;
    ssize_t r = write(event_fd_.get(), &one, sizeof one);
    (void)r; /* a full counter already says "changed" */
  }
}

gboolean
SimTrel::on_accept(int fd, GIOCondition, gpointer data)
{
  auto *self = static_cast<SimTrel *>(data);
  for (;;) {
    // The listener is non-blocking, so the loop takes every waiting connection and ends when none
    // is left instead of stalling the main context.
    int c = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0)
      break;
    self->send_hello(c);
    /* The connection stays open until the client hangs up; it reads nothing
     * from us after the hello, and anything it sends is dropped. */
    GSource *s = g_unix_fd_source_new(c, (GIOCondition)(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_callback(s, (GSourceFunc)(void (*)())on_client, self, nullptr);
    g_source_attach(s, self->context_);
    self->sources_ = g_slist_prepend(self->sources_, s);
  }
  return G_SOURCE_CONTINUE;
}

gboolean
SimTrel::on_client(int fd, GIOCondition cond, gpointer data)
{
  auto *self = static_cast<SimTrel *>(data);
  char junk[64];
  // recv() gives 0 once the peer has closed, which ends the watch just as a hang-up or an error
  // does.
  if (!(cond & (G_IO_HUP | G_IO_ERR)) && recv(fd, junk, sizeof junk, MSG_DONTWAIT) > 0)
    return G_SOURCE_CONTINUE;
  GSource *s = g_main_current_source();
  // The list's reference is dropped here and G_SOURCE_REMOVE makes GLib drop its own; if the
  // source stayed listed, the destructor would unreference it again.
  self->sources_ = g_slist_remove(self->sources_, s);
  close(fd);
  g_source_unref(s);
  return G_SOURCE_REMOVE;
}

void
SimTrel::send_hello(int client)
{
  std::uint8_t hello[KELO_TREL_HELLO_SIZE] = {};
  std::uint32_t magic = KELO_TREL_MAGIC, size = (std::uint32_t)SIM_TREL_TABLE_SIZE;
  std::uint64_t gen
      = std::atomic_ref<std::uint64_t>(header()->generation).load(std::memory_order_acquire);
  std::int32_t none = -1;
  std::memcpy(hello + KELO_TREL_HELLO_MAGIC, &magic, 4);
  std::memcpy(hello + KELO_TREL_HELLO_TABLE_SIZE, &size, 4);
  std::memcpy(hello + KELO_TREL_HELLO_GENERATION, &gen, 8);
  std::memcpy(hello + KELO_TREL_HELLO_AUX_FD, &none, 4);
  std::memcpy(hello + KELO_TREL_HELLO_TABLE_FD, &none, 4);
  static_assert(KELO_TREL_HELLO_WARPS - KELO_TREL_HELLO_INPUTS + 1 == sizeof counts_);
  std::memcpy(hello + KELO_TREL_HELLO_INPUTS, counts_, sizeof counts_);

  const int fds[2] = { event_fd_.get(), table_ro_fd_.get() };
  if (kelo_fd_send(client, hello, sizeof hello, fds) != (ssize_t)sizeof hello)
    g_info("TREL: hello not sent: %s", g_strerror(errno));
}
