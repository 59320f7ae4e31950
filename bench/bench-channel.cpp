/* bench-channel.cpp: the crop read beside one bounds-checked load from a
 * shared mapping, and the queued frame-rate request beside the same
 * message queued with bare sd-bus.
 *
 * The crop read needs a TREL channel service at its machine-wide address:
 * it is served once from a private mount and network namespace that only
 * the set-up enters (root only; skipped otherwise). The frame-rate pair
 * needs a bus: a private dbus-daemon with the session configuration plays
 * the system bus; nothing owns the service's name there, so the requests
 * are written and dropped by the daemon, the same for both. */
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "kelo-bus.h"
#include "kelo-channel-private.h"
#include "kelo-fd-pass.h"

namespace {

constexpr unsigned bench_channel = 5;
constexpr std::size_t table_bytes = 4096;

std::string
errno_text(const char *what)
{
  return std::string(what) + ": " + strerror(errno);
}

/* One crop-readable channel, set up once. */
struct TrelSetup
{
  KeloChannel *channel = nullptr;
  const std::uint8_t *shared = nullptr; /* a second read-only mapping of the table */
  std::string skip;

  TrelSetup();
};

/* Serves one hello carrying @aux and @table on @listener, keeping the
 * connection open for the life of the program. */
void
serve_one_hello(int listener, int aux, int table)
{
  int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0)
    return;
  std::uint8_t hello[KELO_TREL_HELLO_SIZE] = {};
  std::uint32_t size = GUINT32_TO_LE(table_bytes);
  memcpy(hello + KELO_TREL_HELLO_TABLE_SIZE, &size, sizeof size);
  const int fds[2] = { aux, table };
  if (kelo_fd_send(conn, hello, sizeof hello, fds) < 0)
    close(conn);
}

/* Enters a private namespace with its own /run/trel, returns there the
 * reason it could not, or "". */
std::string
enter_private_trel_namespace()
{
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) < 0)
    return errno_text("unshare");
  if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) < 0)
    return errno_text("making / private");
  struct stat st;
  bool have_dir = stat("/run/trel", &st) == 0 && S_ISDIR(st.st_mode);
  if (mount("tmpfs", have_dir ? "/run/trel" : "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
      < 0)
    return errno_text("mounting tmpfs");
  if (!have_dir && mkdir("/run/trel", 0755) < 0)
    return errno_text("mkdir /run/trel");
  return "";
}

/* Returns this thread to the namespaces @old_mnt and @old_net name. Only a
 * thread that shares its file-system context with no other may change its
 * mount namespace, and the hello server's thread shares it: pthread_join()
 * returns once that thread has let go of its memory, which the kernel does
 * just before it lets go of the context, so the first attempts may still
 * see it there and fail with EINVAL. */
bool
leave_private_namespace(int old_mnt, int old_net)
{
  for (int attempt = 0; attempt < 1000; attempt++) {
    if (setns(old_mnt, CLONE_NEWNS) == 0)
      return setns(old_net, CLONE_NEWNET) == 0;
    if (errno != EINVAL)
      return false;
    g_usleep(1000);
  }
  return false;
}

