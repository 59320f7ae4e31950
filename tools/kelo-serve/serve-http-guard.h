/* serve-http-guard.h: ServeHttpGuard, what one HTTP client may make the
 * server hold.
 *
 * Connections are counted, and one past the limit is answered 503 and
 * closed at once. A connection has a few seconds for its request's head,
 * then it is closed; each carries one request (libsoup closes a connection
 * that it did not accept itself after its response), so none stays idle.
 * A request that announces a body is refused at its headers with 413, but
 * a WHEP offer of a bounded length: libsoup would otherwise store it whole
 * first. */
#pragma once

#include <libsoup/soup.h>

#include "serve-limits.h"

#include <string>

struct ServeHttpGuard;

ServeHttpGuard *serve_http_guard_new(SoupServer *server, const ServeLimits &limits);
/* Hands @socket, just accepted, to the server, or refuses it. */
void serve_http_guard_accept(ServeHttpGuard *guard, GSocket *socket);
/* The reason of a refusal whose body is not kept (a live viewer's), for
 * its log line. */
void serve_http_note_reason(SoupServerMessage *msg, const char *reason);
/* Ends the connection of @msg: libsoup then finishes it as a message
 * whose client left. */
void serve_http_disconnect(SoupServerMessage *msg);
/* The address of @msg's client, as "192.0.2.7:50122". */
std::string serve_http_client(SoupServerMessage *msg);
void serve_http_guard_free(ServeHttpGuard *guard);
