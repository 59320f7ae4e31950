/* serve-http.cpp: libsoup server, routes and the channel list as JSON. */
#include "serve-http.h"
#include "serve-accept.h"
#include "serve-deferred.h"
#include "serve-facts.h"
#include "serve-host.h"
#include "serve-http-guard.h"
#include "serve-http-auth.h"
#include "serve-live.h"
#include "serve-request.h"
#include "serve-snapshot.h"
#include "serve-whep.h"

#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <cstring>
#include <memory>
#include <string>

// Answers HTTP requests with the page, the channel list, health, live views and snapshots. The
// handlers here share one ServeHttp as their data: each checks the method first, then what was
// asked for, and either replies itself or hands the message to the live views or the snapshots.
// serve_http_start builds the parts in the order they need each other and opens the listener last;
// from then on accepted sockets go through the guard into the server, which picks the handler by
// path. serve_http_stop takes it all down again, the listener first.
struct ServeHttp
{
  SoupServer *server = nullptr;
  // A copy of the struct, but what its pointers lead to, such as the catalog, the limits and the
  // streams, is still the caller's.
  ServeContext context;
  ServeLiveSet *live = nullptr;
  ServeWhep *whep = nullptr;
  ServeFacts *facts = nullptr;
  ServeSnapshots *snapshots = nullptr;
  ServeHttpGuard *guard = nullptr;
  // NULL until listening has worked; serve_http_stop relies on that to clean up after a failed
  // start.
  ServeListener *listener = nullptr;
  ServeHttpAuth *auth = nullptr;
  bool tls = false;
  std::string address;
  // The port really bound, read back from the listener, so it stays 0 while serve_http_start is
  // still setting up.
  guint port = 0;
  guint rtsp_port = 0;
};

// Adds the line end itself, so callers pass the text without one: "no such path", 12 bytes, goes
// out as 13.
void
serve_http_reply_text(SoupServerMessage *msg, guint status, const std::string &text)
{
  soup_server_message_set_status(msg, status, nullptr);
  std::string body = text + "\n";
  // Copied, because body is a local that is gone when this returns.
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

namespace {

// On false the 405 is already set, so the caller must return without touching the reply.
bool
only_get(SoupServerMessage *msg)
{
  const char *method = soup_server_message_get_method(msg);
  if (!std::strcmp(method, SOUP_METHOD_GET) || !std::strcmp(method, SOUP_METHOD_HEAD))
    return true;
  // HTTP requires a 405 to name the methods that are allowed.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", "GET, HEAD");
  serve_http_reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "only GET and HEAD");
  return false;
}

/* Refuses @msg while the video service is lost: what the service would
 * give is not there. */
bool
service_up(const ServeHttp *self, SoupServerMessage *msg)
{
  if (serve_health_up(self->context.health))
    return true;
  serve_http_reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, SERVE_REASON_SERVICE);
  return false;
}

/* The raw, still escaped query; the request parser unescapes it. */
const char *
raw_query(SoupServerMessage *msg)
{
  // NULL when the URL has no query. The string belongs to the message's URI, so it must not be
  // freed or kept longer than the message.
  return g_uri_get_query(soup_server_message_get_uri(msg));
}

/* The host the client asked for, as the URLs it is handed use it. */
ServeHost
host_of(const ServeHttp *self, SoupServerMessage *msg)
{
  // NULL when the request has no such header; serve_host_of gets the configured address and port
  // along with it.
  const char *header
      = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
  return serve_host_of(header, self->address, self->port);
}

// Only for a verdict that refuses: whatever is not NotFound becomes 400, even a good one.
guint
status_of(const ServeVerdict &v)
{
  return v.status == ServeStatus::NotFound ? SOUP_STATUS_NOT_FOUND : SOUP_STATUS_BAD_REQUEST;
}