TrelSetup::TrelSetup()
{
  if (geteuid() != 0) {
    skip = "needs root for a private mount and network namespace";
    return;
  }
  int table = memfd_create("bench-trel-table", MFD_CLOEXEC);
  int aux = eventfd(0, EFD_CLOEXEC);
  if (table < 0 || aux < 0 || ftruncate(table, table_bytes) < 0) {
    skip = errno_text("memfd");
    return;
  }
  void *rw = mmap(nullptr, table_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, table, 0);
  void *ro = mmap(nullptr, table_bytes, PROT_READ, MAP_SHARED, table, 0);
  if (rw == MAP_FAILED || ro == MAP_FAILED) {
    skip = errno_text("mmap");
    return;
  }
  auto *record = reinterpret_cast<KeloTrelRecord *>(static_cast<std::uint8_t *>(rw)
                                                    + KELO_TREL_TABLE_HEADER_SIZE
                                                    + bench_channel * sizeof(KeloTrelRecord));
  record->channel = GUINT32_TO_LE(bench_channel);
  record->crop = GUINT64_TO_LE(std::uint64_t(1080) << 48 | std::uint64_t(1920) << 32);
  shared = static_cast<const std::uint8_t *>(ro);

  /* Only this thread moves; it comes back once the first crop read holds
   * the connection and the mapping. */
  int old_mnt = open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  int old_net = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int old_cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (old_mnt < 0 || old_net < 0) {
    skip = errno_text("opening /proc/thread-self/ns");
    return;
  }
  skip = enter_private_trel_namespace();
  if (skip.empty()) {
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, KELO_TREL_SOCKET_PATH, sizeof(KELO_TREL_SOCKET_PATH));
    if (listener < 0
        || bind(listener, reinterpret_cast<struct sockaddr *>(&addr),
                offsetof(struct sockaddr_un, sun_path) + sizeof(KELO_TREL_SOCKET_PATH))
               < 0
        || listen(listener, 1) < 0) {
      skip = errno_text("listening on " KELO_TREL_SOCKET_PATH);
    } else {
      std::thread server(serve_one_hello, listener, aux, table);
      channel = kelo_channel_get(bench_channel, nullptr);
      GError *error = nullptr;
      guint x, y, w, h;
      if (!kelo_channel_get_crop(channel, &x, &y, &w, &h, &error)) {
        skip = std::string("first crop read: ") + error->message;
        g_error_free(error);
      }
      server.join();
    }
    if (listener >= 0)
      close(listener);
  }
  if (!leave_private_namespace(old_mnt, old_net)) {
    fprintf(stderr, "bench-channel: cannot leave the private namespace: %s\n", strerror(errno));
    abort();
  }
  if (old_cwd >= 0 && fchdir(old_cwd) < 0)
    fprintf(stderr, "bench-channel: cannot return to the old directory\n");
  for (int fd : { old_mnt, old_net, old_cwd, table, aux })
    if (fd >= 0)
      close(fd);
}

/* Skips the benchmark, saying why, when the set-up it needs failed. */
bool
set_up_failed(benchmark::State &state, const std::string &skip)
{
  if (skip.empty())
    return false;
  state.SkipWithError(skip.c_str());
  return true;
}

TrelSetup &
trel_setup()
{
  static TrelSetup setup;
  return setup;
}

void
BM_SharedWordLoad(benchmark::State &state)
{
  TrelSetup &t = trel_setup();
  if (set_up_failed(state, t.skip))
    return;
  unsigned index = bench_channel;
  for (auto _ : state) {
    benchmark::DoNotOptimize(index);
    std::uint64_t word = 0;
    if (index < KELO_TREL_TABLE_RECORDS)
      word = __atomic_load_n(
          reinterpret_cast<const std::uint64_t *>(t.shared + KELO_TREL_TABLE_HEADER_SIZE
                                                  + index * sizeof(KeloTrelRecord) + 8),
          __ATOMIC_RELAXED);
    benchmark::DoNotOptimize(word);
  }
}
BENCHMARK(BM_SharedWordLoad);

void
BM_ChannelCropRead(benchmark::State &state)
{
  TrelSetup &t = trel_setup();
  if (set_up_failed(state, t.skip))
    return;
  guint x, y, width, height;
  for (auto _ : state) {
    gboolean ok = kelo_channel_get_crop(t.channel, &x, &y, &width, &height, nullptr);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(width);
  }
  if (width != 1920 || height != 1080)
    state.SkipWithError("wrong crop read");
}
BENCHMARK(BM_ChannelCropRead);

/* A dbus-daemon of our own that plays the system bus for this thread. */
struct BusSetup
{
  pid_t daemon = -1;
  std::string address;
  std::string skip;

  BusSetup();
  ~BusSetup()
  {
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitpid(daemon, nullptr, 0);
    }
  }
};

BusSetup::BusSetup()
{
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) {
    skip = errno_text("pipe2");
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    /* Benchmarks run on the main thread, so the daemon dies with us. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (dup2(fds[1], 3) < 0)
      _exit(127);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--print-address=3", "--nofork",
           "--nopidfile", "--nosyslog", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    skip = errno_text("fork");
    return;
  }
  daemon = pid;
  char buf[512];
  std::size_t len = 0;
  while (len < sizeof buf - 1 && address.empty()) {
    struct pollfd pfd = { fds[0], POLLIN, 0 };
    if (poll(&pfd, 1, 10000) <= 0)
      break;
    ssize_t n = read(fds[0], buf + len, sizeof buf - 1 - len);
    if (n <= 0)
      break;
    len += std::size_t(n);
    if (char *nl = static_cast<char *>(memchr(buf, '\n', len)))
      address.assign(buf, nl);
  }
  close(fds[0]);
  if (address.empty()) {
    skip = "dbus-daemon --session did not start";
    return;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  /* The thread's connection must be ours, never the machine's bus. */
  sd_bus *bus = kelo_bus_get(nullptr);
  const char *connected = nullptr;
  if (!bus || sd_bus_get_address(bus, &connected) < 0 || address != connected)
    skip = "this thread's bus connection was opened before the private bus started";
}

