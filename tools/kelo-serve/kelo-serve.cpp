/* kelo-serve.cpp: the device's channels over RTSP and a live view over
 * HTTP. Start-up, the main loop and its signals. */
#include "serve-access.h"
#include "serve-catalog.h"
#include "serve-config.h"
#include "serve-health.h"
#include "serve-http.h"
#include "serve-log.h"
#include "serve-passwd.h"
#include "serve-plugin.h"
#include "serve-rtsp.h"
#include "serve-streams.h"
#include "serve-tls.h"

#include <glib-unix.h>
#include <gst/gst.h>
#include <systemd/sd-daemon.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Starts the server, runs it until a signal ends it and takes it down again. main() hands the
// passwd subcommand on, or parses and checks the options; serve() then loads the certificate,
// catalog and users before it starts the service watch, RTSP and HTTP in that order. This struct
// lives on serve()'s stack and is how the callbacks reach the loop, the users and both servers.
// SIGINT and SIGTERM stop the loop and SIGHUP reads the users again, while a lost service ends the
// streams but leaves the process running.
struct Running
{
  GMainLoop *loop = nullptr;
  ServeAccess *access = nullptr;
  ServeRtsp *rtsp = nullptr;
  ServeHttp *http = nullptr;
};

/* A lost service feeds no stream: every viewer is told at once, rather
 * than left with a connection that answers and shows nothing, and the
 * streams' URLs are served afresh once it is back. */
void
on_service(bool up, const char *why, gpointer data)
{
  auto *running = static_cast<Running *>(data);
  if (up) {
    serve_log("the video service is back");
    return;
  }
  serve_log("the video service is lost (%s); ending every stream", why);
  // serve() passes this struct to the health watch before either server has started, so both
  // pointers can still be null here.
  if (running->rtsp)
    serve_rtsp_end_all(running->rtsp);
  if (running->http)
    serve_http_end_live(running->http);
}

/* Sessions end before the loop does, so every viewer is told and every
 * stream of the service stops before the process exits. */
gboolean
on_quit(gpointer data)
{
  auto *running = static_cast<Running *>(data);
  serve_rtsp_end_all(running->rtsp);
  g_main_loop_quit(running->loop);
  // The source has to stay installed: serve() removes the signal sources by id after the loop, and
  // GLib complains about an id that is already gone.
  return G_SOURCE_CONTINUE;
}

/* SIGHUP: the users file again. A file that does not read leaves the
 * users as they were. */
gboolean
on_reload(gpointer data)
{
  auto *r = static_cast<Running *>(data);
  if (r->access->open())
    return G_SOURCE_CONTINUE;
  // systemd counts the unit as reloading until READY=1 arrives, so that is sent below whether or
  // not the reload worked.
  sd_notify(0, "RELOADING=1");
  // Taken before load() swaps the list; the shared pointer keeps the old users alive for
  // serve_rtsp_reload().
  std::shared_ptr<const ServeUsers> before = r->access->users();
  g_autoptr(GError) error = nullptr;
  if (!r->access->load(&error) || !serve_rtsp_reload(r->rtsp, *before, &error))
    serve_log("reload: %s; the users stay as they were", error->message);
  else
    serve_log("reload: %zu users from %s", r->access->users()->list.size(),
              r->access->users_path().c_str());
  serve_http_reload(r->http);
  sd_notify(0, "READY=1");
  return G_SOURCE_CONTINUE;
}

/* Serving beyond the loopback without users is a choice made explicitly;
 * FALSE with the message printed when the options do not add up. */
bool
options_fit(const ServeOptions &o)
{
  // A host name such as localhost is refused too: the loopback test below needs a numeric address
  // to parse.
  if (!g_hostname_is_ip_address(o.bind.c_str())) {
    g_printerr("kelo-serve: --bind wants an IP address, not '%s'\n", o.bind.c_str());
    return false;
  }
  if (!o.users.empty() && o.no_auth) {
    g_printerr("kelo-serve: --users and --no-auth exclude each other\n");
    return false;
  }
  // Unequal when just one of the two is given; both or neither pass.
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    g_printerr("kelo-serve: --tls-cert and --tls-key go together\n");
    return false;
  }
  g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(o.bind.c_str());
  if (o.users.empty() && !o.no_auth && !g_inet_address_get_is_loopback(inet)) {
    g_printerr("kelo-serve: refusing to serve %s without users: anyone on that network could "
               "watch every channel.\n"
               "  Add a user:  kelo-serve passwd /etc/kelo-serve/users NAME\n"
               "  then start:  kelo-serve --bind %s --users /etc/kelo-serve/users\n"
               "  (or give --no-auth to serve everyone who reaches it, knowingly)\n",
               o.bind.c_str(), o.bind.c_str());
    return false;
  }
  return true;
}