// Adds the array as a value, so the caller must have set the member name before. A size of 640 by
// 360 becomes {"width": 640, "height": 360}, and an empty list becomes [].
void
add_resolutions(JsonBuilder *b, const std::vector<ServeResolution> &list)
{
  json_builder_begin_array(b);
  for (const ServeResolution &r : list) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "width");
    json_builder_add_int_value(b, r.width);
    json_builder_set_member_name(b, "height");
    json_builder_add_int_value(b, r.height);
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
}

// Adds one object to the array the caller has open in @b. @live holds the running views of all
// channels and is filtered here by channel name.
void
add_channel(JsonBuilder *b, const ServeHttp *self, const ServeHost &host, const ServeChannel &c,
            const std::vector<ServeLiveStatus> &live)
{
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "id");
  json_builder_add_int_value(b, c.id);
  json_builder_set_member_name(b, "name");
  json_builder_add_string_value(b, c.name.c_str());
  json_builder_set_member_name(b, "type");
  json_builder_add_string_value(b, c.type.c_str());
  json_builder_set_member_name(b, "label");
  json_builder_add_string_value(b, c.label.c_str());
  json_builder_set_member_name(b, "source");
  json_builder_add_int_value(b, c.source);
  json_builder_set_member_name(b, "framerate");
  json_builder_add_double_value(b, c.framerate);
  json_builder_set_member_name(b, "framerate_max");
  json_builder_add_double_value(b, c.framerate_max);
  json_builder_set_member_name(b, "crop");
  // The member is there either way, with null for a channel without a crop.
  if (c.has_crop) {
    json_builder_begin_object(b);
    // The order must match that of c.crop: index 0 is x, 1 is y, 2 the width and 3 the height.
    const char *const names[] = { "x", "y", "width", "height" };
    for (int i = 0; i < 4; i++) {
      json_builder_set_member_name(b, names[i]);
      json_builder_add_int_value(b, c.crop[i]);
    }
    json_builder_end_object(b);
  } else {
    json_builder_add_null_value(b);
  }
  json_builder_set_member_name(b, "resolutions");
  json_builder_begin_object(b);
  // Each format gets its member here, with an empty array if the channel does not offer it; the
  // URL lists below leave such a format out instead.
  for (ServeFormat f : serve_formats) {
    json_builder_set_member_name(b, serve_format_name(f));
    add_resolutions(b, c.offered(f));
  }
  json_builder_set_member_name(b, "avif");
  add_resolutions(b, c.avif);
  json_builder_end_object(b);
  json_builder_set_member_name(b, "rtsp");
  json_builder_begin_object(b);
  for (ServeFormat f : serve_formats) {
    if (c.offered(f).empty())
      continue;
    json_builder_set_member_name(b, serve_format_name(f));
    std::string url = (self->tls ? "rtsps://" : "rtsp://") + host.host + ":"
                      + std::to_string(self->rtsp_port) + "/channel/" + c.name + "/"
                      + serve_format_name(f);
    json_builder_add_string_value(b, url.c_str());
  }
  json_builder_end_object(b);
  json_builder_set_member_name(b, "snapshot");
  json_builder_begin_object(b);
  // The authority is used as it is, with no port added; the file ending is appended per format
  // below.
  const std::string base
      = (self->tls ? "https://" : "http://") + host.authority + "/snapshot/" + c.name;
  if (!c.offered(ServeFormat::Jpeg).empty()) {
    json_builder_set_member_name(b, "jpeg");
    json_builder_add_string_value(b, (base + ".jpg").c_str());
  }
  if (!c.avif.empty()) {
    json_builder_set_member_name(b, "avif");
    json_builder_add_string_value(b, (base + ".avif").c_str());
  }
  json_builder_end_object(b);
  json_builder_set_member_name(b, "live");
  // A bare path, unlike the snapshot URLs: the client resolves it against the server it asked.
  json_builder_add_string_value(b, ("/live/" + c.name).c_str());
  json_builder_set_member_name(b, "live_views");
  json_builder_begin_array(b);
  // One entry per running stream, so a channel watched in two sizes has two, and one that nobody
  // watches has an empty array. Width and height are 0 until the first frame has come.
  for (const ServeLiveStatus &s : live) {
    if (s.channel != c.name)
      continue;
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "viewers");
    json_builder_add_int_value(b, s.viewers);
    json_builder_set_member_name(b, "width");
    json_builder_add_int_value(b, s.width);
    json_builder_set_member_name(b, "height");
    json_builder_add_int_value(b, s.height);
    json_builder_set_member_name(b, "fps");
    json_builder_add_double_value(b, s.fps);
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);
}