BusSetup &
bus_setup()
{
  static BusSetup setup;
  return setup;
}

void
BM_ChannelSetFramerate(benchmark::State &state)
{
  if (set_up_failed(state, bus_setup().skip))
    return;
  g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
  for (auto _ : state) {
    if (!kelo_channel_set_framerate(channel, 30.0, nullptr)) {
      state.SkipWithError("kelo_channel_set_framerate failed");
      break;
    }
  }
  sd_bus_flush(kelo_bus_get(nullptr));
}
BENCHMARK(BM_ChannelSetFramerate);

/* The same message on the same connection with bare sd-bus, under the same
 * bound on the write queue, so both wait equally for the bus. */
void
BM_RawSdBusCallAsync(benchmark::State &state)
{
  if (set_up_failed(state, bus_setup().skip))
    return;
  sd_bus *bus = kelo_bus_get(nullptr);
  const double fps = 30.0;
  for (auto _ : state) {
    sd_bus_message *m = nullptr;
    if (sd_bus_message_new_method_call(bus, &m, KELO_BUS_NAME, KELO_BUS_CHANNEL_PATH_PREFIX "0",
                                       KELO_BUS_CHANNEL_INTERFACE, "SetFramerate")
            < 0
        || sd_bus_message_append_basic(m, SD_BUS_TYPE_DOUBLE, &fps) < 0) {
      state.SkipWithError("building the message failed");
      sd_bus_message_unref(m);
      break;
    }
    uint64_t queued = 0;
    sd_bus_get_n_queued_write(bus, &queued);
    if (queued > 16)
      sd_bus_flush(bus);
    int r = sd_bus_call_async(bus, nullptr, m, nullptr, nullptr, KELO_BUS_TIMEOUT_USEC);
    sd_bus_message_unref(m);
    if (r < 0) {
      state.SkipWithError("sd_bus_call_async failed");
      break;
    }
  }
  sd_bus_flush(bus);
}
BENCHMARK(BM_RawSdBusCallAsync);

/* A round trip to the bus daemon itself (its Peer.Ping), through the call
 * the library makes for every request that waits, and bare. The difference
 * is what the library adds per call, its sweep of unclaimed replies
 * included. */
sd_bus_message *
new_ping(sd_bus *bus)
{
  sd_bus_message *m = nullptr;
  if (sd_bus_message_new_method_call(bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Peer", "Ping")
      < 0)
    return nullptr;
  return m;
}

/* One ping with bare sd-bus; the sd-bus result. */
int
raw_ping(sd_bus *bus)
{
  sd_bus_message *m = new_ping(bus);
  sd_bus_message *reply = nullptr;
  int r = m ? sd_bus_call(bus, m, KELO_BUS_TIMEOUT_USEC, nullptr, &reply) : -ENOMEM;
  sd_bus_message_unref(reply);
  sd_bus_message_unref(m);
  return r;
}

/* The frame-rate benchmarks leave the daemon a backlog of requests to
 * route, each answered with an error since no service owns the name; a
 * first ping, untimed, waits them out and the sweep frees the answers. */
sd_bus *
settled_bus()
{
  sd_bus *bus = kelo_bus_get(nullptr);
  raw_ping(bus);
  kelo_bus_drop_unclaimed(bus);
  return bus;
}

void
BM_BusCallPing(benchmark::State &state)
{
  if (set_up_failed(state, bus_setup().skip))
    return;
  sd_bus *bus = settled_bus();
  for (auto _ : state) {
    KeloBusMessagePtr m(new_ping(bus));
    if (!m || !kelo_bus_call(bus, m.get(), nullptr)) {
      state.SkipWithError("the ping failed");
      break;
    }
  }
}
BENCHMARK(BM_BusCallPing)->UseRealTime();

void
BM_RawSdBusCallPing(benchmark::State &state)
{
  if (set_up_failed(state, bus_setup().skip))
    return;
  sd_bus *bus = settled_bus();
  for (auto _ : state)
    if (raw_ping(bus) < 0) {
      state.SkipWithError("the ping failed");
      break;
    }
}
BENCHMARK(BM_RawSdBusCallPing)->UseRealTime();

} // namespace
