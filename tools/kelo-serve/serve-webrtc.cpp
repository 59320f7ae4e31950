/* serve-webrtc.cpp: one WebRTC peer, appsrc ! rtph264pay ! webrtcbin. */
#include "serve-webrtc.h"

/* webrtcbin's library calls its interface unstable; 1.22's is what we use. */
#define GST_USE_UNSTABLE_API

#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <vector>

GST_DEBUG_CATEGORY_STATIC(serve_webrtc_debug);
#define GST_CAT_DEFAULT serve_webrtc_debug

namespace {

/* Frames waiting in a peer's appsrc before the oldest are dropped: a peer
 * whose pipeline stalls never holds up the stream it watches. */
constexpr guint64 MAX_QUEUED_FRAMES = 30;
/* A peer that sends RTCP no more is gone: browsers report about once a
 * second, GStreamer's receivers at least every 7.5 s. */
constexpr unsigned SILENT_S = 15;

/* The rank of an H.264 profile_idc among those that decode the device's
 * High stream; 0 for one that rtph264pay or the stream cannot serve. */
int
profile_rank(const std::string &profile_level_id)
{
  if (profile_level_id.size() != 6)
    return 0;
  unsigned long v = std::strtoul(profile_level_id.c_str(), nullptr, 16);
  switch (v >> 16) {
    case 0x64:
      return 3; /* High */
    case 0x4d:
      return 2; /* Main */
    case 0x42:
      return 1; /* Baseline, constrained or not */
    default:
      return 0;
  }
}

/* The value of @key in an fmtp line's parameters "a=1;b=2". */
std::string
fmtp_value(const char *params, const char *key)
{
  std::string text = params ? params : "";
  std::string want = std::string(key) + "=";
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == ';'))
      at++;
    std::size_t end = text.find(';', at);
    std::string item = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!g_ascii_strncasecmp(item.c_str(), want.c_str(), want.size()))
      return item.substr(want.size());
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return {};
}

/* A promise waited for at most a few seconds: GstPromise has no timed
 * wait of its own. */
class Reply
{
public:
  Reply() : promise_(gst_promise_new_with_change_func(on_change, this, nullptr)) {}
  ~Reply()
  {
    /* webrtcbin may still answer it: it must not reach us then. */
    gst_promise_interrupt(promise_);
    gst_promise_unref(promise_);
  }
  Reply(const Reply &) = delete;
  Reply &operator=(const Reply &) = delete;
  GstPromise *promise() { return promise_; }

  /* Its reply (NULL for an empty one), or false with @why set. */
  bool wait(const char *what, const GstStructure **reply, std::string *why)
  {
    std::unique_lock<std::mutex> g(lock_);
    if (!done_.wait_for(g, std::chrono::seconds(SERVE_PEER_GATHER_S), [this] { return changed_; })
        || gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
      *why = std::string(what) + " did not complete";
      return false;
    }
    const GstStructure *r = gst_promise_get_reply(promise_);
    GError *error = nullptr;
    if (r && gst_structure_has_field(r, "error")
        && gst_structure_get(r, "error", G_TYPE_ERROR, &error, nullptr)) {
      *why = std::string(what) + " failed: " + error->message;
      g_error_free(error);
      return false;
    }
    if (reply)
      *reply = r;
    return true;
  }

private:
  static void on_change(GstPromise *, gpointer data)
  {
    auto *self = static_cast<Reply *>(data);
    std::lock_guard<std::mutex> g(self->lock_);
    self->changed_ = true;
    self->done_.notify_all();
  }

  GstPromise *promise_;
  std::mutex lock_;
  std::condition_variable done_;
  bool changed_ = false;
};

/* The caps rtph264pay sends name the stream's own profile (High); the
 * peer is answered with the profile it offered, under which its decoder
 * takes the stream, so the caps say that one. */
GstPadProbeReturn
rename_profile(GstPad *, GstPadProbeInfo *info, gpointer data)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS)
    return GST_PAD_PROBE_OK;
  GstCaps *caps = nullptr;
  gst_event_parse_caps(event, &caps);
  GstCaps *renamed = gst_caps_copy(caps);
  gst_caps_set_simple(renamed, "profile-level-id", G_TYPE_STRING, static_cast<const char *>(data),
                      nullptr);
  GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(renamed);
  gst_caps_unref(renamed);
  gst_event_unref(event);
  return GST_PAD_PROBE_OK;
}