/* The channel list, as it is now, for @host. */
void
reply_channels(const ServeHttp *self, SoupServerMessage *msg, const ServeHost &host,
               const ServeCatalog *now, const std::string &why)
{
  // Without a catalog there is nothing to list; @why then carries the cause into the 503.
  if (!now) {
    serve_http_reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "cannot read the channels: " + why);
    return;
  }
  // Taken once before the loop, so that all channels show the views of the same moment.
  std::vector<ServeLiveStatus> live = serve_live_status(self->live);
  g_autoptr(JsonBuilder) b = json_builder_new();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "authentication");
  json_builder_add_string_value(b, serve_http_auth_open(self->auth) ? "none" : "digest");
  json_builder_set_member_name(b, "channels");
  json_builder_begin_array(b);
  // Channels this user may not watch are left out without a word, so two users can get different
  // lists.
  for (const ServeChannel &c : now->channels)
    if (serve_http_auth_may_watch(self->auth, msg, c))
      add_channel(b, self, host, c, live);
  json_builder_end_array(b);
  json_builder_end_object(b);
  g_autoptr(JsonNode) root = json_builder_get_root(b);
  gsize length = 0;
  g_autoptr(JsonGenerator) gen = json_generator_new();
  json_generator_set_root(gen, root);
  // Allocated by the generator and not freed here: SOUP_MEMORY_TAKE below passes it to libsoup,
  // which frees it.
  char *text = json_generator_to_data(gen, &length);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-cache");
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_TAKE, text, length);
}

void
on_channels(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer data)
{
  auto *self = static_cast<ServeHttp *>(data);
  if (!only_get(msg))
    return;
  // libsoup also calls a handler for paths below its own, such as "/api/channels/x", which must
  // not get the list.
  if (std::strcmp(path, "/api/channels")) {
    serve_http_reply_text(msg, SOUP_STATUS_NOT_FOUND, "no such path");
    return;
  }
  if (!service_up(self, msg))
    return;
  // The answer may come after this handler has returned, so the message is held through a shared
  // object that the callback keeps alive.
  auto reply = std::make_shared<ServeDeferred>(msg);
  ServeHost host = host_of(self, msg);
  // host and reply are captured by value, since the locals may be gone when the callback runs.
  // self is a bare pointer and has to be alive then. A NULL message means there is nobody left to
  // answer.
  serve_facts_get(self->facts, [self, reply, host](std::shared_ptr<const ServeCatalog> now,
                                                   const std::string &why) {
    if (SoupServerMessage *m = reply->message())
      reply_channels(self, m, host, now.get(), why);
  });
}

/* Whether a request for a picture of @channel, parsed to @v, goes on: a
 * refused one, one of a channel the user may not watch and one while the
 * service is lost are answered here. */
bool
admitted(ServeHttp *self, SoupServerMessage *msg, const ServeVerdict &v,
         const ServeChannel *channel)
{
  // Must come first: @channel is dereferenced below, which only a good verdict allows.
  if (!v) {
    serve_http_reply_text(msg, status_of(v), v.reason);
    return false;
  }
  if (!serve_http_auth_may_watch(self->auth, msg, *channel)) {
    serve_http_auth_forbid(self->auth, msg, *channel);
    return false;
  }
  // Asked last, so a user without the right to the channel is told that, and not that the service
  // is down.
  return service_up(self, msg);
}

