/* serve-session.h: how RTSP sessions and clients end.
 *
 * A session lives as long as its viewer shows signs of life (requests,
 * RTCP, data it takes) and ends a session timeout after the last one, so a
 * viewer that vanished without TEARDOWN, or never played, gives its stream
 * back. Each client is answered on a thread of its own, so a request that
 * waits for the video service holds up no other client. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "serve-limits.h"

struct ServeSessions;

/* Gives @server a session pool bounded by @limits, whose clean-up runs in
 * the thread-default main context, and its client threads. */
ServeSessions *serve_sessions_new(GstRTSPServer *server, const ServeLimits &limits);
/* Applies the session timeout and the request limits to a new client. */
void serve_sessions_watch_client(ServeSessions *sessions, GstRTSPClient *client);
/* Ends every session and closes every client connection: their media
 * stop, and with them the service's streams. */
void serve_sessions_end_all(ServeSessions *sessions);
/* Waits up to @timeout_ms, serving the thread-default main context, until
 * every client has gone; false when some remain. */
bool serve_sessions_wait_clients(ServeSessions *sessions, guint timeout_ms);
/* The sessions there are. */
guint serve_sessions_count(const ServeSessions *sessions);
void serve_sessions_free(ServeSessions *sessions);