/* Asked what it may send, the payloader would hear the offered profile
 * and refuse the stream's own: it is told any RTP will do. */
GstPadProbeReturn
any_profile(GstPad *, GstPadProbeInfo *info, gpointer)
{
  GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
  if (GST_QUERY_TYPE(query) != GST_QUERY_CAPS)
    return GST_PAD_PROBE_OK;
  GstCaps *any = gst_caps_new_empty_simple("application/x-rtp");
  gst_query_set_caps_result(query, any);
  gst_caps_unref(any);
  return GST_PAD_PROBE_HANDLED;
}

GstElement *
make(GstElement *bin, const char *factory, const char *name, std::string *why)
{
  GstElement *e = gst_element_factory_make(factory, name);
  if (!e) {
    *why = std::string("the GStreamer element ") + factory + " is not installed";
    return nullptr;
  }
  gst_bin_add(GST_BIN(bin), e);
  return e;
}

} // namespace

bool
serve_offer_codec(const std::string &offer, ServeOfferCodec *out, std::string *why)
{
  GstSDPMessage *sdp = nullptr;
  /* The parser takes any text; SDP starts with its version. */
  if (!g_str_has_prefix(offer.c_str(), "v=0")
      || gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK) {
    *why = "the offer is not SDP";
    return false;
  }
  const GstSDPMedia *video = nullptr;
  guint mline = 0;
  for (; mline < gst_sdp_message_medias_len(sdp) && !video; mline++)
    if (!g_strcmp0(gst_sdp_media_get_media(gst_sdp_message_get_media(sdp, mline)), "video"))
      video = gst_sdp_message_get_media(sdp, mline);
  ServeOfferCodec best;
  int best_rank = 0;
  for (guint i = 0; video && i < gst_sdp_media_formats_len(video); i++) {
    unsigned pt = static_cast<unsigned>(std::atoi(gst_sdp_media_get_format(video, i)));
    std::string rtpmap = std::to_string(pt) + " ";
    std::string fmtp = rtpmap;
    bool h264 = false;
    const char *params = nullptr;
    for (guint j = 0; j < gst_sdp_media_attributes_len(video); j++) {
      const GstSDPAttribute *a = gst_sdp_media_get_attribute(video, j);
      if (!a->value)
        continue;
      if (!g_strcmp0(a->key, "rtpmap") && !std::strncmp(a->value, rtpmap.c_str(), rtpmap.size()))
        h264 = !g_ascii_strncasecmp(a->value + rtpmap.size(), "H264/90000", 10);
      if (!g_strcmp0(a->key, "fmtp") && !std::strncmp(a->value, fmtp.c_str(), fmtp.size()))
        params = a->value + fmtp.size();
    }
    /* rtph264pay takes the dynamic range only, and fragments (mode 1). */
    if (!h264 || pt < 96 || pt > 127 || fmtp_value(params, "packetization-mode") != "1")
      continue;
    std::string id = fmtp_value(params, "profile-level-id");
    if (profile_rank(id) > best_rank) {
      best_rank = profile_rank(id);
      best = { pt, id, mline - 1 };
    }
  }
  gst_sdp_message_free(sdp);
  if (!best_rank) {
    *why = video ? "the offer has no H.264 format that this server can send (packetization-mode=1, "
                   "Baseline, Main or High)"
                 : "the offer has no video section";
    return false;
  }
  *out = best;
  return true;
}

ServePeer::ServePeer(std::string local_address) : local_address_(std::move(local_address))
{
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    GST_DEBUG_CATEGORY_INIT(serve_webrtc_debug, "keloservewebrtc", 0, "kelo-serve WebRTC peers");
    g_once_init_leave(&once, 1);
  }
}

ServePeer::~ServePeer()
{
  stop();
}

