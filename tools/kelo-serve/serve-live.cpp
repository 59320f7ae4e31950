/* serve-live.cpp: MJPEG over HTTP, one pipeline per stream shared by its
 * viewers. */
#include "serve-live.h"
#include "serve-health.h"
#include "serve-http-guard.h"
#include "serve-limits.h"
#include "serve-log.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

// Pulls JPEG frames out of a pipeline and writes them as an endless multipart response to every
// viewer of the same stream. The first viewer of a key creates a Live with its pipeline, later
// ones join it, and the last to finish deletes it. Frames cross threads at one point:
// on_new_sample stores the newest under the lock, and on_idle takes it to the main context, where
// send_frame and all other bookkeeping run. When a pipeline fails or ends, on_bus moves its Live
// from running to ending and closes the responses.
GST_DEBUG_CATEGORY_STATIC(serve_live_debug);
#define GST_CAT_DEFAULT serve_live_debug

namespace {

// The Content-Type header and the line before each part must use the same text, or clients cannot
// split the stream.
const char BOUNDARY[] = "kelo-frame";
/* Chunks per frame: the part header, the JPEG, the line after it. */
constexpr unsigned CHUNKS_PER_FRAME = 3;
/* A viewer with more than this many frames unwritten skips the next. */
constexpr unsigned MAX_PENDING_FRAMES = 2;
constexpr std::size_t FPS_WINDOW = 30;

struct Live;

struct Viewer
{
  Live *live = nullptr;
  SoupServerMessage *msg = nullptr;
  unsigned pending_chunks = 0;
  bool sent = false; /* a frame went out, and with it the 200 */
};

struct Live
{
  ServeLiveSet *set = nullptr;
  std::string key;
  std::string stream; /* what it holds in the set's ServeStreams */
  std::string channel;
  GstElement *pipeline = nullptr;
  guint bus_watch = 0;
  std::vector<std::unique_ptr<Viewer>> viewers;
  std::deque<gint64> sent_at; /* monotonic times of the last frames sent */
  unsigned width = 0, height = 0;

  std::shared_ptr<struct Handoff> handoff;

  ~Live();
};

/* What the streaming thread hands the main context: the newest frame. It
 * lives as long as the appsink's callbacks, which may outlive the Live
 * while its pipeline stops on the state thread. */
struct Handoff
{
  std::mutex lock;
  Live *live = nullptr; /* NULL once the Live is gone */
  GstSample *latest = nullptr;
  guint idle = 0;
  ~Handoff()
  {
    if (latest)
      gst_sample_unref(latest);
  }
};

using HandoffRef = std::shared_ptr<Handoff>;

void
free_handoff_ref(gpointer ref)
{
  delete static_cast<HandoffRef *>(ref);
}

} // namespace

struct ServeLiveSet
{
  ServeStreams *streams = nullptr;
  /* The pipelines' state changes, one at a time and in order: starting or
   * stopping kelosrc waits for the service, which must not hold up the
   * main context that serves every client. */
  GThreadPool *states = nullptr;
  // The set owns its Lives through plain pointers: forget or serve_live_set_free deletes them.
  // Each one is in running or in ending, not in both.
  std::map<std::string, Live *> running;
  /* Lives whose pipeline failed: out of running, ended when their viewers
   * are gone. */
  std::vector<Live *> ending;
};

namespace {

struct StateChange
{
  GstElement *pipeline; /* a reference */
  GstState state;
};

void
change_state(gpointer data, gpointer)
{
  auto *change = static_cast<StateChange *>(data);
  if (gst_element_set_state(change->pipeline, change->state) == GST_STATE_CHANGE_FAILURE
      && change->state == GST_STATE_PLAYING) {
    /* Its viewers learn of it on the bus, like of any other failure. */
    g_autoptr(GError) error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE,
                                                  "the live view could not start");
    gst_element_post_message(change->pipeline,
                             gst_message_new_error(GST_OBJECT(change->pipeline), error, nullptr));
  }
  gst_object_unref(change->pipeline);
  delete change;
}

void
set_state_later(ServeLiveSet *set, GstElement *pipeline, GstState state)
{
  g_thread_pool_push(set->states, new StateChange{ GST_ELEMENT(gst_object_ref(pipeline)), state },
                     nullptr);
}

