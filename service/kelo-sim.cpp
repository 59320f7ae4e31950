/* kelo-sim.cpp: the stand-in video service.
 *
 *   kelo-sim serve [--config FILE] [--verbose] [--private] [--fault=MODE]
 *   kelo-sim run [--config FILE] [--verbose] [--fault=MODE] [--publish [HOSTPORT:]PORT]...
 *                [--] COMMAND [ARG...]
 */
#include <clocale>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <vector>

#include <glib.h>

#include "sim-fault.h"
#include "sim-publish.h"
#include "sim-run.h"
#include "sim-serve.h"

namespace {

// Printed whole for help and after most command-line errors. SIM_EXAMPLE_CONF is joined in at
// compile time, so it must be a string literal.
const char usage[] = "Usage:\n"
                     "  kelo-sim serve [--config FILE] [--verbose] [--private] [--fault=MODE]\n"
                     "  kelo-sim run [--config FILE] [--verbose] [--fault=MODE]\n"
                     "               [--publish [HOSTPORT:]PORT]... [--] COMMAND [ARG...]\n"
                     "\n"
                     "serve  runs the video service on the bus DBUS_SYSTEM_BUS_ADDRESS names,\n"
                     "       until SIGINT or SIGTERM.\n"
                     "run    starts a private bus and the service on it, in a mount and network\n"
                     "       namespace of their own, runs COMMAND with DBUS_SYSTEM_BUS_ADDRESS\n"
                     "       set, tears everything down and exits with COMMAND's status.\n"
                     "       COMMAND also gets KELO_SIM_PID, the service's process id; a\n"
                     "       KELO_SIM_WRAP in the environment (\"valgrind -q\", say) is put\n"
                     "       in front of COMMAND alone.\n"
                     "\n"
                     "--config FILE  a GLib key file describing the device; the example,\n"
                     "               every key explained, is installed as\n"
                     "               " SIM_EXAMPLE_CONF ".\n"
                     "               Without it an embedded device is served.\n"
                     "--verbose      log what the service does.\n"
                     "--private      serve from a mount and network namespace of its own, so\n"
                     "               that its TREL sockets leave nothing on the machine.\n"
                     "--fault=MODE   make every stream misbehave, for tests: malformed-frames,\n"
                     "               wrong-fds, bad-maps or foreign-errors (see kelo-sim(1));\n"
                     "               set in KELO_SIM_FAULT for the service and the command.\n"
                     "--publish [HOSTPORT:]PORT\n"
                     "               (run) make TCP port PORT of the run reachable at\n"
                     "               127.0.0.1:HOSTPORT of this machine (HOSTPORT is PORT\n"
                     "               unless given), for a browser or a player outside the\n"
                     "               run: --publish 8080 --publish 8554 -- kelo-serve. Only\n"
                     "               TCP is forwarded: RTSP over TCP and kelo-serve's page\n"
                     "               work, WebRTC's media does not, and the page falls back\n"
                     "               to MJPEG. May be given several times.\n"
                     "--help         print this help; --version prints the version.\n";

/* "--help" or "-h". */
bool
is_help(const char *arg)
{
  return !strcmp(arg, "--help") || !strcmp(arg, "-h");
}

/* Drops debug and info lines unless --verbose asked for them. */
void
quiet_log(const gchar *, GLogLevelFlags level, const gchar *message, gpointer verbose)
{
  // The handler's user data carries the flag itself, packed into the pointer, not the address of a
  // variable. Messages, warnings and errors pass whatever it says.
  if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) && !GPOINTER_TO_INT(verbose))
    return;
  fprintf(stderr, "kelo-sim[%d]: %s\n", (int)getpid(), message);
}

} // namespace