namespace {

struct Gathering
{
  std::mutex lock;
  std::condition_variable done;
  std::vector<std::pair<guint, std::string>> candidates; /* by m-line */
  bool complete = false;
};

void
on_candidate(GstElement *, guint mline, gchar *candidate, gpointer data)
{
  auto *g = static_cast<Gathering *>(data);
  std::lock_guard<std::mutex> hold(g->lock);
  g->candidates.emplace_back(mline, candidate);
}

void
on_gathering(GObject *webrtc, GParamSpec *, gpointer data)
{
  auto *g = static_cast<Gathering *>(data);
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
    return;
  std::lock_guard<std::mutex> hold(g->lock);
  g->complete = true;
  g->done.notify_all();
}

/* @sdp with the gathered candidates that it lacks, each in its section:
 * webrtcbin adds them to its description only once one was set. */
std::string
with_candidates(GstSDPMessage *sdp, const Gathering &g)
{
  for (const auto &[mline, candidate] : g.candidates) {
    if (mline >= gst_sdp_message_medias_len(sdp))
      continue;
    auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, mline));
    /* "candidate:..." as the signal gives it; the attribute's value. */
    const char *value = g_str_has_prefix(candidate.c_str(), "candidate:")
                            ? candidate.c_str() + strlen("candidate:")
                            : candidate.c_str();
    bool present = false;
    for (guint i = 0; i < gst_sdp_media_attributes_len(media) && !present; i++) {
      const GstSDPAttribute *a = gst_sdp_media_get_attribute(media, i);
      present = !g_strcmp0(a->key, "candidate") && !g_strcmp0(a->value, value);
    }
    if (!present)
      gst_sdp_media_add_attribute(media, "candidate", value);
  }
  g_autofree char *text = gst_sdp_message_as_text(sdp);
  return text;
}

/* The transceiver of the offer's video section sends the chosen format,
 * named by its payload type and profile-level-id. */
bool
configure(GstElement *webrtc, const ServeOfferCodec &codec)
{
  GArray *all = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &all);
  GstWebRTCRTPTransceiver *trans = nullptr;
  for (guint i = 0; all && i < all->len && !trans; i++) {
    auto *t = g_array_index(all, GstWebRTCRTPTransceiver *, i);
    guint mline = 0;
    g_object_get(t, "mlineindex", &mline, nullptr);
    if (mline == codec.mline)
      trans = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(t));
  }
  if (all)
    g_array_unref(all);
  if (!trans)
    return false;
  GstCaps *prefs = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video",
                                       "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
                                       G_TYPE_INT, 90000, "payload", G_TYPE_INT, codec.payload,
                                       "packetization-mode", G_TYPE_STRING, "1", "profile-level-id",
                                       G_TYPE_STRING, codec.profile_level_id.c_str(), nullptr);
  g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
               "codec-preferences", prefs, nullptr);
  gst_caps_unref(prefs);
  gst_object_unref(trans);
  return true;
}

/* RTP time stamps that are the frames' capture times on the wall clock
 * (at 90 kHz, wrapping): a viewer on the same clock, or one told the
 * offset, reads each frame's capture time from its time stamp alone, and
 * the sender reports map it to the same time. The pipeline starts at a
 * base time of our choosing, whose wall-clock time gives the offset. */
void
stamp_wall_clock(GstElement *pipeline, GstElement *pay)
{
  GstClock *clock = gst_system_clock_obtain();
  GstClockTime now = gst_clock_get_time(clock);
  guint64 wall_ns = static_cast<guint64>(g_get_real_time()) * 1000;
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
  gst_element_set_start_time(pipeline, GST_CLOCK_TIME_NONE);
  gst_element_set_base_time(pipeline, now);
  gst_object_unref(clock);
  g_object_set(pay, "timestamp-offset", static_cast<guint>(wall_ns / 100000 * 9), nullptr);
}

/* The payloader as the sender of the offer's video section, at @mline. */
bool
attach(GstElement *webrtc, GstElement *pay, unsigned mline)
{
  std::string name = "sink_" + std::to_string(mline);
  GstPad *sink = gst_element_request_pad_simple(webrtc, name.c_str());
  GstPad *out = gst_element_get_static_pad(pay, "src");
  bool linked = sink && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
  gst_object_unref(out);
  if (sink)
    gst_object_unref(sink);
  return linked;
}

/* The elements' settings for one viewer of @codec. */
void
set_up_elements(GstElement *src, GstElement *pay, GstElement *webrtc, GstCaps *caps,
                const ServeOfferCodec &codec)
{
  g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-buffers",
               MAX_QUEUED_FRAMES, nullptr);
  gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
  /* Parameter sets before every key frame, and each frame out as soon as
   * it is in: nothing waits for a packet to fill. */
  g_object_set(pay, "config-interval", -1, "pt", codec.payload, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
  auto *profile = g_strdup(codec.profile_level_id.c_str());
  GstPad *pay_src = gst_element_get_static_pad(pay, "src");
  gst_pad_add_probe(pay_src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, rename_profile, profile, g_free);
  gst_pad_add_probe(pay_src, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, any_profile, nullptr, nullptr);
  gst_object_unref(pay_src);
}