Live::~Live()
{
  {
    std::lock_guard<std::mutex> g(handoff->lock);
    handoff->live = nullptr;
    if (handoff->idle)
      g_source_remove(handoff->idle);
    handoff->idle = 0;
  }
  if (bus_watch)
    g_source_remove(bus_watch);
  if (pipeline) {
    set_state_later(set, pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  if (!stream.empty())
    set->streams->release(stream);
}

void
forget(Live *live)
{
  ServeLiveSet *set = live->set;
  auto it = set->running.find(live->key);
  // The pointer is compared as well as the key, because after a failure a new Live may already run
  // under the same key and must stay.
  if (it != set->running.end() && it->second == live)
    set->running.erase(it);
  std::erase(set->ending, live);
  delete live;
}

void
on_wrote_chunk(SoupServerMessage *, gpointer data)
{
  auto *v = static_cast<Viewer *>(data);
  // The counter is unsigned, so going below 0 would wrap to a huge number and the viewer would be
  // skipped from then on.
  if (v->pending_chunks)
    v->pending_chunks--;
}

void
on_finished(SoupServerMessage *msg, gpointer data)
{
  auto *v = static_cast<Viewer *>(data);
  // Read first, because the erase below destroys the viewer. If it was the last one, forget
  // deletes live too, so nothing may use it after that.
  Live *live = v->live;
  g_signal_handlers_disconnect_by_data(msg, v);
  std::erase_if(live->viewers, [v](const std::unique_ptr<Viewer> &p) { return p.get() == v; });
  g_object_unref(msg);
  if (live->viewers.empty())
    forget(live);
}

/* Ends every viewer's response; each one's "finished" then removes it. A
 * viewer that had no frame yet has had no answer either: it gets 503 with
 * @why, when there is one, instead of a picture that never comes. */
void
end_viewers(Live *live, const char *why)
{
  for (auto &v : live->viewers) {
    SoupMessageBody *body = soup_server_message_get_response_body(v->msg);
    if (!v->sent && why) {
      soup_server_message_set_status(v->msg, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
      SoupMessageHeaders *headers = soup_server_message_get_response_headers(v->msg);
      soup_message_headers_replace(headers, "Content-Type", "text/plain; charset=utf-8");
      std::string text = std::string(why) + "\n";
      soup_message_headers_set_content_length(headers, static_cast<goffset>(text.size()));
      soup_message_body_append(body, SOUP_MEMORY_COPY, text.data(), text.size());
      serve_http_note_reason(v->msg, why);
    }
    soup_message_body_complete(body);
    soup_server_message_unpause(v->msg);
  }
}

/* The JPEG of @sample as bytes of our own. The copy is what viewers hold
 * while their connections drain: the service's buffer goes back at once,
 * so no viewer, however slow, keeps the stream from its buffers. */
GBytes *
bytes_of(GstSample *sample)
{
  GstBuffer *buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!buffer || !gst_buffer_map(buffer, &map, GST_MAP_READ))
    return nullptr;
  GBytes *bytes = g_bytes_new(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  return bytes;
}

void
send_frame(Live *live, GstSample *sample)
{
  GBytes *jpeg = bytes_of(sample);
  if (!jpeg)
    return;
  if (GstCaps *caps = gst_sample_get_caps(sample)) {
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    int w = 0, h = 0;
    if (gst_structure_get_int(s, "width", &w) && gst_structure_get_int(s, "height", &h)) {
      live->width = static_cast<unsigned>(w);
      live->height = static_cast<unsigned>(h);
    }
  }
  g_autofree char *head = g_strdup_printf("--%s\r\nContent-Type: image/jpeg\r\n"
                                          "Content-Length: %" G_GSIZE_FORMAT "\r\n\r\n",
                                          BOUNDARY, g_bytes_get_size(jpeg));
  GBytes *head_bytes = g_bytes_new(head, strlen(head));
  GBytes *tail = g_bytes_new_static("\r\n", 2);
  for (auto &v : live->viewers) {
    if (v->pending_chunks > CHUNKS_PER_FRAME * MAX_PENDING_FRAMES)
      continue;
    SoupMessageBody *body = soup_server_message_get_response_body(v->msg);
    soup_message_body_append_bytes(body, head_bytes);
    soup_message_body_append_bytes(body, jpeg);
    soup_message_body_append_bytes(body, tail);
    v->pending_chunks += CHUNKS_PER_FRAME;
    v->sent = true;
    soup_server_message_unpause(v->msg);
  }
  g_bytes_unref(head_bytes);
  g_bytes_unref(tail);
  g_bytes_unref(jpeg);
  live->sent_at.push_back(g_get_monotonic_time());
  if (live->sent_at.size() > FPS_WINDOW)
    live->sent_at.pop_front();
}

gboolean
on_idle(gpointer data)
{
  Handoff &h = **static_cast<HandoffRef *>(data);
  GstSample *sample;
  Live *live;
  {
    std::lock_guard<std::mutex> g(h.lock);
    sample = h.latest;
    h.latest = nullptr;
    h.idle = 0;
    live = h.live;
  }
  if (sample && live)
    send_frame(live, sample);
  if (sample)
    gst_sample_unref(sample);
  return G_SOURCE_REMOVE;
}

/* Streaming thread: keep only the newest frame and wake the main context. */
GstFlowReturn
on_new_sample(GstAppSink *sink, gpointer data)
{
  const HandoffRef &h = *static_cast<HandoffRef *>(data);
  GstSample *sample = gst_app_sink_pull_sample(sink);
  if (!sample)
    return GST_FLOW_EOS;
  std::lock_guard<std::mutex> g(h->lock);
  if (!h->live) {
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }
  if (h->latest)
    gst_sample_unref(h->latest);
  h->latest = sample;
  if (!h->idle)
    h->idle
        = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_idle, new HandoffRef(h), free_handoff_ref);
  return GST_FLOW_OK;
}

gboolean
on_bus(GstBus *, GstMessage *message, gpointer data)
{
  auto *live = static_cast<Live *>(data);
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR
      && GST_MESSAGE_TYPE(message) != GST_MESSAGE_EOS)
    return G_SOURCE_CONTINUE;
  g_autoptr(GError) e = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    gst_message_parse_error(message, &e, nullptr);
    serve_log("live view of channel %s stopped: %s", live->channel.c_str(), e->message);
  }
  ServeLiveSet *set = live->set;
  auto it = set->running.find(live->key);
  if (it != set->running.end() && it->second == live) {
    set->running.erase(it);
    set->ending.push_back(live);
  }
  live->bus_watch = 0;
  end_viewers(live, e ? e->message : nullptr);
  return G_SOURCE_REMOVE;
}

