/* sim-run.cpp: "kelo-sim run": private namespaces, a private bus, the
 * service, the command, and a tidy tear-down.
 *
 * The TREL addresses are fixed and machine-wide, so each run lives in a
 * mount namespace of its own (a private /run/trel) and a network namespace
 * of its own (a private abstract socket namespace): several runs coexist.
 * As root the namespaces are made directly; otherwise inside an
 * unprivileged user namespace that maps the caller to root. */
#include "sim-run.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>
#include <glib/gstdio.h>

#include "sim-config.h"

#ifndef SIM_DBUS_DAEMON
#define SIM_DBUS_DAEMON "dbus-daemon"
#endif

namespace {

volatile sig_atomic_t command_pid = -1;

void
forward_signal(int sig)
{
  if (command_pid > 0)
    kill(command_pid, sig);
}

bool
write_file(const char *path, const std::string &text)
{
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  close(fd);
  return ok;
}

/* A new network namespace's loopback starts down; a server and its
 * viewers in the run, and the published ports, need it up. */
bool
loopback_up()
{
  KeloFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq req = {};
  strcpy(req.ifr_name, "lo");
  if (!s.valid() || ioctl(s.get(), SIOCGIFFLAGS, &req) < 0)
    return false;
  req.ifr_flags |= IFF_UP;
  return ioctl(s.get(), SIOCSIFFLAGS, &req) == 0;
}

} // namespace

bool
sim_enter_private_namespaces()
{
  /* Root makes the namespaces directly; anyone else, and a root without
   * the capability (as in many containers), through a user namespace that
   * maps the caller to root. */
  int direct = 0;
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) == 0)
      direct = -1;
    else
      direct = errno;
  }
  if (direct >= 0) {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) < 0) {
      int e = errno;
      fprintf(stderr, "kelo-sim: run needs a private mount and network namespace, so that "
                      "several runs can serve the fixed TREL addresses side by side.\n");
      if (direct > 0)
        fprintf(stderr, "kelo-sim: making them as root failed: %s.\n", g_strerror(direct));
      fprintf(stderr,
              "kelo-sim: an unprivileged user namespace, the other way, is refused: %s.\n"
              "kelo-sim: run it as root with CAP_SYS_ADMIN, or allow unprivileged user "
              "namespaces (for example sysctl kernel.unprivileged_userns_clone=1).\n",
              g_strerror(e));
      return false;
    }
    if (!write_file("/proc/self/setgroups", "deny")
        || !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")
        || !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      fprintf(stderr, "kelo-sim: cannot map the user namespace: %s\n", g_strerror(errno));
      return false;
    }
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0) {
    fprintf(stderr, "kelo-sim: cannot make the mounts private: %s\n", g_strerror(errno));
    return false;
  }
  /* A private /run/trel. When the directory does not exist, a private /run
   * holds it, so nothing is created on the machine. */
  const char *where = g_file_test("/run/trel", G_FILE_TEST_IS_DIR) ? "/run/trel" : "/run";
  if (mount("kelo-sim", where, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0) {
    fprintf(stderr, "kelo-sim: cannot mount a private %s: %s\n", where, g_strerror(errno));
    return false;
  }
  if (strcmp(where, "/run/trel") && mkdir("/run/trel", 0755) < 0) {
    fprintf(stderr, "kelo-sim: cannot make /run/trel: %s\n", g_strerror(errno));
    return false;
  }
  if (!loopback_up()) {
    fprintf(stderr, "kelo-sim: cannot bring up the loopback of the private network: %s\n",
            g_strerror(errno));
    return false;
  }
  return true;
}

namespace {

/* Waits up to @ms for a line (or one byte) on @fd; FALSE when the writer
 * went away or the time ran out. */
bool
wait_readable(int fd, int ms, std::string *text)
{
  gint64 end = g_get_monotonic_time() + (gint64)ms * 1000;
  char buf[256];
  for (;;) {
    gint64 left = (end - g_get_monotonic_time()) / 1000;
    if (left <= 0)
      return false;
    pollfd p{ fd, POLLIN, 0 };
    int n = poll(&p, 1, (int)left);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    text->append(buf, (size_t)r);
    return true;
  }
}

/* Ends @pid: SIGTERM, then SIGKILL after @ms. */
void
reap(pid_t pid, int ms)
{
  if (pid <= 0)
    return;
  kill(pid, SIGTERM);
  for (int waited = 0; waited < ms; waited += 10) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD))
      return;
    g_usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

