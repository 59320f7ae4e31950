/* serve-rtsp.cpp: the RTSP server, its one factory and the checks of each
 * request before the server looks for a media. */
#include "serve-rtsp.h"
#include "serve-factory.h"
#include "serve-log.h"
#include "serve-request.h"
#include "serve-session.h"
#include "serve-rtsp-auth.h"

#include <memory>
#include <string>

struct ServeRtsp
{
  GstRTSPServer *server = nullptr;
  GstRTSPAuth *auth = nullptr;
  guint source = 0;
  ServeContext context;
  ServeSessions *sessions = nullptr;
};

namespace {

/* The reason of a refusal, kept on the client between the check and the
 * response that carries it. A client's requests are handled one at a time,
 * so one slot per client is enough. */
const char *const REASON_KEY = "kelo-serve-reason";

struct Reason
{
  std::string text;
  GstRTSPStatusCode code;
};

constexpr gint RTSP_BACKLOG = 128;
/* The ports of the sessions' RTP and RTCP sockets, pairs from an even one:
 * 5000 sessions of one stream each. */
constexpr guint UDP_PORT_MIN = 40000;
constexpr guint UDP_PORT_MAX = 49999;

/* The addresses of the sessions' UDP sockets: the one served, so that
 * binding the loopback opens nothing elsewhere (the server binds every
 * address otherwise). NULL, the server's own choice, when every address
 * is served anyway. */
GstRTSPAddressPool *
udp_pool(const char *address)
{
  g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(address);
  if (!inet || g_inet_address_get_is_any(inet))
    return nullptr;
  GstRTSPAddressPool *pool = gst_rtsp_address_pool_new();
  /* A TTL of 0 makes the range unicast. */
  gst_rtsp_address_pool_add_range(pool, address, address, UDP_PORT_MIN, UDP_PORT_MAX, 0);
  return pool;
}

/* How long stopping waits for the clients' threads to close them. */
constexpr guint CLIENTS_END_MS = 3000;

GstRTSPStatusCode
check_request(GstRTSPClient *client, GstRTSPContext *ctx, gpointer data)
{
  auto *self = static_cast<ServeRtsp *>(data);
  if (!ctx->uri)
    return GST_RTSP_STS_BAD_REQUEST;
  ServeRequest r;
  ServeVerdict v
      = serve_request_parse(*self->context.catalog, ctx->uri->abspath, ctx->uri->query, &r);
  if (v && !serve_health_up(self->context.health)) {
    serve_rtsp_set_reason(client, SERVE_REASON_SERVICE);
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  if (v)
    return GST_RTSP_STS_OK;
  serve_rtsp_set_reason(client, v.reason.c_str(), serve_rtsp_status(v.status));
  return serve_rtsp_status(v.status);
}

/* Puts the reason of a refusal into the response: as its status text,
 * which clients print, and as a plain-text body. */
void
add_reason(GstRTSPClient *client, GstRTSPContext *ctx, GstRTSPMessage *response, gpointer)
{
  serve_media_release_hold(client);
  std::unique_ptr<Reason> kept(
      static_cast<Reason *>(g_object_steal_data(G_OBJECT(client), REASON_KEY)));
  GstRTSPStatusCode code;
  const gchar *old_reason;
  GstRTSPVersion version;
  bool refusal
      = gst_rtsp_message_get_type(response) == GST_RTSP_MESSAGE_RESPONSE
        && gst_rtsp_message_parse_response(response, &code, &old_reason, &version) == GST_RTSP_OK
        && code >= 400;
  if (refusal && kept && kept->code)
    code = kept->code;
  if (refusal)
    serve_log_access("rtsp", serve_rtsp_client_address(client).c_str(), nullptr,
                     ctx && ctx->uri ? serve_rtsp_url_path(ctx->uri).c_str() : nullptr, code, 0,
                     kept ? kept->text.c_str() : old_reason);
  if (refusal && kept) {
    char *reason = kept->text.data();
    response->type_data.response.code = code;
    /* The status text is one header line: channel names come from the
     * service, so nothing but printable characters goes in. */
    for (char *p = reason; *p; p++)
      if (*p < 0x20 || *p > 0x7e)
        *p = '?';
    g_free(response->type_data.response.reason);
    response->type_data.response.reason = g_strdup(reason);
    std::string body = std::string(reason) + "\n";
    gst_rtsp_message_add_header(response, GST_RTSP_HDR_CONTENT_TYPE, "text/plain");
    gst_rtsp_message_set_body(response, reinterpret_cast<const guint8 *>(body.data()), body.size());
  }
}

void
on_play(GstRTSPClient *, GstRTSPContext *ctx, gpointer)
{
  if (ctx->media)
    serve_media_request_key_frame(ctx->media);
}

void
on_client(GstRTSPServer *, GstRTSPClient *client, gpointer data)
{
  serve_sessions_watch_client(static_cast<ServeRtsp *>(data)->sessions, client);
  g_signal_connect(client, "pre-describe-request", G_CALLBACK(check_request), data);
  g_signal_connect(client, "pre-setup-request", G_CALLBACK(check_request), data);
  g_signal_connect(client, "send-message", G_CALLBACK(add_reason), data);
  g_signal_connect(client, "play-request", G_CALLBACK(on_play), data);
}

} // namespace

ServeRtsp *
serve_rtsp_start(const ServeContext &context, const char *address, guint port, GError **error)
{
  auto *self = new ServeRtsp;
  self->context = context;
  self->server = gst_rtsp_server_new();
  self->sessions = serve_sessions_new(self->server, *context.limits);
  if (!context.access->open() || context.certificate) {
    self->auth = kelo_serve_auth_new(context.access, context.certificate, error);
    if (!self->auth) {
      serve_rtsp_stop(self);
      return nullptr;
    }
    gst_rtsp_server_set_auth(self->server, self->auth);
  }
  gst_rtsp_server_set_address(self->server, address);
  std::string service = std::to_string(port);
  gst_rtsp_server_set_service(self->server, service.c_str());
  /* Room for a burst of connections while the main loop accepts them. */
  gst_rtsp_server_set_backlog(self->server, RTSP_BACKLOG);

  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(self->server);
  GstRTSPAddressPool *pool = udp_pool(address);
  /* One mount per stream path, so that an unknown one is the server's own
   * 404; the query is parsed by the factory. */
  for (const ServeChannel &c : context.catalog->channels)
    for (ServeFormat f : serve_formats)
      if (!c.offered(f).empty()) {
        std::string path = "/channel/" + c.name + "/" + serve_format_name(f);
        GstRTSPMediaFactory *factory = kelo_serve_factory_new(context.catalog, context.streams);
        if (pool)
          gst_rtsp_media_factory_set_address_pool(factory, pool);
        /* Over TLS the video travels inside the connection, never beside
         * it in the clear. */
        if (context.certificate)
          gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
        gst_rtsp_mount_points_add_factory(mounts, path.c_str(), factory);
      }
  if (pool)
    g_object_unref(pool);
  g_object_unref(mounts);
  g_signal_connect(self->server, "client-connected", G_CALLBACK(on_client), self);

  /* Bind here rather than in attach, so a refused address is an error the
   * user reads instead of a warning. */
  GSource *source = gst_rtsp_server_create_source(self->server, nullptr, error);
  if (!source) {
    g_prefix_error(error, "cannot listen on %s port %u: ", address, port);
    serve_rtsp_stop(self);
    return nullptr;
  }
  self->source = g_source_attach(source, g_main_context_get_thread_default());
  g_source_unref(source);
  return self;
}

bool
serve_rtsp_reload(ServeRtsp *rtsp, const ServeUsers &before, GError **error)
{
  return !rtsp->auth || kelo_serve_auth_reload(rtsp->auth, rtsp->server, before, error);
}

GstRTSPServer *
serve_rtsp_server(ServeRtsp *rtsp)
{
  return rtsp->server;
}

guint
serve_rtsp_port(const ServeRtsp *rtsp)
{
  return static_cast<guint>(gst_rtsp_server_get_bound_port(rtsp->server));
}

std::string
serve_rtsp_client_address(GstRTSPClient *client)
{
  GstRTSPConnection *conn = gst_rtsp_client_get_connection(client);
  GSocket *socket = conn ? gst_rtsp_connection_get_read_socket(conn) : nullptr;
  g_autoptr(GSocketAddress) remote
      = socket ? g_socket_get_remote_address(socket, nullptr) : nullptr;
  if (!remote || !G_IS_INET_SOCKET_ADDRESS(remote))
    return "-";
  auto *inet = G_INET_SOCKET_ADDRESS(remote);
  GInetAddress *ip = g_inet_socket_address_get_address(inet);
  g_autofree char *text = g_inet_address_to_string(ip);
  bool v6 = g_inet_address_get_family(ip) == G_SOCKET_FAMILY_IPV6;
  return (v6 ? "[" + std::string(text) + "]" : std::string(text)) + ":"
         + std::to_string(g_inet_socket_address_get_port(inet));
}

std::string
serve_rtsp_url_path(const GstRTSPUrl *url)
{
  std::string path = url->abspath ? url->abspath : "";
  return url->query ? path + "?" + url->query : path;
}

void
serve_rtsp_set_reason(GstRTSPClient *client, const char *reason, GstRTSPStatusCode code)
{
  g_object_set_data_full(G_OBJECT(client), REASON_KEY, new Reason{ reason, code },
                         [](gpointer r) { delete static_cast<Reason *>(r); });
}

GstRTSPStatusCode
serve_rtsp_status(ServeStatus status)
{
  return status == ServeStatus::NotFound ? GST_RTSP_STS_NOT_FOUND : GST_RTSP_STS_BAD_REQUEST;
}

void
serve_rtsp_end_all(ServeRtsp *rtsp)
{
  serve_sessions_end_all(rtsp->sessions);
}

void
serve_rtsp_stop(ServeRtsp *rtsp)
{
  if (rtsp->source) {
    GSource *s
        = g_main_context_find_source_by_id(g_main_context_get_thread_default(), rtsp->source);
    if (s)
      g_source_destroy(s);
  }
  /* The clients run on threads of their own and use the factories, the
   * catalog and the stream count: they end before those do. */
  serve_sessions_end_all(rtsp->sessions);
  if (!serve_sessions_wait_clients(rtsp->sessions, CLIENTS_END_MS))
    g_printerr("kelo-serve: RTSP clients still open after %u ms\n", CLIENTS_END_MS);
  serve_sessions_free(rtsp->sessions);
  g_object_unref(rtsp->server);
  if (rtsp->auth)
    g_object_unref(rtsp->auth);
  gst_rtsp_thread_pool_cleanup();
  delete rtsp;
}
