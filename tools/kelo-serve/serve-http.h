/* serve-http.h: the HTTP side: the live-view page "/" and what it loads
 * ("/page/..."), the channel list "/api/channels" as JSON, the live
 * pictures "/live/<id>", single images "/snapshot/<id>.jpg" and ".avif",
 * WebRTC by WHEP under "/whep/", and "/health", which says whether the
 * video service answers. */
#pragma once

#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <libsoup/soup.h>

#include <string>

#include "serve-context.h"

struct ServeHttp;

/* Listens on @address and @port (0: any free port) in the default main
 * context. @context is borrowed and must outlive the server; with its
 * certificate it speaks HTTPS only. @rtsp_port goes into the stream URLs
 * that the page and the JSON show; WebRTC viewers join the media of
 * @rtsp, borrowed too. */
ServeHttp *serve_http_start(const ServeContext &context, const char *address, guint port,
                            guint rtsp_port, GstRTSPServer *rtsp, GError **error);
/* Ends every live view, MJPEG and WebRTC: their viewers' responses and
 * sessions end. */
void serve_http_end_live(ServeHttp *http);
/* After the context's access read its users again. */
void serve_http_reload(ServeHttp *http);
guint serve_http_port(const ServeHttp *http);
void serve_http_stop(ServeHttp *http);

/* Answers @msg with @status and @text as plain text. */
void serve_http_reply_text(SoupServerMessage *msg, guint status, const std::string &text);

/* The page's file at @path ("/" for the page itself) and its media type,
 * or NULL when there is none (serve-page.cpp). */
GBytes *serve_page_asset(const char *path, const char **content_type);
