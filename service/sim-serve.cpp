/* sim-serve.cpp: "kelo-sim serve". */
#include "sim-serve.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gio/gio.h>
#include <glib-unix.h>

#include "kelo-dbus.h"
#include "sim-bus.h"
#include "sim-config.h"
#include "sim-stream.h"
#include "sim-trel.h"

namespace {

// Unsets the variable first and closes the descriptor last, so a second call, should the name be
// acquired again, returns early and cannot write to a number that may by then belong to something
// else.
void
announce_ready()
{
  const char *fd_text = g_getenv("KELO_SIM_READY_FD");
  if (!fd_text)
    return;
  int fd = atoi(fd_text);
  g_unsetenv("KELO_SIM_READY_FD");
  // atoi() gives 0 for text that is not a number, so this refuses such text along with the three
  // standard streams.
  if (fd < 3)
    return;
  char one = '1';
  if (write(fd, &one, 1) != 1)
    g_warning("kelo-sim: cannot report readiness: %s", g_strerror(errno));
  close(fd);
}

} // namespace

int
sim_serve(const char *config_path)
{
  /* A client that hangs up must not end the service. */
  signal(SIGPIPE, SIG_IGN);

  SimConfig config;
  g_autoptr(GError) error = nullptr;
  if (!sim_config_load(config_path, &config, &error)) {
    g_printerr("kelo-sim: %s\n", error->message);
    return 2;
  }

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_printerr("kelo-sim: cannot connect to the system bus: %s\n", error->message);
    return 1;
  }
  // GDBus would otherwise end the process when the shared connection closes, skipping the orderly
  // shutdown below.
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  SimTrel trel;
  if (!trel.start(config, nullptr, &error)) {
    g_printerr("kelo-sim: %s\n", error->message);
    return 1;
  }

  int status = 0;
  {
    // In this inner scope the service is destroyed before the streams it was given, and both
    // before the last flush.
    SimStreams streams(config);
    SimBus service(config, streams, trel);
    struct State
    {
      GMainLoop *loop;
      int *status;
    } state{ loop, &status };
    if (!service.start(
            bus,
            [&state](bool owned) {
              if (owned) {
                g_debug(KELO_BUS_NAME " owned");
                announce_ready();
                return;
              }
              g_printerr("kelo-sim: the name " KELO_BUS_NAME " is taken or was lost\n");
              *state.status = 1;
              g_main_loop_quit(state.loop);
            },
            &error)) {
      g_printerr("kelo-sim: cannot export the service: %s\n", error->message);
      return 1;
    }
    auto quit = [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop *>(l));
      // Keeps the source installed, so both ids are still valid for g_source_remove() below.
      return G_SOURCE_CONTINUE;
    };
    guint s1 = g_unix_signal_add(SIGINT, quit, loop);
    guint s2 = g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);
    g_source_remove(s1);
    g_source_remove(s2);
    streams.shutdown();
  }
  // GDBus queues messages for a worker thread; those sent during shutdown could be lost at exit
  // without this.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return status;
}
