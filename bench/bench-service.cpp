/* bench-service.cpp: a private bus and a kelo-sim serving on it. */
#include "bench-service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <glib.h>
#include <glib/gstdio.h>

// Starts a message bus and a service on it as child processes, and takes both down again with
// their temporary directory. The constructor goes in strict order: directory and configurations,
// bus, bus address read back through a pipe, optional shared counter, then the service, which
// needs that address in its environment. A step that fails returns early with ready_ still false,
// and the destructor removes whatever had been made by then. Clients run through run_client, which
// points their environment at the same address.
std::string
bench_beside_self(const char *relative)
{
  g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
  // A program at /b/bench/x gives /b/bench; if the link cannot be read, the path is relative to
  // the current directory.
  g_autofree char *dir = g_path_get_dirname(self ? self : ".");
  return std::string(dir) + "/" + relative;
}

namespace {

/* Reads until @fd has something or @ms pass; the text read goes to @out. */
bool
read_some(int fd, int ms, std::string *out)
{
  pollfd p{ fd, POLLIN, 0 };
  // A timeout gives 0 and an error -1, so both count as nothing read.
  if (poll(&p, 1, ms) != 1)
    return false;
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0)
    return false;
  out->append(buf, std::size_t(n));
  return true;
}

} // namespace

BenchService::BenchService(const char *name, const char *device)
{
  std::string pattern = std::string("kelo-bench-") + name + "-XXXXXX";
  dir_ = g_dir_make_tmp(pattern.c_str(), nullptr);
  if (!dir_)
    return;
  std::string conf = std::string(dir_) + "/bus.conf";
  std::string text = "<busconfig><type>system</type><listen>unix:path=" + std::string(dir_)
                     + "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                       "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"*\"/>"
                       "<allow receive_type=\"*\"/></policy></busconfig>";
  std::string config = std::string(dir_) + "/device.conf";
  if (!g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr)
      || !g_file_set_contents(config.c_str(), device, -1, nullptr))
    return;
  int p[2];
  if (pipe(p) < 0)
    return;
  bus_ = fork();
  if (bus_ == 0) {
    close(p[0]);
    std::string print = "--print-address=" + std::to_string(p[1]);
    std::string cfg = "--config-file=" + conf;
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execlp("dbus-daemon", "dbus-daemon", cfg.c_str(), "--nofork", "--nopidfile", print.c_str(),
           (char *)nullptr);
    _exit(127);
  }
  // With the parent's write end closed, a bus that exits early shows as end of file and ends the
  // loop below instead of using up its timeout.
  close(p[1]);
  // The address may arrive in pieces, so reading goes on to the newline; the ten seconds apply to
  // each wait, not to the total.
  while (address_.find('\n') == std::string::npos && read_some(p[0], 10000, &address_))
    ;
  close(p[0]);
  if (address_.find('\n') == std::string::npos)
    return;
  address_.resize(address_.find('\n'));

  /* The counter the preloaded service adds its allocations to; without
   * the preload module the counter stays unavailable. */
  std::string counter = bench_beside_self("kelo-bench-alloc.so");
  // No close-on-exec flag, so the descriptor number passed in KELO_BENCH_ALLOC_FD is still open
  // after the exec.
  int shared = memfd_create("kelo-bench-allocations", 0);
  if (shared >= 0 && ftruncate(shared, sizeof(std::uint64_t)) == 0
      && g_file_test(counter.c_str(), G_FILE_TEST_EXISTS)) {
    void *m = mmap(nullptr, sizeof(std::uint64_t), PROT_READ, MAP_SHARED, shared, 0);
    if (m != MAP_FAILED)
      allocations_ = static_cast<const std::uint64_t *>(m);
  }

  if (pipe(p) < 0)
    return;
  const char *named = g_getenv("KELO_SIM");
  std::string sim = named ? named : bench_beside_self("../service/kelo-sim");
  sim_ = fork();
  if (sim_ == 0) {
    close(p[0]);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    setenv("KELO_SIM_READY_FD", std::to_string(p[1]).c_str(), 1);
    if (allocations_) {
      setenv("LD_PRELOAD", counter.c_str(), 1);
      setenv("KELO_BENCH_ALLOC_FD", std::to_string(shared).c_str(), 1);
    }
    execl(sim.c_str(), "kelo-sim", "serve", "--private", "--config", config.c_str(),
          (char *)nullptr);
    _exit(127);
  }
  // The mapping outlives the descriptor, so allocations() can go on reading.
  if (shared >= 0)
    close(shared);
  close(p[1]);
  std::string ready;
  // Any byte means ready; end of file or twenty seconds of silence does not.
  ready_ = read_some(p[0], 20000, &ready);
  close(p[0]);
}

BenchService::~BenchService()
{
  // The service goes before the bus it uses. The check matters: kill with -1 would signal every
  // process it may.
  for (pid_t pid : { sim_, bus_ })
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  if (!dir_)
    return;
  /* Whatever the run left there: the configurations, the bus socket, a
   * plugin registry. */
  if (GDir *d = g_dir_open(dir_, 0, nullptr)) {
    while (const char *name = g_dir_read_name(d))
      g_unlink((std::string(dir_) + "/" + name).c_str());
    g_dir_close(d);
  }
  g_rmdir(dir_);
  g_free(dir_);
}

double
BenchService::allocations() const
{
  // Another process updates the counter, hence the atomic load.
  return allocations_ ? (double)__atomic_load_n(allocations_, __ATOMIC_RELAXED) : -1;
}

void
BenchService::run_client(const std::function<void()> &client)
{
  g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
  // Joining at once lets the client capture the caller's locals by reference.
  std::thread(client).join();
}
