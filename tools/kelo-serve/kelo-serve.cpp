/* kelo-serve.cpp: the device's channels over RTSP and a live view over
 * HTTP. Options, start-up and the main loop. */
#include "serve-catalog.h"
#include "serve-health.h"
#include "serve-http.h"
#include "serve-limits.h"
#include "serve-log.h"
#include "serve-rtsp.h"
#include "serve-streams.h"

#include <glib-unix.h>
#include <gst/gst.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Running
{
  GMainLoop *loop = nullptr;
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
  if (running->rtsp)
    serve_rtsp_end_all(running->rtsp);
  if (running->http)
    serve_http_end_live(running->http);
}

/* Sessions end before the loop does, so every viewer is told and every
 * stream of the service stops before the process exits. */
gboolean
on_signal(gpointer data)
{
  auto *running = static_cast<Running *>(data);
  serve_rtsp_end_all(running->rtsp);
  g_main_loop_quit(running->loop);
  return G_SOURCE_CONTINUE;
}

bool
port_of(gint value, const char *option, guint *out)
{
  if (value < 0 || value > 65535) {
    g_printerr("kelo-serve: %s must be a port from 0 to 65535 (0: any free port)\n", option);
    return false;
  }
  *out = static_cast<guint>(value);
  return true;
}

} // namespace

int
main(int argc, char **argv)
{
  gint rtsp_port_opt = 8554;
  gint http_port_opt = 8080;
  g_autofree char *bind = nullptr;
  const GOptionEntry entries[] = {
    { "rtsp-port", 0, 0, G_OPTION_ARG_INT, &rtsp_port_opt, "RTSP port (default 8554)", "PORT" },
    { "http-port", 0, 0, G_OPTION_ARG_INT, &http_port_opt,
      "HTTP port of the live view (default 8080)", "PORT" },
    { "bind", 0, 0, G_OPTION_ARG_STRING, &bind,
      "address to listen on (default 127.0.0.1; serving others is your choice)", "ADDRESS" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
  g_option_context_set_summary(
      context, "Serves every channel of the video service over RTSP, as\n"
               "  rtsp://HOST:PORT/channel/<id>/<format>[?resolution=WxH&framerate=N&...]\n"
               "with <format> h264, h265 or jpeg, and a live view at http://HOST:PORT/.");
  g_option_context_add_main_entries(context, entries, nullptr);
  ServeLimits limits;
  g_option_context_add_group(context, serve_limits_option_group(&limits));
  g_option_context_add_group(context, gst_init_get_option_group());
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    g_printerr("kelo-serve: %s\n", error->message);
    return 2;
  }
  if (argc > 1) {
    g_printerr("kelo-serve: unexpected argument '%s' (see --help)\n", argv[1]);
    return 2;
  }
  guint rtsp_port, http_port;
  if (!port_of(rtsp_port_opt, "--rtsp-port", &rtsp_port)
      || !port_of(http_port_opt, "--http-port", &http_port))
    return 2;
  const char *address = bind ? bind : "127.0.0.1";
  if (!serve_limits_check(limits, &error)) {
    g_printerr("kelo-serve: %s\n", error->message);
    return 2;
  }
  if (!g_hostname_is_ip_address(address)) {
    g_printerr("kelo-serve: --bind wants an IP address, not '%s'\n", address);
    return 2;
  }
  if (!gst_element_factory_find("kelosrc")) {
    g_printerr("kelo-serve: the GStreamer element kelosrc is not installed (plugin gstkelo)\n");
    return 1;
  }

  ServeCatalog catalog;
  if (!serve_catalog_load(&catalog, &error)) {
    g_printerr("kelo-serve: %s\n", error->message);
    return 1;
  }

  ServeStreams streams(static_cast<unsigned>(limits.max_streams));
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  Running running = { loop, nullptr, nullptr };
  ServeHealth *health = serve_health_start(on_service, &running);
  const ServeContext shared = { &catalog, &limits, &streams, health };
  ServeRtsp *rtsp = serve_rtsp_start(shared, address, rtsp_port, &error);
  if (!rtsp) {
    g_printerr("kelo-serve: RTSP: %s\n", error->message);
    serve_health_stop(health);
    g_main_loop_unref(loop);
    return 1;
  }
  ServeHttp *http = serve_http_start(shared, address, http_port, serve_rtsp_port(rtsp), &error);
  if (!http) {
    g_printerr("kelo-serve: HTTP: %s\n", error->message);
    serve_rtsp_stop(rtsp);
    serve_health_stop(health);
    g_main_loop_unref(loop);
    return 1;
  }
  running.rtsp = rtsp;
  running.http = http;
  guint sigint = g_unix_signal_add(SIGINT, on_signal, &running);
  guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &running);

  const char *host_open = g_strrstr(address, ":") ? "[" : "";
  const char *host_close = *host_open ? "]" : "";
  std::printf("kelo-serve: %zu channels (%s)\n", catalog.channels.size(), catalog.names().c_str());
  std::printf("kelo-serve: rtsp://%s%s%s:%u/channel/<id>/<format>\n", host_open, address,
              host_close, serve_rtsp_port(rtsp));
  std::printf("kelo-serve: http://%s%s%s:%u/\n", host_open, address, host_close,
              serve_http_port(http));
  std::fflush(stdout);

  g_main_loop_run(loop);

  g_source_remove(sigint);
  g_source_remove(sigterm);
  serve_http_stop(http);
  serve_rtsp_stop(rtsp);
  serve_health_stop(health);
  g_main_loop_unref(loop);
  return 0;
}