// Reads the mode, then the options, then hands over to sim_serve() or sim_run(), whose result
// becomes the exit status. Command-line mistakes exit with 2, failure to enter the private
// namespaces with 1, and help or version with 0.
int
main(int argc, char **argv)
{
  /* GLib's messages quote in the locale's characters. */
  setlocale(LC_ALL, "");
  // The count is tested first, so argv[1] is read only when there is one. Help that was asked for
  // goes to stdout with status 0; a call without arguments gets the same text on stderr with
  // status 2.
  if (argc < 2 || is_help(argv[1])) {
    fputs(usage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  if (!strcmp(argv[1], "--version")) {
    puts("kelo-sim " KELO_VERSION);
    return 0;
  }
  const char *mode = argv[1];
  // strcmp returns 0 for a match, so this holds when the word is neither of the two modes.
  if (strcmp(mode, "serve") && strcmp(mode, "run")) {
    fprintf(stderr, "kelo-sim: unknown command '%s'\n\n%s", mode, usage);
    return 2;
  }
  const char *config = nullptr;
  bool verbose = false, isolated = false;
  std::vector<SimPublished> published;
  // Outlives the loop: afterwards i is the index of COMMAND's first word, or argc when there is
  // none. The first word without a leading dash ends the loop, so COMMAND's own options are not
  // read as ours.
  int i = 2;
  for (; i < argc; i++) {
    // Steps over the separator itself. In "kelo-sim run -- ls -l" the loop stops with i at 3, on
    // "ls". A COMMAND whose name starts with a dash can be given only this way.
    if (!strcmp(argv[i], "--")) {
      i++;
      break;
    }
    if (is_help(argv[i])) {
      fputs(usage, stdout);
      return 0;
    }
    // A --config that is the last argument has no value, matches none of the branches for known
    // options and is reported as an unknown option.
    if (!strcmp(argv[i], "--verbose"))
      verbose = true;
    else if (!strcmp(argv[i], "--private"))
      isolated = true;
    else if (!strcmp(argv[i], "--config") && i + 1 < argc)
      config = argv[++i];
    else if (!strncmp(argv[i], "--config=", 9))
      config = argv[i] + 9;
    else if (!strcmp(argv[i], "--publish") || !strncmp(argv[i], "--publish=", 10)) {
      // Index 9 is just past "--publish": it holds the terminator in the bare form and the equals
      // sign in the other. So --publish=8080 takes its value from index 10, and the bare form
      // takes the next argument. With no argument left, the parser gets an empty string.
      const char *value = argv[i][9] ? argv[i] + 10 : i + 1 < argc ? argv[++i] : "";
      // Freed at the end of this scope, also on the early return, so the message stays valid while
      // it is printed.
      g_autoptr(GError) e = nullptr;
      if (!sim_publish_parse(value, &published, &e)) {
        fprintf(stderr, "kelo-sim: %s\n\n%s", e->message, usage);
        return 2;
      }
    } else if (!strncmp(argv[i], "--fault=", 8)) {
      // Parsed only to check the name. The mode travels as text in the environment, where the
      // service and COMMAND both find it.
      SimFault fault;
      if (!sim_fault_parse(argv[i] + 8, &fault)) {
        fprintf(stderr, "kelo-sim: unknown fault mode '%s'\n\n%s", argv[i] + 8, usage);
        return 2;
      }
      // TRUE replaces a value inherited from the caller, so the option wins over the environment.
      g_setenv("KELO_SIM_FAULT", argv[i] + 8, TRUE);
    } else if (argv[i][0] == '-') {
      fprintf(stderr, "kelo-sim: unknown option '%s'\n\n%s", argv[i], usage);
      return 2;
    } else
      break;
  }
  // Installed after the loop because only then is verbose final. The errors above go to stderr
  // directly and do not depend on it.
  g_log_set_default_handler(quiet_log, GINT_TO_POINTER(verbose));

  if (!strcmp(mode, "serve")) {
    // Any word left over is refused, while a bare "--" at the end passes, since it leaves i equal
    // to argc.
    if (i < argc) {
      fprintf(stderr, "kelo-sim: serve takes no command\n");
      return 2;
    }
    if (!published.empty()) {
      fprintf(stderr, "kelo-sim: serve publishes no ports: --publish is for run\n");
      return 2;
    }
    // Must come before sim_serve(), so that the sockets the service creates are already inside the
    // private namespaces.
    if (isolated && !sim_enter_private_namespaces())
      return 1;
    // config is still null when no --config was given, which selects the embedded device.
    return sim_serve(config);
  }
  // Reached by "run" alone, and also by "run --" with nothing after it.
  if (i >= argc) {
    fprintf(stderr, "kelo-sim: run needs a COMMAND\n\n%s", usage);
    return 2;
  }
  // The rest of argv is passed on in place. It still ends in the null pointer that closes argv, so
  // it forms a complete argument list for COMMAND.
  return sim_run(config, verbose, published, argv + i);
}
