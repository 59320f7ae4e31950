/* serve-rtsp.h: the RTSP server: rtsp://HOST:PORT/channel/<id>/<format>. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "serve-catalog.h"

struct ServeRtsp;

/* Listens on @address and @port (0: any free port) in the thread-default
 * main context. @catalog is borrowed and must outlive the server. NULL with
 * @error set when the address cannot be bound. */
ServeRtsp *serve_rtsp_start(const ServeCatalog *catalog, const char *address, guint port,
                            GError **error);
/* The port bound. */
guint serve_rtsp_port(const ServeRtsp *rtsp);
void serve_rtsp_stop(ServeRtsp *rtsp);
