/* serve-live.h: live MJPEG pictures over HTTP (multipart/x-mixed-replace),
 * which a plain <img> plays.
 *
 * One ServeLive per stream key: a kelosrc ! capsfilter ! appsink pipeline
 * whose JPEG frames go to every HTTP viewer of that key. The pipeline
 * starts with its first viewer and ends with its last. A viewer that
 * cannot keep up skips frames instead of queueing them. Everything here
 * runs in the main context of the HTTP server, except the appsink callback,
 * which only hands the newest frame over. */
#pragma once

#include <libsoup/soup.h>

#include "serve-request.h"
#include "serve-streams.h"

#include <string>

struct ServeLiveSet;

struct ServeLiveStatus
{
  std::string channel; /* the channel's name */
  unsigned viewers = 0;
  unsigned width = 0, height = 0; /* of the frames sent; 0 before the first */
  double fps = 0;                 /* measured over the last frames sent */
};

/* Each stream holds a key in @streams, which must outlive the set. */
ServeLiveSet *serve_live_set_new(ServeStreams *streams);
void serve_live_set_free(ServeLiveSet *set);

/* Makes @msg a viewer of @request's stream (starting it if needed). */
void serve_live_add_viewer(ServeLiveSet *set, const ServeRequest &request, SoupServerMessage *msg);

/* Ends every stream: its viewers' responses end and the pipeline stops
 * when they are gone. */
void serve_live_end_all(ServeLiveSet *set);

/* One entry per running stream. */
std::vector<ServeLiveStatus> serve_live_status(const ServeLiveSet *set);
