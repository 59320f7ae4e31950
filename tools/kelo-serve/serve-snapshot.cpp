/* serve-snapshot.cpp: kelo_stream_snapshot() on a worker, its buffer
 * handed to libsoup. */
#include "serve-snapshot.h"
#include "serve-deferred.h"
#include "serve-http.h"
#include "serve-limits.h"
#include "serve-worker.h"

#include <kelostream.h>

#include <memory>
#include <string>

struct ServeSnapshots
{
  ServeStreams *streams = nullptr;
  unsigned taken = 0; /* to tell the images' streams apart */
  ServeWorker worker;

  ServeSnapshots(ServeStreams *s, unsigned max) : streams(s), worker(max) {}
};

namespace {

/* What one image's worker hands the main context. */
struct Shot
{
  ServeSnapshotRequest request;
  std::string stream; /* what it holds in the set's ServeStreams */
  KeloBuffer *buffer = nullptr;
  std::string why; /* when there is no buffer */

  ~Shot()
  {
    if (buffer)
      g_object_unref(buffer);
  }
};

/* Worker thread. */
void
take(Shot *shot)
{
  const ServeSnapshotRequest &r = shot->request;
  g_autoptr(KeloMap) settings = kelo_map_new();
  kelo_map_set_uint32(settings, "channel", r.channel->id);
  kelo_map_set_uint32(settings, "format", r.avif ? KELO_FORMAT_AVIF : KELO_FORMAT_JPEG);
  kelo_map_set_pair32u(settings, "resolution",
                       KeloPair32u{ { r.resolution.width, r.resolution.height } });
  GError *error = nullptr;
  shot->buffer = kelo_stream_snapshot(settings, &error);
  if (!shot->buffer) {
    shot->why = "cannot take a snapshot of channel " + r.channel->name + ": "
                + (error ? error->message : "the service did not say why");
    g_clear_error(&error);
  }
}

/* Main context: the image, or why there is none. */
void
answer(ServeSnapshots *self, Shot *shot, ServeDeferred *reply)
{
  self->streams->release(shot->stream);
  SoupServerMessage *msg = reply->message();
  if (!msg)
    return;
  if (!shot->buffer) {
    serve_http_reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, shot->why);
    return;
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Content-Type",
                               shot->request.avif ? "image/avif" : "image/jpeg");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  KeloBuffer *buffer = g_steal_pointer(&shot->buffer);
  guint32 size = kelo_frame_get_size(kelo_buffer_get_frame(buffer));
  /* The bytes stay in the service's mapping until libsoup has sent them. */
  GBytes *bytes
      = g_bytes_new_with_free_func(kelo_buffer_get_data(buffer), size, g_object_unref, buffer);
  SoupMessageBody *body = soup_server_message_get_response_body(msg);
  soup_message_body_append_bytes(body, bytes);
  soup_message_body_complete(body);
  soup_message_headers_set_content_length(headers, size);
  g_bytes_unref(bytes);
}

} // namespace

ServeSnapshots *
serve_snapshots_new(ServeStreams *streams, unsigned max_at_once)
{
  return new ServeSnapshots(streams, max_at_once);
}

void
serve_snapshots_free(ServeSnapshots *snapshots)
{
  delete snapshots;
}

void
serve_snapshot_take(ServeSnapshots *self, const ServeSnapshotRequest &request,
                    SoupServerMessage *msg)
{
  /* Every image is a stream of its own to the service. */
  auto shot = std::make_shared<Shot>();
  shot->request = request;
  shot->stream = "snapshot/" + std::to_string(self->taken++);
  if (!self->streams->acquire(shot->stream)) {
    serve_http_reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, SERVE_REASON_STREAMS);
    return;
  }
  auto reply = std::make_shared<ServeDeferred>(msg);
  self->worker.run([shot] { take(shot.get()); },
                   [self, shot, reply] { answer(self, shot.get(), reply.get()); });
}