GstElement *
make_pipeline(const ServeRequest &r, Live *live)
{
  GstElement *pipeline = gst_pipeline_new(nullptr);
  GstElement *src = gst_element_factory_make("kelosrc", "src");
  GstElement *filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement *sink = gst_element_factory_make("appsink", nullptr);
  if (!src || !filter || !sink) {
    for (GstElement *e : { src, filter, sink })
      if (e)
        gst_object_unref(e);
    gst_object_unref(pipeline);
    return nullptr;
  }
  g_object_set(src, "channel", r.channel->name.c_str(), nullptr);
  GstCaps *caps
      = gst_caps_new_simple("image/jpeg", "width", G_TYPE_INT, static_cast<int>(r.resolution.width),
                            "height", G_TYPE_INT, static_cast<int>(r.resolution.height), nullptr);
  if (r.framerate)
    gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, static_cast<int>(r.framerate), 1,
                        nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(sink, "sync", FALSE, "max-buffers", 1u, "drop", TRUE, nullptr);
  GstAppSinkCallbacks callbacks = {};
  callbacks.new_sample = on_new_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, new HandoffRef(live->handoff),
                             free_handoff_ref);
  gst_bin_add_many(GST_BIN(pipeline), src, filter, sink, nullptr);
  if (!gst_element_link_many(src, filter, sink, nullptr)) {
    gst_object_unref(pipeline);
    return nullptr;
  }
  return pipeline;
}