void
on_live(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer data)
{
  auto *self = static_cast<ServeHttp *>(data);
  if (!only_get(msg))
    return;
  ServeRequest r;
  ServeVerdict v = serve_request_parse_live(*self->context.catalog, path, raw_query(msg), &r);
  if (!admitted(self, msg, v, r.channel))
    return;
  // A HEAD request wants no body. Adding it as a viewer could start a pipeline and would hold a
  // response open that has no end of its own, so it gets its 200 here.
  if (!std::strcmp(soup_server_message_get_method(msg), SOUP_METHOD_HEAD)) {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    return;
  }
  // Done before the message becomes a viewer, whose response stays open; serve_http_reload later
  // has the same auth object drop what was revoked.
  serve_http_auth_track(self->auth, msg, *r.channel);
  // Can still refuse with 503, for example at the stream limit. Otherwise the message is paused
  // and kept until it finishes.
  serve_live_add_viewer(self->live, r, msg);
}

// Takes the same steps as on_live up to admitted, but has no branch for HEAD, which goes on to
// serve_snapshot_take like a GET.
void
on_snapshot(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer data)
{
  auto *self = static_cast<ServeHttp *>(data);
  if (!only_get(msg))
    return;
  ServeSnapshotRequest r;
  ServeVerdict v = serve_request_parse_snapshot(*self->context.catalog, path, raw_query(msg), &r);
  if (!admitted(self, msg, v, r.channel))
    return;
  serve_snapshot_take(self->snapshots, r, msg);
}

/* For a monitor or a load balancer: no authentication and no details,
 * only whether the service answers. */
void
on_health(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer data)
{
  auto *self = static_cast<ServeHttp *>(data);
  if (!only_get(msg))
    return;
  if (std::strcmp(path, "/health")) {
    serve_http_reply_text(msg, SOUP_STATUS_NOT_FOUND, "no such path");
    return;
  }
  bool up = serve_health_up(self->context.health);
  // A stored answer would hide a change of the service's state from whoever polls this.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-cache");
  serve_http_reply_text(msg, up ? SOUP_STATUS_OK : SOUP_STATUS_SERVICE_UNAVAILABLE,
                        up ? "ok" : "unavailable");
}

// Registered at "/", so libsoup sends it any path that no longer handler path matches; unknown
// ones therefore end in the 404 here.
void
on_page(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *query, gpointer data)
{
  auto *self = static_cast<ServeHttp *>(data);
  if (!only_get(msg))
    return;
  const char *type = nullptr;
  g_autoptr(GBytes) asset = serve_page_asset(path, &type);
  if (!asset) {
    serve_http_reply_text(msg, SOUP_STATUS_NOT_FOUND, "no such path");
    return;
  }
  // The channel counts only on the page itself, not on the files it loads. query is NULL when the
  // URL has none.
  const char *wanted = query && !std::strcmp(path, "/")
                           ? static_cast<const char *>(g_hash_table_lookup(query, "channel"))
                           : nullptr;
  const ServeChannel *c = wanted ? self->context.catalog->find(wanted) : nullptr;
  if (c && !serve_http_auth_may_watch(self->auth, msg, *c)) {
    serve_http_auth_forbid(self->auth, msg, *c);
    return;
  }
  /* A channel that is not there: the page says so, and its status too. */
  bool missing = wanted && !c;
  // The page is sent in both cases; only the status differs.
  soup_server_message_set_status(msg, missing ? SOUP_STATUS_NOT_FOUND : SOUP_STATUS_OK, nullptr);
  if (missing)
    serve_http_note_reason(msg, "the page names no channel there is");
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-cache");
  gsize size = 0;
  const void *bytes = g_bytes_get_data(asset, &size);
  // Copied, because the reference to asset is dropped on return.
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, static_cast<const char *>(bytes),
                                   size);
}

