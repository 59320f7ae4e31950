/* serve-accept.cpp: accepting in batches, and again after running out of
 * descriptors. */
#include "serve-accept.h"
#include "serve-log.h"

#include <cerrno>

// Accepts TCP connections on one listening socket from the main loop and hands each to a callback.
// A listener is either watching its socket, with source set and rest zero, or resting after a
// failed accept, with rest set and source null. on_incoming() moves it to resting, on_rested()
// moves it back through watch(), and serve_listener_free() cancels whichever of the two is
// pending.
struct ServeListener
{
  GSocket *socket = nullptr;
  GSource *source = nullptr;
  guint rest = 0;
  guint port = 0;
  ServeAccepted accepted = nullptr;
  gpointer data = nullptr;
  bool said_failure = false;
};

namespace {

constexpr int BACKLOG = 128;
/* Accepts per wake-up: a burst is taken at once, and other sources still
 * run between bursts. */
constexpr int ACCEPTS_PER_WAKE = 64;
constexpr guint REST_MS = 200;

void watch(ServeListener *self);

gboolean
on_rested(gpointer data)
{
  auto *self = static_cast<ServeListener *>(data);
  self->rest = 0;
  watch(self);
  return G_SOURCE_REMOVE;
}

gboolean
on_incoming(GSocket *, GIOCondition, gpointer data)
{
  auto *self = static_cast<ServeListener *>(data);
  for (int i = 0; i < ACCEPTS_PER_WAKE; i++) {
    GError *error = nullptr;
    GSocket *socket = g_socket_accept(self->socket, nullptr, &error);
    if (socket) {
      if (self->said_failure)
        serve_log("accepting connections again");
      self->said_failure = false;
      // The callback borrows the socket: the listener's reference is dropped right after, which
      // closes the connection unless the callback took its own.
      self->accepted(socket, self->data);
      g_object_unref(socket);
      continue;
    }
    // Would-block only means that the backlog is empty, the normal end of a batch; any other error
    // leads to the rest below.
    bool would_block = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    if (!would_block && !self->said_failure) {
      serve_log("cannot accept a connection (%s); trying again", error->message);
      self->said_failure = true;
    }
    g_error_free(error);
    if (would_block)
      return G_SOURCE_CONTINUE;
    /* The connection stays in the backlog: rest, so as not to spin on
     * it, and take it once a descriptor is free. */
    self->source = nullptr;
    self->rest = g_timeout_add(REST_MS, on_rested, self);
    return G_SOURCE_REMOVE;
  }
  // The batch is used up. Connections still waiting keep the socket readable, so the source fires
  // again on the next pass.
  return G_SOURCE_CONTINUE;
}

void
watch(ServeListener *self)
{
  self->source = g_socket_create_source(self->socket, G_IO_IN, nullptr);
  g_source_set_callback(self->source, G_SOURCE_FUNC(on_incoming), self, nullptr);
  g_source_attach(self->source, g_main_context_get_thread_default());
  // The context holds its own reference once the source is attached, so the stored pointer is
  // valid only while the source stays attached; on_incoming() clears it before removing the
  // source.
  g_source_unref(self->source);
}

} // namespace

ServeListener *
serve_listener_new(const char *address, guint port, ServeAccepted accepted, gpointer data,
                   GError **error)
{
  g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(address);
  if (!inet) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "'%s' is not an IP address",
                address);
    return nullptr;
  }
  g_autoptr(GSocket) socket = g_socket_new(g_inet_address_get_family(inet), G_SOCKET_TYPE_STREAM,
                                           G_SOCKET_PROTOCOL_TCP, error);
  if (!socket)
    return nullptr;
  g_autoptr(GSocketAddress) where = g_inet_socket_address_new(inet, port);
  // Without this the accept loop would block the main loop once the backlog is empty, instead of
  // ending with would-block.
  g_socket_set_blocking(socket, FALSE);
  g_socket_set_listen_backlog(socket, BACKLOG);
  if (!g_socket_bind(socket, where, TRUE, error) || !g_socket_listen(socket, error))
    return nullptr;
  // Port 0 lets the system choose, so the real port is read back from the bound socket.
  g_autoptr(GSocketAddress) bound = g_socket_get_local_address(socket, error);
  if (!bound)
    return nullptr;
  auto *self = new ServeListener;
  // The local reference goes away on return, so the listener takes its own. It is allocated only
  // after the last step that can fail, which leaves nothing to undo above.
  self->socket = static_cast<GSocket *>(g_object_ref(socket));
  self->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  self->accepted = accepted;
  self->data = data;
  watch(self);
  return self;
}

guint
serve_listener_port(const ServeListener *listener)
{
  return listener->port;
}

void
serve_listener_free(ServeListener *listener)
{
  if (listener->source)
    g_source_destroy(listener->source);
  if (listener->rest)
    g_source_remove(listener->rest);
  g_socket_close(listener->socket, nullptr);
  g_object_unref(listener->socket);
  delete listener;
}
