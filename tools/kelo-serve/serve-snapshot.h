/* serve-snapshot.h: one still image over HTTP, "/snapshot/<id>.jpg" or
 * ".avif", as the device encodes it.
 *
 * Each image is a short stream of the service of its own, taken on a
 * worker thread while the request waits paused, so a slow service holds up
 * no other client. It holds a stream against the stream limit while it is
 * taken. The image's bytes go out as the library mapped them. */
#pragma once

#include <libsoup/soup.h>

#include "serve-request.h"
#include "serve-streams.h"

struct ServeSnapshots;

/* At most @max_at_once images are taken at once; @streams must outlive the
 * set. */
ServeSnapshots *serve_snapshots_new(ServeStreams *streams, unsigned max_at_once);
/* Waits for the images being taken. */
void serve_snapshots_free(ServeSnapshots *snapshots);

/* Answers @msg with the image of @request, or with why there is none. */
void serve_snapshot_take(ServeSnapshots *snapshots, const ServeSnapshotRequest &request,
                         SoupServerMessage *msg);