/* libnice leaves loopback addresses out of what it finds itself: the
 * served address is given, and is then the only one. */
void
add_served_address(GstElement *webrtc, const std::string &address)
{
  if (address.empty())
    return;
  GstWebRTCICE *ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  if (ice) {
    g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
    gst_object_unref(ice);
  }
  if (!added)
    GST_WARNING("cannot gather ICE candidates on %s", address.c_str());
}

/* The answer to the offer taken, in @local. webrtcbin makes the offer's
 * transceivers as it first answers, in the offer's own terms; set to send
 * the chosen format, they give the answer that goes. */
bool
make_answer(GstElement *webrtc, GstElement *pay, const ServeOfferCodec &codec,
            GstWebRTCSessionDescription **local, std::string *why)
{
  bool ok = true;
  for (int pass = 0; ok && pass < 2; pass++) {
    if (*local)
      gst_webrtc_session_description_free(*local);
    *local = nullptr;
    Reply reply;
    const GstStructure *answered = nullptr;
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, reply.promise());
    if (reply.wait("making the answer", &answered, why) && answered)
      gst_structure_get(answered, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, local, nullptr);
    ok = *local != nullptr;
    if (!ok && why->empty())
      *why = "the offer cannot be answered";
    if (ok && !pass && !(ok = configure(webrtc, codec)))
      *why = "the offer's video cannot be sent";
  }
  if (ok && !(ok = attach(webrtc, pay, codec.mline)))
    *why = "cannot link the WebRTC pipeline";
  return ok;
}

} // namespace

bool
ServePeer::negotiate(GstCaps *caps, const std::string &offer, std::string *answer, std::string *why)
{
  ServeOfferCodec codec;
  if (!serve_offer_codec(offer, &codec, why))
    return false;
  GST_DEBUG("offer:\n%s", offer.c_str());
  GstSDPMessage *offer_sdp = nullptr;
  gst_sdp_message_new_from_text(offer.c_str(), &offer_sdp);

  GstElement *pipeline = gst_pipeline_new(nullptr);
  GstElement *src = make(pipeline, "appsrc", "webrtc-src", why);
  GstElement *pay = src ? make(pipeline, "rtph264pay", "webrtc-pay", why) : nullptr;
  GstElement *webrtc = pay ? make(pipeline, "webrtcbin", "webrtc", why) : nullptr;
  if (!webrtc) {
    gst_sdp_message_free(offer_sdp);
    gst_object_unref(pipeline);
    return false;
  }
  set_up_elements(src, pay, webrtc, caps, codec);
  add_served_address(webrtc, local_address_);

  if (!gst_element_link(src, pay)) {
    *why = "cannot link the WebRTC pipeline";
    gst_sdp_message_free(offer_sdp);
    gst_object_unref(pipeline);
    return false;
  }

  Gathering gathering;
  gulong candidate_id
      = g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(on_candidate), &gathering);
  gulong gathering_id = g_signal_connect(webrtc, "notify::ice-gathering-state",
                                         G_CALLBACK(on_gathering), &gathering);
  {
    std::lock_guard<std::mutex> g(lock_);
    pipeline_ = pipeline;
    src_ = src;
    webrtc_ = webrtc;
  }
  stamp_wall_clock(pipeline, pay);
  bool ok = gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  if (!ok)
    *why = "the WebRTC pipeline cannot start";

  GstWebRTCSessionDescription *remote
      = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer_sdp);
  if (ok) {
    Reply reply;
    g_signal_emit_by_name(webrtc, "set-remote-description", remote, reply.promise());
    ok = reply.wait("taking the offer", nullptr, why);
  }
  gst_webrtc_session_description_free(remote);

  GstWebRTCSessionDescription *local = nullptr;
  if (ok)
    ok = make_answer(webrtc, pay, codec, &local, why);
  if (ok) {
    Reply reply;
    g_signal_emit_by_name(webrtc, "set-local-description", local, reply.promise());
    ok = reply.wait("setting the answer", nullptr, why);
  }
  if (ok) {
    std::unique_lock<std::mutex> g(gathering.lock);
    /* Whatever was gathered by then goes: a host candidate comes at once. */
    gathering.done.wait_for(g, std::chrono::seconds(SERVE_PEER_GATHER_S),
                            [&] { return gathering.complete; });
  }
  g_signal_handler_disconnect(webrtc, candidate_id);
  g_signal_handler_disconnect(webrtc, gathering_id);
  if (ok) {
    std::lock_guard<std::mutex> g(gathering.lock);
    if (gathering.candidates.empty()) {
      ok = false;
      *why = "no ICE candidate could be gathered";
    } else {
      *answer = with_candidates(local->sdp, gathering);
      GST_DEBUG("answer:\n%s", answer->c_str());
    }
  }
  if (local)
    gst_webrtc_session_description_free(local);
  if (ok)
    watch_rtcp();
  return ok;
}