int
exit_status(int st)
{
  if (WIFEXITED(st))
    return WEXITSTATUS(st);
  if (WIFSIGNALED(st))
    return 128 + WTERMSIG(st);
  return 1;
}

/* What a run sets up, torn down in reverse when it ends: the service, the
 * bus, and the runtime directory with the bus's files in it. */
struct RunPlace
{
  char *runtime; /* owned */
  bool mounted = false;
  std::string socket, conf_path;
  pid_t bus_pid = -1, service_pid = -1;

  /* The runtime directory is a private tmpfs: nothing reaches the disk and
   * the mount goes with the namespace. */
  explicit RunPlace(char *dir)
      : runtime(dir), socket(std::string(dir) + "/system_bus_socket"),
        conf_path(std::string(dir) + "/bus.conf")
  {
    mounted = mount("kelo-sim", runtime, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") == 0;
  }
  RunPlace(const RunPlace &) = delete;
  RunPlace &operator=(const RunPlace &) = delete;

  ~RunPlace()
  {
    reap(service_pid, 5000);
    reap(bus_pid, 5000);
    g_unlink(conf_path.c_str());
    g_unlink(socket.c_str());
    if (mounted)
      umount2(runtime, MNT_DETACH);
    g_rmdir(runtime);
    g_free(runtime);
  }
};

/* A system bus on @socket alone that lets everyone own and send
 * everything: the run's programs are all its own. */
std::string
bus_config(const std::string &socket)
{
  g_autofree char *escaped = g_markup_escape_text(socket.c_str(), -1);
  return std::string("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                     "Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig>\n  <type>system</type>\n  <listen>unix:path=")
         + escaped
         + "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
           "    <allow send_type=\"method_call\"/>\n"
           "    <allow send_type=\"signal\"/>\n"
           "    <allow send_type=\"method_return\"/>\n"
           "    <allow send_type=\"error\"/>\n"
           "    <allow receive_type=\"method_call\"/>\n"
           "    <allow receive_type=\"signal\"/>\n"
           "    <allow receive_type=\"method_return\"/>\n"
           "    <allow receive_type=\"error\"/>\n"
           "  </policy>\n</busconfig>\n";
}

/* Starts the bus daemon on the configuration in @place and reads the
 * address it prints; FALSE with a message when it does not start. */
bool
start_bus(RunPlace &place, bool verbose, std::string *address)
{
  int pipe_fd[2];
  if (pipe2(pipe_fd, O_CLOEXEC) < 0)
    return false;
  place.bus_pid = fork();
  if (place.bus_pid == 0) {
    int w = fcntl(pipe_fd[1], F_DUPFD, 3); /* without close-on-exec */
    if (!verbose) {
      /* The daemon's complaints about limits it may not raise in the
       * namespace are noise here. */
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0)
        dup2(null, STDERR_FILENO);
    }
    std::string conf_arg = "--config-file=" + place.conf_path;
    std::string print_arg = "--print-address=" + std::to_string(w);
    execlp(SIM_DBUS_DAEMON, SIM_DBUS_DAEMON, conf_arg.c_str(), "--nofork", "--nopidfile",
           print_arg.c_str(), (char *)nullptr);
    fprintf(stderr, "kelo-sim: cannot start %s: %s\n", SIM_DBUS_DAEMON, g_strerror(errno));
    _exit(127);
  }
  close(pipe_fd[1]);
  std::string line;
  bool ok = place.bus_pid > 0 && wait_readable(pipe_fd[0], 10000, &line);
  while (ok && line.find('\n') == std::string::npos && wait_readable(pipe_fd[0], 1000, &line))
    ;
  close(pipe_fd[0]);
  if (!ok) {
    fprintf(stderr, "kelo-sim: the private bus did not start\n");
    return false;
  }
  *address = line.substr(0, line.find('\n'));
  return true;
}

/* Starts "kelo-sim serve" on the bus at @address and waits until it says
 * it is ready; FALSE with a message when it does not come up. */
bool
start_service(RunPlace &place, const char *config_path, bool verbose, const std::string &address)
{
  int pipe_fd[2];
  if (pipe2(pipe_fd, O_CLOEXEC) < 0)
    return false;
  place.service_pid = fork();
  if (place.service_pid == 0) {
    int w = fcntl(pipe_fd[1], F_DUPFD, 3);
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    g_setenv("KELO_SIM_READY_FD", std::to_string(w).c_str(), TRUE);
    std::vector<const char *> args = { "kelo-sim", "serve" };
    if (config_path) {
      args.push_back("--config");
      args.push_back(config_path);
    }
    if (verbose)
      args.push_back("--verbose");
    args.push_back(nullptr);
    execv("/proc/self/exe", (char **)args.data());
    fprintf(stderr, "kelo-sim: cannot start the service: %s\n", g_strerror(errno));
    _exit(127);
  }
  close(pipe_fd[1]);
  std::string ready;
  bool ok = place.service_pid > 0 && wait_readable(pipe_fd[0], 20000, &ready);
  close(pipe_fd[0]);
  if (!ok) {
    fprintf(stderr, "kelo-sim: the service did not come up\n");
    return false;
  }
  return true;
}

/* In the forked child: replaces it with @command. KELO_SIM_WRAP puts a
 * wrapper (valgrind, say) around the command alone, not around kelo-sim and
 * its service. */
[[noreturn]] void
exec_command(char **command)
{
  std::vector<char *> argv;
  g_auto(GStrv) wrap = nullptr;
  const char *wrap_text = g_getenv("KELO_SIM_WRAP");
  if (wrap_text && *wrap_text) {
    GError *e = nullptr;
    if (!g_shell_parse_argv(wrap_text, nullptr, &wrap, &e)) {
      fprintf(stderr, "kelo-sim: cannot read KELO_SIM_WRAP: %s\n", e->message);
      _exit(127);
    }
    for (char **w = wrap; *w; w++)
      argv.push_back(*w);
  }
  for (char **c = command; *c; c++)
    argv.push_back(*c);
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  fprintf(stderr, "kelo-sim: cannot run %s: %s\n", argv[0], g_strerror(errno));
  _exit(127);
}

/* Runs @command against the bus at @address and the service @service_pid,
 * passing on SIGINT and SIGTERM to it; returns its exit status. */
int
run_command(char **command, const std::string &address, pid_t service_pid)
{
  struct sigaction sa
  {
  };
  sa.sa_handler = forward_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    /* Fault tests stop and kill the service they run against. */
    g_setenv("KELO_SIM_PID", std::to_string(service_pid).c_str(), TRUE);
    exec_command(command);
  }
  if (pid < 0)
    return 1;
  command_pid = pid;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
    ;
  command_pid = -1;
  return exit_status(st);
}

} // namespace