void
print_urls(const ServeOptions &o, const ServeCatalog &catalog, guint rtsp_port, guint http_port)
{
  // An IPv6 address needs brackets in a URL to keep its colons apart from the one before the port:
  // ::1 is printed as [::1], an IPv4 address as it stands.
  const char *host_open = std::strchr(o.bind.c_str(), ':') ? "[" : "";
  const char *host_close = *host_open ? "]" : "";
  const char *s = o.tls_cert.empty() ? "" : "s";
  std::printf("kelo-serve: %zu channels (%s)\n", catalog.channels.size(), catalog.names().c_str());
  std::printf("kelo-serve: rtsp%s://%s%s%s:%u/channel/<id>/<format>\n", s, host_open,
              o.bind.c_str(), host_close, rtsp_port);
  std::printf("kelo-serve: http%s://%s%s%s:%u/\n", s, host_open, o.bind.c_str(), host_close,
              http_port);
  if (!o.users.empty())
    std::printf("kelo-serve: users from %s\n", o.users.c_str());
  else if (o.no_auth)
    std::printf("kelo-serve: --no-auth: everyone who reaches %s watches every channel\n",
                o.bind.c_str());
  // Standard output is buffered in full when it is a pipe or a file, and the main loop comes next:
  // without the flush these lines could stay unseen while the server runs.
  std::fflush(stdout);
}

int
serve(const ServeOptions &o)
{
  // The scan has to come before the lookup, which finds only elements the GStreamer registry
  // already knows.
  serve_plugin_scan_installed();
  if (!gst_element_factory_find("kelosrc")) {
    g_printerr("kelo-serve: the GStreamer element kelosrc is not installed (plugin gstkelo)\n");
    return 1;
  }
  // One error serves every step below, since each failure prints it and returns before another
  // call could set it again.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GTlsCertificate) certificate = nullptr;
  if (!o.tls_cert.empty()) {
    certificate = serve_tls_load(o.tls_cert.c_str(), o.tls_key.c_str(), &error);
    if (!certificate) {
      g_printerr("kelo-serve: TLS: %s\n", error->message);
      return 1;
    }
  }
  ServeCatalog catalog;
  if (!serve_catalog_load(&catalog, &error)) {
    g_printerr("kelo-serve: %s\n", error->message);
    return 1;
  }
  ServeAccess access(catalog, o.users);
  if (!access.load(&error)) {
    g_printerr("kelo-serve: %s\n", error->message);
    return 1;
  }

  ServeStreams streams(static_cast<unsigned>(o.limits.max_streams));
  Running r;
  r.access = &access;
  r.loop = g_main_loop_new(nullptr, FALSE);
  ServeHealth *health = serve_health_start(on_service, &r);
  // The context points at locals of this function, so the servers and the health watch are stopped
  // on every path before it returns. The certificate stays null when no TLS options were given.
  const ServeContext shared = { &catalog, &o.limits, &streams, health, &access, certificate };
  r.rtsp = serve_rtsp_start(shared, o.bind.c_str(), o.rtsp_port, &error);
  if (!r.rtsp) {
    g_printerr("kelo-serve: RTSP: %s\n", error->message);
    serve_health_stop(health);
    g_main_loop_unref(r.loop);
    return 1;
  }
  r.http = serve_http_start(shared, o.bind.c_str(), o.http_port, serve_rtsp_port(r.rtsp),
                            serve_rtsp_server(r.rtsp), &error);
  if (!r.http) {
    g_printerr("kelo-serve: HTTP: %s\n", error->message);
    // A failed start undoes the earlier ones in reverse order.
    serve_rtsp_stop(r.rtsp);
    serve_health_stop(health);
    g_main_loop_unref(r.loop);
    return 1;
  }
  // Installed only once both servers exist, which is why on_quit() and on_reload() use the
  // pointers without a null check.
  guint sources[] = {
    g_unix_signal_add(SIGINT, on_quit, &r),
    g_unix_signal_add(SIGTERM, on_quit, &r),
    g_unix_signal_add(SIGHUP, on_reload, &r),
  };

  print_urls(o, catalog, serve_rtsp_port(r.rtsp), serve_http_port(r.http));
  // Readiness is reported only after both servers have started, with the ports they report rather
  // than the ones in the options.
  sd_notifyf(0, "READY=1\nSTATUS=Serving %zu channels on %s, RTSP port %u, HTTP port %u",
             catalog.channels.size(), o.bind.c_str(), serve_rtsp_port(r.rtsp),
             serve_http_port(r.http));

  g_main_loop_run(r.loop);

  sd_notify(0, "STOPPING=1");
  for (guint s : sources)
    g_source_remove(s);
  // HTTP goes first because it was started with the RTSP server's handle.
  serve_http_stop(r.http);
  serve_rtsp_stop(r.rtsp);
  serve_health_stop(health);
  g_main_loop_unref(r.loop);
  return 0;
}

} // namespace

int
main(int argc, char **argv)
{
  std::setlocale(LC_ALL, "");
  // Checked before option parsing, so the subcommand gets its own arguments untouched, with
  // 'passwd' as its argv[0].
  if (argc > 1 && !std::strcmp(argv[1], "passwd"))
    return serve_passwd_main(argc - 1, argv + 1);
  ServeOptions options;
  int status;
  if (!serve_options_parse(&argc, &argv, &options, &status))
    return status;
  // Options that do not fit together exit with 2; a start that fails inside serve() exits with 1.
  if (!options_fit(options))
    return 2;
  return serve(options);
}
