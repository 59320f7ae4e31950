/* serve-http-guard.cpp: connection count, head time-out, no bodies. */
#include "serve-http-guard.h"
#include "serve-log.h"
#include "serve-whep.h"

#include <cstring>
#include <memory>

struct ServeHttpGuard
{
  SoupServer *server = nullptr;
  guint max_connections = 0;
  guint header_timeout_s = 0;
  /* Shared with the connections, which libsoup may let go of after the
   * guard is gone. */
  std::shared_ptr<guint> open = std::make_shared<guint>(0);
};

namespace {

const char *const CONNECTION_KEY = "kelo-serve-connection";
const char *const STARTED_KEY = "kelo-serve-started";
const char *const LOGGED_KEY = "kelo-serve-logged";
const char *const REASON_KEY = "kelo-serve-reason";
const char SERVE_REASON_BODY[] = "No request takes a body";

/* One accepted connection, for as long as its socket lives (libsoup holds
 * it through the socket's streams, and lets go when the connection
 * ends). It is found from a message through the remote address, the
 * object that libsoup hands back with each message; the record holds it,
 * so that it lives as long. */
struct Connection
{
  std::shared_ptr<guint> open;
  GSocket *socket = nullptr; /* not a reference: the record ends with it */
  GSocketAddress *remote = nullptr;
  guint timer = 0;

  ~Connection()
  {
    if (timer)
      g_source_remove(timer);
    (*open)--;
    g_object_set_data(G_OBJECT(remote), CONNECTION_KEY, nullptr);
    g_object_unref(remote);
  }
};

/* One short answer, written without waiting, and the connection's end:
 * nothing more is read from it. */
void
refuse(GSocket *socket, guint status, const char *reason)
{
  std::string body = std::string(reason) + "\n";
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status)
                         + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: "
                         + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  g_socket_set_blocking(socket, FALSE);
  g_socket_send(socket, response.data(), response.size(), nullptr, nullptr);
  g_socket_shutdown(socket, TRUE, TRUE, nullptr);
}

Connection *
connection_of(SoupServerMessage *msg)
{
  GSocketAddress *remote = soup_server_message_get_remote_address(msg);
  return remote ? static_cast<Connection *>(g_object_get_data(G_OBJECT(remote), CONNECTION_KEY))
                : nullptr;
}

gboolean
on_head_timeout(gpointer data)
{
  auto *c = static_cast<Connection *>(data);
  c->timer = 0;
  /* libsoup sees the connection end and lets go of it. */
  g_socket_shutdown(c->socket, TRUE, TRUE, nullptr);
  return G_SOURCE_REMOVE;
}

/* The one request with a body: a WHEP offer, of a bounded length given
 * up front, so that libsoup never stores more. */
bool
takes_body(SoupServerMessage *msg, SoupEncoding encoding, SoupMessageHeaders *headers)
{
  const char *path = g_uri_get_path(soup_server_message_get_uri(msg));
  return !std::strcmp(soup_server_message_get_method(msg), SOUP_METHOD_POST)
         && g_str_has_prefix(path, SERVE_WHEP_PATH) && path[strlen(SERVE_WHEP_PATH)] == '/'
         && encoding == SOUP_ENCODING_CONTENT_LENGTH
         && soup_message_headers_get_content_length(headers) <= SERVE_WHEP_MAX_OFFER;
}

void
on_got_headers(SoupServerMessage *msg, gpointer)
{
  Connection *c = connection_of(msg);
  if (c && c->timer) {
    g_source_remove(c->timer);
    c->timer = 0;
  }
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
  SoupEncoding encoding = soup_message_headers_get_encoding(headers);
  bool body = encoding == SOUP_ENCODING_CHUNKED
              || (encoding == SOUP_ENCODING_CONTENT_LENGTH
                  && soup_message_headers_get_content_length(headers) > 0);
  if (!body || !c || takes_body(msg, encoding, headers))
    return;
  /* libsoup would read the body whole before any handler runs: the answer
   * goes out now and the connection ends, so none of it is read. */
  serve_log_access("http", serve_http_client(msg).c_str(), nullptr,
                   g_uri_get_path(soup_server_message_get_uri(msg)),
                   SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, 0, SERVE_REASON_BODY);
  g_object_set_data(G_OBJECT(msg), LOGGED_KEY, GINT_TO_POINTER(1));
  refuse(c->socket, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, SERVE_REASON_BODY);
}

/* The log line of a live viewer (a session) or of a refusal; other
 * answers are not worth a line each. */
