/* serve-rtsp.h: the RTSP server: rtsp://HOST:PORT/channel/<id>/<format>. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "serve-context.h"
#include "serve-request.h"

#include <string>

struct ServeRtsp;

/* Listens on @address and @port (0: any free port) in the thread-default
 * main context. @context is borrowed and must outlive the server; with
 * its certificate every connection is TLS. NULL with @error set when the
 * address cannot be bound or the users file is refused. */
ServeRtsp *serve_rtsp_start(const ServeContext &context, const char *address, guint port,
                            GError **error);
/* After @access read its users again (@before: those it had). */
bool serve_rtsp_reload(ServeRtsp *rtsp, const ServeUsers &before, GError **error);
/* The port bound. */
guint serve_rtsp_port(const ServeRtsp *rtsp);
/* The server itself, for viewers of its media that come another way. */
GstRTSPServer *serve_rtsp_server(ServeRtsp *rtsp);
/* Makes the response to @client's current request a refusal for
 * @reason: its status text and body, and its status @code when not 0 (the
 * server's own code otherwise). */
void serve_rtsp_set_reason(GstRTSPClient *client, const char *reason,
                           GstRTSPStatusCode code = static_cast<GstRTSPStatusCode>(0));
/* The RTSP status of a refused request. */
GstRTSPStatusCode serve_rtsp_status(ServeStatus status);
/* @client's address, as "192.0.2.7:50122". */
std::string serve_rtsp_client_address(GstRTSPClient *client);
/* The path and query of @url, as a log line shows it. */
std::string serve_rtsp_url_path(const GstRTSPUrl *url);
/* Ends every session and client. */
void serve_rtsp_end_all(ServeRtsp *rtsp);
void serve_rtsp_stop(ServeRtsp *rtsp);
