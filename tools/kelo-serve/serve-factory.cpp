/* serve-factory.cpp: pipelines of the RTSP media, built from elements. */
#include "serve-factory.h"
#include "serve-limits.h"
#include "serve-request.h"
#include "serve-rtsp.h"

#include <gst/video/video.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

namespace {

/* The newest media of one stream and how many media it had: the
 * generation goes into the factory's key, so that a media that cannot be
 * reused is no longer found by it. */
struct Latest
{
  GWeakRef media;
  unsigned generation = 0;
  Latest() { g_weak_ref_init(&media, nullptr); }
  ~Latest() { g_weak_ref_clear(&media); }
  Latest(const Latest &) = delete;
  Latest &operator=(const Latest &) = delete;
};

struct Media
{
  std::mutex lock;
  std::map<std::string, Latest> latest; /* by request key */
  /* What each channel's element offers, by "channel/format": asked once,
   * at the first media of each. */
  std::map<std::string, std::vector<std::string>> profiles;
};

} // namespace

struct _KeloServeFactory
{
  GstRTSPMediaFactory parent;
  const ServeCatalog *catalog;
  ServeStreams *streams;
  Media *media;
};

G_DEFINE_TYPE(KeloServeFactory, kelo_serve_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

GST_DEBUG_CATEGORY_STATIC(serve_factory_debug);
#define GST_CAT_DEFAULT serve_factory_debug

namespace {

std::vector<std::string> profiles_of(KeloServeFactory *self, const ServeRequest &r);

/* The reason of the last refusal on this thread of a request that came
 * with no RTSP client (a WebRTC viewer's). */
thread_local std::string refusal;

/* Refuses the request being handled: its RTSP client is told, or the
 * thread's caller reads it with serve_factory_refusal(). */
void
refuse(GstRTSPClient *client, const char *reason, GstRTSPStatusCode code)
{
  if (client)
    serve_rtsp_set_reason(client, reason, code);
  else
    refusal = reason;
}

GstRTSPClient *
current_client()
{
  GstRTSPContext *ctx = gst_rtsp_context_get_current();
  return ctx ? ctx->client : nullptr;
}

/* A URL that the request checks did not see (a SETUP of a stream, whose
 * media the server looks for first) is refused here, with its reason. The
 * channel's default profile named explicitly is the default: the same
 * stream as the plain URL's. */
bool
parse_url(KeloServeFactory *self, const GstRTSPUrl *url, ServeRequest *out)
{
  ServeVerdict v = serve_request_parse(*self->catalog, url->abspath, url->query, out);
  if (!v) {
    GST_INFO("refused %s: %s", url->abspath, v.reason.c_str());
    refuse(current_client(), v.reason.c_str(), serve_rtsp_status(v.status));
    return false;
  }
  if (!out->profile.empty()) {
    std::vector<std::string> offered = profiles_of(self, *out);
    if (!offered.empty() && offered.front() == out->profile)
      out->profile.clear();
  }
  return true;
}

// Builds the caps that pin down what kelosrc delivers. Width and height are always fixed, while a
// frame rate of 0 leaves that field out and so open to negotiation; 25 becomes the fraction 25/1.
// The caller owns the returned caps.
GstCaps *
caps_of(const ServeRequest &r)
{
  GstCaps *caps;
  switch (r.format) {
    case ServeFormat::H264:
    case ServeFormat::H265:
      // Each buffer carries one whole access unit in byte-stream form.
      caps = gst_caps_new_simple(r.format == ServeFormat::H264 ? "video/x-h264" : "video/x-h265",
                                 "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                                 G_TYPE_STRING, "au", nullptr);
      break;
    default:
      caps = gst_caps_new_empty_simple("image/jpeg");
      break;
  }
  gst_caps_set_simple(caps, "width", G_TYPE_INT, static_cast<int>(r.resolution.width), "height",
                      G_TYPE_INT, static_cast<int>(r.resolution.height), nullptr);
  if (r.framerate)
    gst_caps_set_simple(caps, "framerate", GST_TYPE_FRACTION, static_cast<int>(r.framerate), 1,
                        nullptr);
  return caps;
}

GstElement *
make(const char *factory, const char *name)
{
  GstElement *e = gst_element_factory_make(factory, name);
  if (!e)
    GST_ERROR("the element %s is not installed", factory);
  return e;
}

/* The frames as the payloader takes them, copied into memory of our own.
 * The packets made from them wait in the send queue of each TCP viewer,
 * up to seconds of them for a slow one; made from the service's buffers
 * they would keep the stream from its buffers and freeze every viewer
 * with it. One copy per frame serves every viewer of the media. */
GstPadProbeReturn
copy_frame(GstPad *, GstPadProbeInfo *info, gpointer)
{
  GstBuffer *frame = GST_PAD_PROBE_INFO_BUFFER(info);
  GST_PAD_PROBE_INFO_DATA(info) = gst_buffer_copy_deep(frame);
  gst_buffer_unref(frame);
  return GST_PAD_PROBE_OK;
}

/* The profiles that kelosrc offers for @media on @channel, its default
 * first, as it reports them at READY, where it asks the service. */
std::vector<std::string>
offered_profiles(const std::string &channel, const char *media)
{
  std::vector<std::string> out;
  GstElement *src = gst_element_factory_make("kelosrc", nullptr);
  if (!src)
    return out;
  g_object_set(src, "channel", channel.c_str(), nullptr);
  if (gst_element_set_state(src, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(src, GST_STATE_NULL);
    gst_object_unref(src);
    return out;
  }
  GstPad *pad = gst_element_get_static_pad(src, "src");
  GstCaps *filter = gst_caps_new_empty_simple(media);
  GstCaps *caps = gst_pad_query_caps(pad, filter);
  auto add = [&out](const GValue *v) {
    if (G_VALUE_HOLDS_STRING(v)
        && std::find(out.begin(), out.end(), g_value_get_string(v)) == out.end())
      out.push_back(g_value_get_string(v));
  };
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    const GValue *v = gst_structure_get_value(gst_caps_get_structure(caps, i), "profile");
    if (v && GST_VALUE_HOLDS_LIST(v))
      for (guint j = 0; j < gst_value_list_get_size(v); j++)
        add(gst_value_list_get_value(v, j));
    else if (v)
      add(v);
  }
  gst_caps_unref(caps);
  gst_caps_unref(filter);
  gst_object_unref(pad);
  gst_element_set_state(src, GST_STATE_NULL);
  gst_object_unref(src);
  return out;
}

/* The profiles of @r's channel and format, asked once. */
std::vector<std::string>
profiles_of(KeloServeFactory *self, const ServeRequest &r)
{
  const char *media = r.format == ServeFormat::H264 ? "video/x-h264" : "video/x-h265";
  std::string which = r.channel->name + "/" + serve_format_name(r.format);
  {
    std::lock_guard<std::mutex> g(self->media->lock);
    auto it = self->media->profiles.find(which);
    if (it != self->media->profiles.end())
      return it->second;
  }
  std::vector<std::string> offered = offered_profiles(r.channel->name, media);
  std::lock_guard<std::mutex> g(self->media->lock);
  if (!offered.empty())
    self->media->profiles[which] = offered;
  return offered;
}

/* The profile the media's caps pin: the one asked for, or the channel's
 * default. Left open, the payloader's own list would decide, and it
 * lists constrained-baseline first: 1.4 times the bits of the channel's
 * High. Empty, with @why set, for a profile the channel does not offer;
 * empty alone when the element names none. */
std::string
choose_profile(KeloServeFactory *self, const ServeRequest &r, std::string *why)
{
  std::vector<std::string> offered = profiles_of(self, r);
  if (offered.empty() || r.profile.empty())
    return offered.empty() ? std::string() : offered.front();
  if (std::find(offered.begin(), offered.end(), r.profile) != offered.end())
    return r.profile;
  std::string list;
  for (const std::string &p : offered)
    list += (list.empty() ? "" : ", ") + p;
  *why = "profile '" + r.profile + "' is not offered by channel " + r.channel->name + " for "
         + serve_format_name(r.format) + " (offered: " + list + ")";
  return {};
}

/* The media's bin: kelosrc ! capsfilter [! parser] ! payloader "pay0",
 * the caps pinned to @profile when not empty. */
GstElement *
build(const ServeRequest &r, const std::string &profile)
{
  bool video = r.format != ServeFormat::Jpeg;
  const char *parser = r.format == ServeFormat::H264   ? "h264parse"
                       : r.format == ServeFormat::H265 ? "h265parse"
                                                       : nullptr;
  const char *payloader = r.format == ServeFormat::H264   ? "rtph264pay"
                          : r.format == ServeFormat::H265 ? "rtph265pay"
                                                          : "rtpjpegpay";
  GstElement *bin = gst_bin_new(nullptr);
  GstElement *src = make("kelosrc", "src");
  GstElement *filter = make("capsfilter", "filter");
  GstElement *parse = parser ? make(parser, "parse") : nullptr;
  GstElement *pay = make(payloader, "pay0");
  if (!src || !filter || (parser && !parse) || !pay) {
    for (GstElement *e : { src, filter, parse, pay })
      if (e)
        gst_object_unref(e);
    gst_object_unref(bin);
    return nullptr;
  }

  g_object_set(src, "channel", r.channel->name.c_str(), nullptr);
  if (r.bitrate)
    g_object_set(src, "bitrate", r.bitrate, nullptr);
  if (r.gop_length)
    g_object_set(src, "gop-length", r.gop_length, nullptr);
  if (r.qp >= 0)
    g_object_set(src, "qp", r.qp, nullptr);
  if (r.rate_control)
    gst_util_set_object_arg(G_OBJECT(src), "rate-control", r.rate_control);
  GstCaps *caps = caps_of(r);
  if (!profile.empty())
    gst_caps_set_simple(caps, "profile", G_TYPE_STRING, profile.c_str(), nullptr);
  g_object_set(filter, "caps", caps, nullptr);
  gst_caps_unref(caps);
  /* Parameter sets in front of every key frame: a viewer who joins late
   * needs them, and a key frame is all a joining viewer waits for. */
  if (video) {
    g_object_set(parse, "config-interval", -1, nullptr);
    g_object_set(pay, "config-interval", -1, nullptr);
  }

  gst_bin_add_many(GST_BIN(bin), src, filter, pay, nullptr);
  bool linked;
  if (parse) {
    gst_bin_add(GST_BIN(bin), parse);
    linked = gst_element_link_many(src, filter, parse, pay, nullptr);
  } else {
    linked = gst_element_link_many(src, filter, pay, nullptr);
  }
  if (!linked) {
    GST_ERROR("cannot link the pipeline of %s", r.key().c_str());
    gst_object_unref(bin);
    return nullptr;
  }
  GstPad *pay_sink = gst_element_get_static_pad(pay, "sink");
  gst_pad_add_probe(pay_sink, GST_PAD_PROBE_TYPE_BUFFER, copy_frame, nullptr, nullptr);
  gst_object_unref(pay_sink);
  return bin;
}

const char *const PREPARED_KEY = "kelo-serve-prepared";
const char *const HOLD_KEY = "kelo-serve-hold";

void
on_prepared(GstRTSPMedia *media, gpointer)
{
  g_object_set_data(G_OBJECT(media), PREPARED_KEY, GINT_TO_POINTER(1));
}

void
release_hold(gpointer media)
{
  gst_rtsp_media_unprepare(GST_RTSP_MEDIA(media));
  g_object_unref(media);
}

/* Whether the request being handled may join @media: one that is getting
 * ready, or a new one, or a ready one that it holds until its response
 * goes (serve_media_release_hold()). A shared media ends when its last
 * holder lets go, which a viewer leaving on another thread may do between
 * this check and the request's own hold; the request's extra hold closes
 * that gap. One that has ended or failed would refuse the request. */
bool
joinable(GstRTSPMedia *media)
{
  /* Waits while @media is being prepared, as the request would. */
  GstRTSPMediaStatus status = gst_rtsp_media_get_status(media);
  if (status == GST_RTSP_MEDIA_STATUS_UNPREPARED)
    return !g_object_get_data(G_OBJECT(media), PREPARED_KEY);
  /* The server suspends a media after a DESCRIBE: still ready to join. */
  if (status != GST_RTSP_MEDIA_STATUS_PREPARED && status != GST_RTSP_MEDIA_STATUS_SUSPENDED)
    return false;
  GstRTSPContext *ctx = gst_rtsp_context_get_current();
  if (!ctx || !ctx->client)
    return true;
  /* Preparing a prepared media only counts one more holder. */
  if (!gst_rtsp_media_prepare(media, nullptr))
    return false;
  g_object_set_data_full(G_OBJECT(ctx->client), HOLD_KEY, g_object_ref(media), release_hold);
  return true;
}

gchar *
factory_gen_key(GstRTSPMediaFactory *factory, const GstRTSPUrl *url)
{
  auto *self = KELO_SERVE_FACTORY(factory);
  ServeRequest r;
  if (!parse_url(self, url, &r))
    return nullptr;
  std::string key = r.key();
  GstRTSPMedia *media;
  {
    std::lock_guard<std::mutex> g(self->media->lock);
    media = static_cast<GstRTSPMedia *>(g_weak_ref_get(&self->media->latest[key].media));
  }
  unsigned generation;
  {
    bool stale = media && !joinable(media);
    std::lock_guard<std::mutex> g(self->media->lock);
    Latest &latest = self->media->latest[key];
    if (stale) {
      GObject *now = static_cast<GObject *>(g_weak_ref_get(&latest.media));
      if (now == G_OBJECT(media)) {
        latest.generation++;
        g_weak_ref_set(&latest.media, nullptr);
      }
      if (now)
        g_object_unref(now);
    }
    generation = latest.generation;
  }
  if (media)
    g_object_unref(media);
  return g_strdup_printf("%s#%u", key.c_str(), generation);
}

struct Held
{
  ServeStreams *streams;
  std::string key;
};

void
release_stream(gpointer data, GObject *)
{
  auto *held = static_cast<Held *>(data);
  held->streams->release(held->key);
  delete held;
}

/* The first error of the media's pipeline (the service refused or lost
 * the stream; the errors after it are its consequences) is the reason of
 * the refusal that the client whose request made the media gets. */
gboolean
on_media_error(GstRTSPMedia *, GstMessage *message, gpointer client_ref)
{
  auto *ref = static_cast<GWeakRef *>(client_ref);
  auto *client = static_cast<GstRTSPClient *>(g_weak_ref_get(ref));
  if (!client)
    return TRUE;
  g_weak_ref_set(ref, nullptr);
  g_autoptr(GError) error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  serve_rtsp_set_reason(client, error->message, GST_RTSP_STS_SERVICE_UNAVAILABLE);
  g_object_unref(client);
  return TRUE;
}

void
free_client_ref(gpointer client_ref, GClosure *)
{
  g_weak_ref_clear(static_cast<GWeakRef *>(client_ref));
  delete static_cast<GWeakRef *>(client_ref);
}

/* A new media of a stream: it holds the stream until it is gone, and is
 * the one that the stream's next viewers join. */
GstRTSPMedia *
factory_construct(GstRTSPMediaFactory *factory, const GstRTSPUrl *url)
{
  auto *self = KELO_SERVE_FACTORY(factory);
  ServeRequest r;
  if (!parse_url(self, url, &r))
    return nullptr;
  std::string key = r.key();
  GstRTSPClient *client = current_client();
  /* A profile the channel does not offer is the request's fault: refused
   * here, before the server asks for the media's element. */
  std::string why;
  if (r.format != ServeFormat::Jpeg && (choose_profile(self, r, &why), !why.empty())) {
    refuse(client, why.c_str(), GST_RTSP_STS_BAD_REQUEST);
    return nullptr;
  }
  if (!self->streams->acquire(key)) {
    refuse(client, SERVE_REASON_STREAMS, GST_RTSP_STS_SERVICE_UNAVAILABLE);
    return nullptr;
  }
  GstRTSPMedia *media
      = GST_RTSP_MEDIA_FACTORY_CLASS(kelo_serve_factory_parent_class)->construct(factory, url);
  if (!media) {
    self->streams->release(key);
    return nullptr;
  }
  g_object_weak_ref(G_OBJECT(media), release_stream, new Held{ self->streams, key });
  g_signal_connect(media, "prepared", G_CALLBACK(on_prepared), nullptr);
  if (client) {
    auto *client_ref = new GWeakRef;
    g_weak_ref_init(client_ref, client);
    g_signal_connect_data(media, "handle-message::error", G_CALLBACK(on_media_error), client_ref,
                          free_client_ref, static_cast<GConnectFlags>(0));
  }
  std::lock_guard<std::mutex> g(self->media->lock);
  g_weak_ref_set(&self->media->latest[key].media, media);
  return media;
}

GstElement *
factory_create_element(GstRTSPMediaFactory *factory, const GstRTSPUrl *url)
{
  ServeRequest r;
  if (!parse_url(KELO_SERVE_FACTORY(factory), url, &r))
    return nullptr;
  GST_DEBUG("new media %s", r.key().c_str());
  std::string why;
  bool video = r.format != ServeFormat::Jpeg;
  return build(r, video ? choose_profile(KELO_SERVE_FACTORY(factory), r, &why) : std::string());
}

} // namespace

static void
kelo_serve_factory_class_init(KeloServeFactoryClass *klass)
{
  GstRTSPMediaFactoryClass *factory_class = GST_RTSP_MEDIA_FACTORY_CLASS(klass);
  factory_class->gen_key = factory_gen_key;
  factory_class->create_element = factory_create_element;
  factory_class->construct = factory_construct;
  G_OBJECT_CLASS(klass)->finalize = [](GObject *object) {
    delete KELO_SERVE_FACTORY(object)->media;
    G_OBJECT_CLASS(kelo_serve_factory_parent_class)->finalize(object);
  };
  GST_DEBUG_CATEGORY_INIT(serve_factory_debug, "keloserve", 0, "kelo-serve media factory");
}

static void
kelo_serve_factory_init(KeloServeFactory *self)
{
  self->media = new Media;
  GstRTSPMediaFactory *f = GST_RTSP_MEDIA_FACTORY(self);
  gst_rtsp_media_factory_set_shared(f, TRUE);
  /* The last viewer leaving unprepares the media: kelosrc goes to NULL and
   * the service's stream ends with it. */
  gst_rtsp_media_factory_set_stop_on_disconnect(f, TRUE);
  gst_rtsp_media_factory_set_suspend_mode(f, GST_RTSP_SUSPEND_MODE_NONE);
  gst_rtsp_media_factory_set_protocols(
      f, static_cast<GstRTSPLowerTrans>(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
  gst_rtsp_media_factory_set_latency(f, 0);
}

GstRTSPMediaFactory *
kelo_serve_factory_new(const ServeCatalog *catalog, ServeStreams *streams)
{
  auto *self = KELO_SERVE_FACTORY(g_object_new(KELO_SERVE_TYPE_FACTORY, nullptr));
  self->catalog = catalog;
  self->streams = streams;
  return GST_RTSP_MEDIA_FACTORY(self);
}

std::string
serve_factory_refusal()
{
  std::string why = refusal.empty() ? "the stream could not be made" : refusal;
  refusal.clear();
  return why;
}

void
serve_media_release_hold(GstRTSPClient *client)
{
  g_object_set_data(G_OBJECT(client), HOLD_KEY, nullptr);
}

void
serve_media_request_key_frame(GstRTSPMedia *media)
{
  GstElement *bin = gst_rtsp_media_get_element(media);
  if (!bin)
    return;
  GstElement *pay = gst_bin_get_by_name(GST_BIN(bin), "pay0");
  if (pay) {
    /* Upstream from the payloader: the parser passes it on to kelosrc and
     * puts the parameter sets in front of the key frame. */
    GstPad *pad = gst_element_get_static_pad(pay, "sink");
    // The event asks for a key frame as soon as possible, with all headers. Pushed on a sink pad,
    // it travels to the linked peer, that is, upstream.
    gst_pad_push_event(pad,
                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    gst_object_unref(pad);
    gst_object_unref(pay);
  }
  gst_object_unref(bin);
}