void
refuse(SoupServerMessage *msg, const char *reason)
{
  soup_server_message_set_status(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, nullptr);
  g_autofree char *body = g_strdup_printf("%s\n", reason);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body, strlen(body));
}

} // namespace

ServeLiveSet *
serve_live_set_new(ServeStreams *streams)
{
  GST_DEBUG_CATEGORY_INIT(serve_live_debug, "keloservelive", 0, "kelo-serve live view");
  auto *set = new ServeLiveSet;
  set->streams = streams;
  set->states = g_thread_pool_new(change_state, nullptr, 1, FALSE, nullptr);
  return set;
}

void
serve_live_set_free(ServeLiveSet *set)
{
  std::vector<Live *> all = set->ending;
  for (auto &[key, live] : set->running)
    all.push_back(live);
  for (Live *live : all) {
    for (auto &v : live->viewers) {
      g_signal_handlers_disconnect_by_data(v->msg, v.get());
      g_object_unref(v->msg);
    }
    delete live;
  }
  /* Every pipeline has stopped when the last state change is done. */
  g_thread_pool_free(set->states, FALSE, TRUE);
  delete set;
}

void
serve_live_add_viewer(ServeLiveSet *set, const ServeRequest &request, SoupServerMessage *msg)
{
  std::string key = request.key();
  Live *live;
  auto it = set->running.find(key);
  if (it != set->running.end()) {
    live = it->second;
  } else {
    /* The live view's stream is another stream of the service than an
     * RTSP media of the same request. */
    std::string stream = "live/" + key;
    if (!set->streams->acquire(stream)) {
      refuse(msg, SERVE_REASON_STREAMS);
      return;
    }
    live = new Live;
    live->handoff = std::make_shared<Handoff>();
    live->handoff->live = live;
    live->set = set;
    live->key = key;
    live->stream = stream;
    live->channel = request.channel->name;
    live->pipeline = make_pipeline(request, live);
    if (!live->pipeline) {
      delete live;
      refuse(msg, "the live view needs the elements kelosrc, capsfilter and appsink");
      return;
    }
    GstBus *bus = gst_element_get_bus(live->pipeline);
    live->bus_watch = gst_bus_add_watch(bus, on_bus, live);
    gst_object_unref(bus);
    set_state_later(set, live->pipeline, GST_STATE_PLAYING);
    set->running[key] = live;
  }

  auto v = std::make_unique<Viewer>();
  v->live = live;
  v->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  g_autofree char *type = g_strdup_printf("multipart/x-mixed-replace; boundary=%s", BOUNDARY);
  soup_message_headers_replace(headers, "Content-Type", type);
  soup_message_headers_replace(headers, "Cache-Control", "no-cache, no-store");
  soup_message_headers_set_encoding(headers, SOUP_ENCODING_EOF);
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(on_wrote_chunk), v.get());
  g_signal_connect(msg, "finished", G_CALLBACK(on_finished), v.get());
  soup_server_message_pause(msg);
  live->viewers.push_back(std::move(v));
}

void
serve_live_end_all(ServeLiveSet *set)
{
  std::vector<Live *> all;
  for (auto &[key, live] : set->running)
    all.push_back(live);
  set->running.clear();
  for (Live *live : all) {
    set->ending.push_back(live);
    end_viewers(live, SERVE_REASON_SERVICE);
  }
}

// Lists only running streams, not those in ending. The rate is intervals over time: 30 stamps
// spanning 1.16 seconds are 29 intervals, so 25 frames per second. With fewer than two stamps fps
// keeps its default.
std::vector<ServeLiveStatus>
serve_live_status(const ServeLiveSet *set)
{
  std::vector<ServeLiveStatus> out;
  for (const auto &[key, live] : set->running) {
    ServeLiveStatus s;
    s.channel = live->channel;
    s.viewers = static_cast<unsigned>(live->viewers.size());
    s.width = live->width;
    s.height = live->height;
    if (live->sent_at.size() >= 2) {
      double span = (live->sent_at.back() - live->sent_at.front()) / 1e6;
      if (span > 0)
        s.fps = (live->sent_at.size() - 1) / span;
    }
    out.push_back(s);
  }
  return out;
}
