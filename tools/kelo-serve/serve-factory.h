/* serve-factory.h: KeloServeFactory, the RTSP media factory of every
 * channel URL.
 *
 * One factory serves all of /channel/...: it parses each URL with the
 * strict request parser and builds the media's pipeline from element
 * objects (kelosrc, a caps filter, a parser, a payloader) with the parsed
 * values as properties; client text never becomes a pipeline description.
 * Media are shared: every viewer of the same stream (same key) watches one
 * kelosrc, so the service runs one stream for them all. A media that is
 * ending, or has failed, is never handed to a new viewer: the next request
 * for its stream gets a new media. Each media holds its stream in the
 * ServeStreams given, and is refused with the reason when the limit is
 * reached. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "serve-catalog.h"
#include "serve-streams.h"

#include <string>

G_BEGIN_DECLS

#define KELO_SERVE_TYPE_FACTORY (kelo_serve_factory_get_type())
G_DECLARE_FINAL_TYPE(KeloServeFactory, kelo_serve_factory, KELO_SERVE, FACTORY, GstRTSPMediaFactory)

/* @catalog and @streams are borrowed and must outlive the factory. */
GstRTSPMediaFactory *kelo_serve_factory_new(const ServeCatalog *catalog, ServeStreams *streams);

G_END_DECLS

/* Lets go of the media that @client's request joined, once its response
 * is on its way: the request's own hold (a session, or the client's
 * DESCRIBE) keeps it from then on. */
void serve_media_release_hold(GstRTSPClient *client);

/* Why the factory refused, on this thread, the last request that came
 * with no RTSP client (gst_rtsp_media_factory_construct() called by
 * another kind of viewer). */
std::string serve_factory_refusal();

/* Asks the stream of @media for a key frame, so that a viewer who joins a
 * running shared media starts with a picture. */
void serve_media_request_key_frame(GstRTSPMedia *media);