void
ServePeer::watch_rtcp()
{
  GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (rtpbin) {
    /* A browser tells each frame's capture time from the sender reports,
     * once it has two: one a second, as browsers send theirs. */
    GObject *session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    if (session) {
      g_object_set(session, "rtcp-min-interval", static_cast<guint64>(GST_SECOND), nullptr);
      g_object_unref(session);
    }
    /* Any RTCP from the peer says it is there; a BYE that it has left. */
    g_signal_connect_swapped(rtpbin, "on-ssrc-active", G_CALLBACK(+[](ServePeer *self) {
                               std::lock_guard<std::mutex> g(self->lock_);
                               self->last_rtcp_ = g_get_monotonic_time();
                             }),
                             this);
    g_signal_connect_swapped(rtpbin, "on-bye-ssrc", G_CALLBACK(+[](ServePeer *self) {
                               std::lock_guard<std::mutex> g(self->lock_);
                               self->bye_ = true;
                             }),
                             this);
    gst_object_unref(rtpbin);
  }
  std::lock_guard<std::mutex> g(lock_);
  answered_at_ = last_rtcp_ = g_get_monotonic_time();
}

const char *
ServePeer::check()
{
  std::lock_guard<std::mutex> g(lock_);
  if (!webrtc_)
    return "the peer has stopped";
  GstWebRTCPeerConnectionState connection;
  GstWebRTCICEConnectionState ice;
  g_object_get(webrtc_, "connection-state", &connection, "ice-connection-state", &ice, nullptr);
  gint64 now = g_get_monotonic_time();
  if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED)
    connected_ = true;
  bool disconnected = connection == GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED
                      || ice == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED;
  if (!disconnected)
    disconnected_since_ = 0;
  else if (!disconnected_since_)
    disconnected_since_ = now;
  if (connection == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED
      || connection == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED
      || ice == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED
      || ice == GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED)
    return "the connection failed or was closed";
  if (bye_)
    return "the peer said goodbye";
  if (disconnected_since_ && now - disconnected_since_ > SERVE_PEER_DISCONNECT_S * G_USEC_PER_SEC)
    return "the peer was disconnected too long";
  if (!connected_ && now - answered_at_ > SERVE_PEER_CONNECT_S * G_USEC_PER_SEC)
    return "the peer did not connect in time";
  if (now - last_rtcp_ > SILENT_S * G_USEC_PER_SEC)
    return "the peer sent no report for too long";
  return nullptr;
}

void
ServePeer::push(GstBuffer *frame, GstClockTime clock_base)
{
  std::lock_guard<std::mutex> g(lock_);
  if (!src_)
    return;
  if (!started_ && GST_BUFFER_FLAG_IS_SET(frame, GST_BUFFER_FLAG_DELTA_UNIT))
    return;
  started_ = true;
  /* The capture time on our clock, then on our pipeline's running time. */
  GstClockTime base = gst_element_get_base_time(pipeline_);
  auto rebase = [&](GstClockTime t) {
    if (!GST_CLOCK_TIME_IS_VALID(t))
      return t;
    GstClockTime at = clock_base + t;
    return at > base ? at - base : 0;
  };
  GstBuffer *copy = gst_buffer_copy(frame);
  GST_BUFFER_PTS(copy) = rebase(GST_BUFFER_PTS(frame));
  GST_BUFFER_DTS(copy) = rebase(GST_BUFFER_DTS(frame));
  gst_app_src_push_buffer(GST_APP_SRC(src_), copy);
}

void
ServePeer::stop()
{
  GstElement *pipeline;
  {
    std::lock_guard<std::mutex> g(lock_);
    pipeline = pipeline_;
    pipeline_ = src_ = webrtc_ = nullptr;
  }
  if (pipeline) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
}