void
on_finished(SoupServerMessage *msg, gpointer)
{
  if (g_object_get_data(G_OBJECT(msg), LOGGED_KEY))
    return;
  guint status = soup_server_message_get_status(msg);
  GUri *uri = soup_server_message_get_uri(msg);
  const char *path = uri ? g_uri_get_path(uri) : nullptr;
  /* A live viewer's body is streamed, never kept: unless the live view
   * refused it before its first picture (503), it got its 200, and how it
   * ended (libsoup marks a viewer that left as an error) is no refusal. */
  SoupMessageBody *response = soup_server_message_get_response_body(msg);
  bool streamed = !soup_message_body_get_accumulate(response);
  bool viewer = streamed && status != SOUP_STATUS_SERVICE_UNAVAILABLE;
  if (viewer)
    status = SOUP_STATUS_OK;
  else if (status < 400)
    return;
  std::string reason;
  if (streamed && !viewer) {
    auto *noted = static_cast<const char *>(g_object_get_data(G_OBJECT(msg), REASON_KEY));
    reason = noted ? noted : soup_status_get_phrase(status);
  } else if (!viewer) {
    g_autoptr(GBytes) body = soup_message_body_flatten(response);
    gsize size = 0;
    const char *text = static_cast<const char *>(g_bytes_get_data(body, &size));
    reason.assign(text ? text : "", size);
    reason = reason.substr(0, reason.find('\n'));
    if (reason.empty())
      reason = soup_status_get_phrase(status);
  }
  auto *started = static_cast<gint64 *>(g_object_get_data(G_OBJECT(msg), STARTED_KEY));
  std::string url = path ? path : "-";
  if (const char *query = uri ? g_uri_get_query(uri) : nullptr)
    url += std::string("?") + query;
  serve_log_access("http", serve_http_client(msg).c_str(), nullptr, url.c_str(), status,
                   started ? (g_get_monotonic_time() - *started) / 1e6 : 0,
                   reason.empty() ? nullptr : reason.c_str());
}

void
on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data)
{
  auto *guard = static_cast<ServeHttpGuard *>(data);
  g_object_set_data_full(G_OBJECT(msg), STARTED_KEY, new gint64(g_get_monotonic_time()),
                         [](gpointer p) { delete static_cast<gint64 *>(p); });
  g_signal_connect(msg, "finished", G_CALLBACK(on_finished), nullptr);
  if (Connection *c = connection_of(msg); c && !c->timer)
    c->timer = g_timeout_add_seconds(guard->header_timeout_s, on_head_timeout, c);
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), nullptr);
}

void
forget_connection(gpointer data, GObject *)
{
  delete static_cast<Connection *>(data);
}

} // namespace

ServeHttpGuard *
serve_http_guard_new(SoupServer *server, const ServeLimits &limits)
{
  auto *self = new ServeHttpGuard;
  self->server = server;
  self->max_connections = static_cast<guint>(limits.max_http_connections);
  self->header_timeout_s = static_cast<guint>(limits.header_timeout);
  g_signal_connect(server, "request-started", G_CALLBACK(on_request_started), self);
  return self;
}

void
serve_http_guard_accept(ServeHttpGuard *guard, GSocket *socket)
{
  g_autoptr(GSocketAddress) remote = g_socket_get_remote_address(socket, nullptr);
  g_autoptr(GSocketAddress) local = g_socket_get_local_address(socket, nullptr);
  if (!remote || !local) {
    g_socket_close(socket, nullptr);
    return;
  }
  if (*guard->open >= guard->max_connections) {
    serve_log_access("http", serve_log_address(remote).c_str(), nullptr, nullptr,
                     SOUP_STATUS_SERVICE_UNAVAILABLE, 0, SERVE_REASON_CONNECTIONS);
    refuse(socket, SOUP_STATUS_SERVICE_UNAVAILABLE, SERVE_REASON_CONNECTIONS);
    g_socket_close(socket, nullptr);
    return;
  }
  auto *c = new Connection;
  c->open = guard->open;
  c->socket = socket;
  c->remote = static_cast<GSocketAddress *>(g_object_ref(remote));
  (*guard->open)++;
  g_object_set_data(G_OBJECT(remote), CONNECTION_KEY, c);
  g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(socket);
  g_object_weak_ref(G_OBJECT(socket), forget_connection, c);

  GError *error = nullptr;
  /* libsoup speaks TLS on the connections it accepts itself only. */
  g_autoptr(GIOStream) io = G_IO_STREAM(g_object_ref(stream));
  if (GTlsCertificate *certificate = soup_server_get_tls_certificate(guard->server)) {
    g_clear_object(&io);
    io = g_tls_server_connection_new(G_IO_STREAM(stream), certificate, &error);
    if (!io) {
      serve_log("cannot take a connection: %s", error->message);
      g_error_free(error);
      return;
    }
  }
  if (!soup_server_accept_iostream(guard->server, io, local, remote, &error)) {
    serve_log("cannot take a connection: %s", error->message);
    g_error_free(error);
  }
}

void
serve_http_note_reason(SoupServerMessage *msg, const char *reason)
{
  g_object_set_data_full(G_OBJECT(msg), REASON_KEY, g_strdup(reason), g_free);
}

void
serve_http_disconnect(SoupServerMessage *msg)
{
  if (Connection *c = connection_of(msg))
    g_socket_shutdown(c->socket, TRUE, TRUE, nullptr);
}

std::string
serve_http_client(SoupServerMessage *msg)
{
  return serve_log_address(soup_server_message_get_remote_address(msg));
}

void
serve_http_guard_free(ServeHttpGuard *guard)
{
  g_signal_handlers_disconnect_by_data(guard->server, guard);
  delete guard;
}