int
sim_run(const char *config_path, bool verbose, const std::vector<SimPublished> &published,
        char **command)
{
  /* A device description the service would refuse is reported here, once,
   * before anything is started for it. */
  SimConfig config;
  g_autoptr(GError) config_error = nullptr;
  if (!sim_config_load(config_path, &config, &config_error)) {
    g_printerr("kelo-sim: %s\n", config_error->message);
    return 1;
  }
  /* The published ports are taken while this process is still in the
   * machine's network namespace, so that one in use is refused before
   * anything starts. */
  SimPublisher publisher;
  g_autoptr(GError) publish_error = nullptr;
  if (!publisher.listen(published, &publish_error)) {
    g_printerr("kelo-sim: %s\n", publish_error->message);
    return 1;
  }
  if (!sim_enter_private_namespaces())
    return 1;
  if (!publisher.start(&publish_error)) {
    g_printerr("kelo-sim: %s\n", publish_error->message);
    return 1;
  }

  char *runtime = g_dir_make_tmp("kelo-sim-XXXXXX", nullptr);
  if (!runtime) {
    fprintf(stderr, "kelo-sim: cannot make a runtime directory: %s\n", g_strerror(errno));
    return 1;
  }
  RunPlace place(runtime);
  std::string conf = bus_config(place.socket);
  if (!g_file_set_contents(place.conf_path.c_str(), conf.c_str(), (gssize)conf.size(), nullptr)) {
    fprintf(stderr, "kelo-sim: cannot write the bus configuration\n");
    return 1;
  }
  std::string address;
  if (!start_bus(place, verbose, &address) || !start_service(place, config_path, verbose, address))
    return 1;
  return run_command(command, address, place.service_pid);
}