// Reads the guard at the time of the call, so the guard has to exist before the listener does.
void
on_accepted(GSocket *socket, gpointer data)
{
  serve_http_guard_accept(static_cast<ServeHttp *>(data)->guard, socket);
}

} // namespace

ServeHttp *
serve_http_start(const ServeContext &context, const char *address, guint port, guint rtsp_port,
                 GstRTSPServer *rtsp, GError **error)
{
  auto *self = new ServeHttp;
  self->context = context;
  self->address = address;
  self->rtsp_port = rtsp_port;
  self->live = serve_live_set_new(context.streams);
  self->facts = serve_facts_new(*context.catalog);
  self->snapshots
      = serve_snapshots_new(context.streams, static_cast<unsigned>(context.limits->max_streams));
  self->tls = context.certificate != nullptr;
  // With a header value that ends in a space, libsoup appends its own name and version. A NULL
  // certificate leaves the server on plain HTTP.
  self->server = soup_server_new("server-header", "kelo-serve ", "tls-certificate",
                                 context.certificate, nullptr);
  // Comes before serve_whep_new, which is given this object.
  self->auth = serve_http_auth_new(self->server, context.access);
  // libsoup picks the handler with the longest matching path, so "/" does not hide the others and
  // their order is free.
  soup_server_add_handler(self->server, "/", on_page, self, nullptr);
  soup_server_add_handler(self->server, "/api/channels", on_channels, self, nullptr);
  soup_server_add_handler(self->server, "/live", on_live, self, nullptr);
  soup_server_add_handler(self->server, "/snapshot", on_snapshot, self, nullptr);
  soup_server_add_handler(self->server, "/health", on_health, self, nullptr);
  self->whep = serve_whep_new(self->server, context, rtsp, self->auth, address);
  self->guard = serve_http_guard_new(self->server, *context.limits);
  /* Our own listener: libsoup's takes one connection per pass of the main
   * loop and stops for good at the first accept that fails. */
  self->listener = serve_listener_new(address, port, on_accepted, self, error);
  if (!self->listener) {
    g_prefix_error(error, "cannot listen on %s port %u: ", address, port);
    // Frees what was built so far; the NULL listener is skipped there. The error is already set
    // and stays for the caller.
    serve_http_stop(self);
    return nullptr;
  }
  // Asked of the listener, as @port may be 0 for any free one, and the URLs need the real number.
  self->port = serve_listener_port(self->listener);
  return self;
}

// Live views and WebRTC sessions are tracked apart, so each side has to drop its own.
void
serve_http_reload(ServeHttp *http)
{
  serve_http_auth_drop_revoked(http->auth);
  serve_whep_drop_revoked(http->whep);
}

guint
serve_http_port(const ServeHttp *http)
{
  return http->port;
}

void
serve_http_end_live(ServeHttp *http)
{
  // A viewer that has had no frame yet gets a 503 with the reason; for the others the response
  // just ends. The server goes on listening.
  serve_live_end_all(http->live);
  serve_whep_end_all(http->whep);
}

// Also called by serve_http_start when listening fails. The context's streams must still exist,
// since ending a live view releases its stream there.
void
serve_http_stop(ServeHttp *http)
{
  // First, so that no new socket reaches the guard while the rest is taken down.
  if (http->listener)
    serve_listener_free(http->listener);
  if (http->whep)
    serve_whep_free(http->whep);
  soup_server_disconnect(http->server);
  // Lets go of the messages its viewers still hold and waits until their pipelines have stopped,
  // so this can block for a while.
  serve_live_set_free(http->live);
  serve_snapshots_free(http->snapshots);
  serve_facts_free(http->facts);
  serve_http_guard_free(http->guard);
  serve_http_auth_free(http->auth);
  g_object_unref(http->server);
  // Last, because the handlers and the listener were given this pointer as their data.
  delete http;
}
