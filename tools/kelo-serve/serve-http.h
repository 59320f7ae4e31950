/* serve-http.h: the HTTP side: the live-view page "/", the channel list
 * "/api/channels" as JSON, and the live pictures "/live/<id>". */
#pragma once

#include <glib.h>

#include "serve-catalog.h"

struct ServeHttp;

/* Listens on @address and @port (0: any free port) in the default main
 * context. @catalog is borrowed and must outlive the server. @rtsp_port
 * goes into the stream URLs that the page and the JSON show. */
ServeHttp *serve_http_start(const ServeCatalog *catalog, const char *address, guint port,
                            guint rtsp_port, GError **error);
guint serve_http_port(const ServeHttp *http);
void serve_http_stop(ServeHttp *http);

/* The page's HTML (serve-page.cpp). */
const char *serve_page_html();
