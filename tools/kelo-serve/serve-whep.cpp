/* serve-whep.cpp: WHEP sessions, each a WebRTC peer on a shared RTSP
 * media. */
#include "serve-whep.h"
#include "serve-factory.h"
#include "serve-health.h"
#include "serve-http-guard.h"
#include "serve-limits.h"
#include "serve-log.h"
#include "serve-request.h"
#include "serve-webrtc.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Serves browsers over WHEP: an HTTP POST with an SDP offer becomes a WebRTC peer fed from a
// shared RTSP media, and a DELETE ends it. on_post() checks the request in the main context,
// pauses it and queues a Job; a worker joins the media's Tap and negotiates, then answered() sends
// the reply and files the session in the map. Ending runs the other way: the session leaves the
// map first, then a worker stops its peer and gives up its hold on the tap. Frames skip all of
// this: a pad probe hands them to the peers on the media's streaming thread. The session map
// belongs to the main context, the tap map and holder counts to taps_lock, and a tap's peer list
// to that tap's own lock.
GST_DEBUG_CATEGORY_STATIC(serve_whep_debug);
#define GST_CAT_DEFAULT serve_whep_debug

namespace {

/* Threads that start and stop streams and negotiate: each of those waits
 * for the service or the peer for up to seconds. */
constexpr int WORKERS = 4;

/* The frames of one RTSP media, as they reach its payloader, handed to the
 * WebRTC peers that watch it. It holds the media as an RTSP session does:
 * prepared and playing while it has a holder. */
struct Tap
{
  GstRTSPMedia *media = nullptr;
  GstPad *pad = nullptr; /* the payloader's sink */
  gulong probe = 0;
  GstCaps *caps = nullptr;
  // One per session, counted under taps_lock rather than under the tap's own lock. The media
  // itself is prepared only once for all of them.
  unsigned holders = 0;
  std::mutex lock;
  // Guarded by lock, since the streaming thread walks the list while workers add and remove peers.
  std::vector<std::shared_ptr<ServePeer>> peers;
};

// Runs on the streaming thread for each buffer about to enter the payloader. The lock is held
// across the pushes, so once leave() has taken a peer off the list no further frame reaches it,
// but a slow push also holds up the media.
GstPadProbeReturn
hand_out(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *tap = static_cast<Tap *>(data);
  GstBuffer *frame = GST_PAD_PROBE_INFO_BUFFER(info);
  /* The payloader runs on its pipeline's base time. */
  GstClockTime base = gst_element_get_base_time(GST_ELEMENT(GST_PAD_PARENT(pad)));
  std::lock_guard<std::mutex> g(tap->lock);
  GST_LOG("frame %" GST_TIME_FORMAT " to %zu peers", GST_TIME_ARGS(GST_BUFFER_PTS(frame)),
          tap->peers.size());
  for (const auto &peer : tap->peers)
    peer->push(frame, base);
  // The buffer goes on to the payloader as if nobody had looked, so RTSP viewers of the same media
  // still get it.
  return GST_PAD_PROBE_OK;
}

struct Session
{
  std::string id;
  std::string channel;
  std::string client;
  std::string url; /* the request's path and query, for the log */
  // What the user was allowed at the POST, kept so that serve_whep_drop_revoked() can test it
  // again after a reload, when the request is long gone.
  ServeHttpGrant grant;
  gint64 started = 0;
  std::shared_ptr<ServePeer> peer;
  // Valid for as long as the session counts among the tap's holders, that is until leave().
  Tap *tap = nullptr;
};

} // namespace

struct ServeWhep
{
  ServeContext context;
  GstRTSPServer *rtsp = nullptr;
  ServeHttpAuth *auth = nullptr;
  std::string address; /* where candidates are gathered; empty: everywhere */
  GThreadPool *workers = nullptr;
  std::atomic<int> pending{ 0 }; /* jobs pushed and not done */
  guint timer = 0;
  // Set once by serve_whep_free(): an answer that comes back afterwards is ended instead of being
  // added to the sessions.
  bool closing = false;
  /* Main context only. */
  std::map<std::string, std::unique_ptr<Session>> sessions;
  /* Joining and leaving taps, one at a time. */
  std::mutex taps_lock;
  // Keyed by the media's address. The tap owns a reference to its media, so the address cannot be
  // reused while the entry exists.
  std::map<GstRTSPMedia *, Tap *> taps;
};

namespace {

void
reply_text(SoupServerMessage *msg, guint status, const std::string &text)
{
  soup_server_message_set_status(msg, status, nullptr);
  std::string body = text + "\n";
  // The body is a local string, so the message has to take a copy.
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

/* The first error of the media while it starts: why the service did not
 * give the stream. */
gboolean
note_error(GstRTSPMedia *, GstMessage *message, gpointer why)
{
  auto *out = static_cast<std::string *>(why);
  if (out->empty()) {
    g_autoptr(GError) error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    *out = error->message;
  }
  return TRUE;
}

// Returns the media of @path prepared, with a reference the caller must drop after a matching
// unprepare, or null with @why set. It blocks until the media is prepared or has failed, so it
// belongs on a worker.
GstRTSPMedia *
prepared_media(ServeWhep *whep, const std::string &path, std::string *why)
{
  GstRTSPUrl *url = nullptr;
  // The host only makes the string parse as a URL; nothing connects to it. For
  // "/channel/cam1/h264?x=1" the abspath is "/channel/cam1/h264", which finds the factory, while
  // the query stays in the URL that the factory is given.
  if (gst_rtsp_url_parse(("rtsp://127.0.0.1" + path).c_str(), &url) != GST_RTSP_OK) {
    *why = "the stream's URL is not valid";
    return nullptr;
  }
  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(whep->rtsp);
  // With no place to return a matched length, the mount point has to match the whole path, not
  // just a prefix. The factory comes with a reference, dropped at the end.
  GstRTSPMediaFactory *factory = gst_rtsp_mount_points_match(mounts, url->abspath, nullptr);
  g_object_unref(mounts);
  GstRTSPMedia *media = nullptr;
  /* A shared media may be ending as its last RTSP viewer leaves: the next
   * attempt gets its successor. */
  for (int attempt = 0; factory && !media && attempt < 2; attempt++) {
    media = gst_rtsp_media_factory_construct(factory, url);
    if (!media) {
      *why = serve_factory_refusal();
      break;
    }
    std::string error;
    // Connected before preparing, because the bus messages that explain a failure arrive while
    // gst_rtsp_media_prepare() waits.
    gulong watch = g_signal_connect(media, "handle-message::error", G_CALLBACK(note_error), &error);
    GstRTSPThreadPool *pool = gst_rtsp_server_get_thread_pool(whep->rtsp);
    GstRTSPThread *thread
        = gst_rtsp_thread_pool_get_thread(pool, GST_RTSP_THREAD_TYPE_MEDIA, nullptr);
    g_object_unref(pool);
    // The media takes over the thread, so it is not released here.
    bool prepared = thread && gst_rtsp_media_prepare(media, thread);
    // The handler writes to a string on this stack frame, so it must be gone before the string is.
    g_signal_handler_disconnect(media, watch);
    if (!prepared) {
      *why = error.empty() ? "the stream could not start" : error;
      g_object_unref(media);
      media = nullptr;
    }
  }
  if (!factory)
    *why = "no such stream";
  else
    g_object_unref(factory);
  gst_rtsp_url_free(url);
  return media;
}

/* The media's stream gets the sinks that an RTSP viewer over TCP would
 * give it, unless a viewer did: a media that plays with none has nowhere
 * to send its packets and stops. With no viewer over TCP, those sinks drop
 * what they get. */
bool
complete(GstRTSPMedia *media)
{
  GstRTSPStream *stream = gst_rtsp_media_get_stream(media, 0);
  GstRTSPTransport *transport = nullptr;
  if (!stream || gst_rtsp_transport_new(&transport) != GST_RTSP_OK)
    return false;
  transport->trans = GST_RTSP_TRANS_RTP;
  transport->profile = GST_RTSP_PROFILE_AVP;
  transport->lower_transport = GST_RTSP_LOWER_TRANS_TCP;
  // Interleaved channels 0 and 1 carry RTP and RTCP, the usual pair for a first stream.
  transport->interleaved.min = 0;
  transport->interleaved.max = 1;
  // A stream that an RTSP viewer has already completed is left as it is.
  bool ok
      = gst_rtsp_stream_is_complete(stream) || gst_rtsp_stream_complete_stream(stream, transport);
  gst_rtsp_transport_free(transport);
  return ok;
}

/* Holds the media of @path, playing, with its tap. */
Tap *
join(ServeWhep *whep, const std::string &path, std::string *why)
{
  // Held through the whole start, so two viewers of one stream cannot both miss the tap and create
  // two. The price is that joins and leaves of other streams wait too.
  std::lock_guard<std::mutex> g(whep->taps_lock);
  GstRTSPMedia *media = prepared_media(whep, path, why);
  if (!media)
    return nullptr;
  auto it = whep->taps.find(media);
  if (it != whep->taps.end()) {
    /* Preparing it again counted one more holder: the tap holds once. */
    gst_rtsp_media_unprepare(media);
    g_object_unref(media);
    it->second->holders++;
    return it->second;
  }
  GstElement *bin = gst_rtsp_media_get_element(media);
  GstElement *pay = bin ? gst_bin_get_by_name(GST_BIN(bin), "pay0") : nullptr;
  if (bin)
    gst_object_unref(bin);
  GstPad *pad = pay ? gst_element_get_static_pad(pay, "sink") : nullptr;
  if (pay)
    gst_object_unref(pay);
  // The peer is set up from these caps, so a payloader without any yet counts as a failed start.
  GstCaps *caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
  /* As an RTSP session's PLAY does: playing while any holder plays. */
  g_autoptr(GPtrArray) none = g_ptr_array_new();
  // The order matters: the stream must have its sinks before the media plays. On a failure the
  // pad, the caps, the prepare and the reference are each given back, since no tap exists to do it
  // later.
  if (!caps || !complete(media) || !gst_rtsp_media_set_state(media, GST_STATE_PLAYING, none)) {
    *why = "the stream could not start";
    if (caps)
      gst_caps_unref(caps);
    if (pad)
      gst_object_unref(pad);
    gst_rtsp_media_unprepare(media);
    g_object_unref(media);
    return nullptr;
  }
  auto *tap = new Tap;
  tap->media = media;
  tap->pad = pad;
  tap->caps = caps;
  tap->holders = 1;
  // Added once the tap's fields are filled, because hand_out() may run on the streaming thread
  // before this call returns.
  tap->probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, hand_out, tap, nullptr);
  whep->taps[media] = tap;
  return tap;
}

// Undoes one join(). @peer is null when negotiation failed and the peer never got onto the list.
void
leave(ServeWhep *whep, Tap *tap, const std::shared_ptr<ServePeer> &peer)
{
  if (peer) {
    // Released before taps_lock is taken, so the two are not nested here and the tap is not
    // deleted with its own mutex locked.
    std::lock_guard<std::mutex> g(tap->lock);
    std::erase(tap->peers, peer);
  }
  std::lock_guard<std::mutex> g(whep->taps_lock);
  // With two holders the count drops to 1 and the media plays on; with one it drops to 0 and
  // everything below is torn down. taps_lock stays held for that, so a join() of the same stream
  // waits instead of finding a half-closed tap.
  if (--tap->holders)
    return;
  whep->taps.erase(tap->media);
  gst_pad_remove_probe(tap->pad, tap->probe);
  gst_object_unref(tap->pad);
  gst_caps_unref(tap->caps);
  g_autoptr(GPtrArray) none = g_ptr_array_new();
  gst_rtsp_media_set_state(tap->media, GST_STATE_NULL, none);
  /* The last holder's unprepare stops kelosrc, and the service's stream. */
  gst_rtsp_media_unprepare(tap->media);
  g_object_unref(tap->media);
  delete tap;
}

/* One unit of work for the threads: a POST to answer or a session to end. */
struct Job
{
  ServeWhep *whep = nullptr;
  /* A POST: */
  SoupServerMessage *msg = nullptr; /* a reference */
  gulong finished = 0;
  // Set by the message's "finished" signal and read in answered(). The worker does not look at it
  // and negotiates to the end regardless.
  bool client_gone = false;
  std::string offer;
  std::string answer;
  std::string why;
  guint status = SOUP_STATUS_CREATED;
  /* Both: */
  std::unique_ptr<Session> session;
};

void
push_job(ServeWhep *whep, Job *job)
{
  // Counted before the push, or a quick worker could finish the job and count it down first.
  whep->pending++;
  g_thread_pool_push(whep->workers, job, nullptr);
}

// The caller has already taken the session out of the map, so neither the timer nor a DELETE can
// end it twice. Only logging happens here; stopping the peer and leaving the tap can block and go
// to a worker. A null @why means the client asked for it.
void
end_session(ServeWhep *whep, std::unique_ptr<Session> session, const char *why)
{
  GST_INFO("session %s ends: %s", session->id.c_str(), why ? why : "DELETE");
  // The times are in microseconds: a session of 2500000 is logged as 2.5 seconds.
  serve_log_access("webrtc", session->client.c_str(), nullptr, session->url.c_str(), 200,
                   (g_get_monotonic_time() - session->started) / 1e6, why);
  auto *job = new Job;
  job->whep = whep;
  job->session = std::move(session);
  push_job(whep, job);
}

/* Back in the main context with a POST's outcome. */
gboolean
answered(gpointer data)
{
  std::unique_ptr<Job> job(static_cast<Job *>(data));
  ServeWhep *whep = job->whep;
  SoupServerMessage *msg = job->msg;
  // "finished" is also emitted when a reply has gone out normally, and its handler writes to the
  // job, which is deleted when this function returns.
  g_signal_handler_disconnect(msg, job->finished);
  Session *session = job->session.get();
  // work() has already dropped the session in this case, so the session pointer is null and must
  // not be used.
  if (job->status != SOUP_STATUS_CREATED) {
    if (!job->client_gone) {
      reply_text(msg, job->status, job->why);
      soup_server_message_unpause(msg);
    }
  } else if (job->client_gone || whep->closing) {
    // The peer and its hold on the tap already exist, so they need the full ending, not just a
    // deleted session.
    end_session(whep, std::move(job->session), "the client left before the answer");
  } else {
    std::string location
        = std::string(SERVE_WHEP_PATH) + "/" + session->channel + "/" + session->id;
    SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Location", location.c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_server_message_set_status(msg, SOUP_STATUS_CREATED, nullptr);
    soup_server_message_set_response(msg, "application/sdp", SOUP_MEMORY_COPY, job->answer.data(),
                                     job->answer.size());
    soup_server_message_unpause(msg);
    // The pointer stays good across the move, as only the ownership goes to the map. From here on
    // check_sessions() and on_delete() can find the session.
    whep->sessions[session->id] = std::move(job->session);
  }
  g_object_unref(msg);
  // Comes after a possible end_session(), which counts its own job first, so the count cannot
  // touch 0 while that ending is still to run.
  whep->pending--;
  return G_SOURCE_REMOVE;
}

/* On a worker: a new session's stream and answer. */
void
negotiate(Job *job)
{
  ServeWhep *whep = job->whep;
  Session *session = job->session.get();
  Tap *tap = join(whep, session->url, &job->why);
  if (!tap) {
    job->status = SOUP_STATUS_SERVICE_UNAVAILABLE;
    return;
  }
  auto peer = std::make_shared<ServePeer>(whep->address);
  // A failure whose reason starts with "taking the offer" becomes a 400, while one from any other
  // step becomes a 500.
  if (!peer->negotiate(tap->caps, job->offer, &job->answer, &job->why)) {
    /* What webrtcbin refuses of an offer is the offer's fault. */
    job->status = g_str_has_prefix(job->why.c_str(), "taking the offer")
                      ? SOUP_STATUS_BAD_REQUEST
                      : SOUP_STATUS_INTERNAL_SERVER_ERROR;
    peer->stop();
    leave(whep, tap, nullptr);
    return;
  }
  {
    // The peer joins the list only after negotiate() has started its pipeline. The key frame is
    // requested after that, since a peer drops what comes before its first key frame and one sent
    // earlier would pass it by.
    std::lock_guard<std::mutex> g(tap->lock);
    tap->peers.push_back(peer);
  }
  /* The joining viewer starts with a picture, not at the next key frame. */
  serve_media_request_key_frame(tap->media);
  session->peer = peer;
  session->tap = tap;
}

// The thread pool's function. A job with a message is a POST; one without is a session to end,
// which always has a peer and a tap because only negotiated sessions get that far.
void
work(gpointer data, gpointer)
{
  auto *job = static_cast<Job *>(data);
  if (job->msg) {
    negotiate(job);
    if (job->status != SOUP_STATUS_CREATED)
      job->session.reset();
    // Hands the job over to answered(), which may delete it before this call returns. Nothing here
    // may touch it afterwards.
    g_main_context_invoke(nullptr, answered, job);
    return;
  }
  ServeWhep *whep = job->whep;
  job->session->peer->stop();
  leave(whep, job->session->tap, job->session->peer);
  delete job;
  // The last use of whep on this path: once the count is 0, serve_whep_free() may delete it.
  whep->pending--;
}

/* Once a second: sessions whose peer is gone, or whose stream ended. */
gboolean
check_sessions(gpointer data)
{
  auto *whep = static_cast<ServeWhep *>(data);
  for (auto it = whep->sessions.begin(); it != whep->sessions.end();) {
    Session *s = it->second.get();
    const char *why = s->peer->check();
    // Reading the media through the tap is sound because the session is still a holder.
    GstRTSPMediaStatus status = gst_rtsp_media_get_status(s->tap->media);
    if (!why && status != GST_RTSP_MEDIA_STATUS_PREPARED) {
      GST_INFO("media status %d", status);
      why = "the stream ended";
    }
    if (!why) {
      ++it;
      continue;
    }
    // Moved out before the erase, which would otherwise destroy the session along with its map
    // entry.
    std::unique_ptr<Session> ended = std::move(it->second);
    it = whep->sessions.erase(it);
    end_session(whep, std::move(ended), why);
  }
  return G_SOURCE_CONTINUE;
}

// Runs the cheap checks in the main context, each with its own HTTP status, and queues a job only
// for a request that passes them all. The reply then comes from answered().
void
on_post(ServeWhep *whep, SoupServerMessage *msg, const char *path)
{
  /* "", "whep", channel */
  g_auto(GStrv) parts = g_strsplit(path, "/", -1);
  // "/whep" gives two parts and "/whep/" an empty third one; both are refused.
  if (g_strv_length(parts) != 3 || !*parts[2]) {
    reply_text(msg, SOUP_STATUS_NOT_FOUND, "no such path; offers go to /whep/<id>");
    return;
  }
  const ServeChannel *channel;
  ServeVerdict v = serve_request_find_channel(*whep->context.catalog, parts[2], &channel);
  ServeRequest r;
  const char *query = g_uri_get_query(soup_server_message_get_uri(msg));
  if (v)
    v = serve_request_parse_query(*channel, ServeFormat::H264, query, &r);
  if (!v) {
    reply_text(msg,
               v.status == ServeStatus::NotFound ? SOUP_STATUS_NOT_FOUND : SOUP_STATUS_BAD_REQUEST,
               v.reason);
    return;
  }
  if (!serve_http_auth_may_watch(whep->auth, msg, *channel)) {
    serve_http_auth_forbid(whep->auth, msg, *channel);
    return;
  }
  SoupMessageHeaders *headers = soup_server_message_get_request_headers(msg);
  const char *type = soup_message_headers_get_content_type(headers, nullptr);
  // A missing Content-Type is null here and is refused like a wrong one. Parameters after the type
  // are not part of the comparison.
  if (g_strcmp0(type, "application/sdp")) {
    reply_text(msg, SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE, "an offer is sent as application/sdp");
    return;
  }
  SoupMessageBody *body = soup_server_message_get_request_body(msg);
  g_autoptr(GBytes) bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const char *data = static_cast<const char *>(g_bytes_get_data(bytes, &size));
  // The data of an empty body may be null, which std::string must not be given.
  std::string offer(data ? data : "", size);
  ServeOfferCodec codec;
  std::string why;
  // Only the verdict counts here, so that an offer without a usable H.264 format is refused before
  // a stream is started for it. The peer later gets the offer's text, not this result.
  if (!serve_offer_codec(offer, &codec, &why)) {
    reply_text(msg, SOUP_STATUS_BAD_REQUEST, why);
    return;
  }
  if (!serve_health_up(whep->context.health)) {
    reply_text(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, SERVE_REASON_SERVICE);
    return;
  }
  auto *job = new Job;
  job->whep = whep;
  job->msg = SOUP_SERVER_MESSAGE(g_object_ref(msg));
  job->offer = std::move(offer);
  job->session = std::make_unique<Session>();
  g_autofree char *id = g_uuid_string_random();
  job->session->id = id;
  job->session->channel = channel->name;
  job->session->client = serve_http_client(msg);
  // Serves both as the RTSP path that join() opens and as the URL in the access log. A POST to
  // /whep/cam1?x=1 gives "/channel/cam1/h264?x=1".
  job->session->url
      = "/channel/" + channel->name + "/h264" + (query ? std::string("?") + query : "");
  job->session->started = g_get_monotonic_time();
  job->session->grant = serve_http_auth_grant(whep->auth, msg, *channel);
  job->finished = g_signal_connect_swapped(msg, "finished",
                                           G_CALLBACK(+[](Job *j) { j->client_gone = true; }), job);
  // Keeps libsoup from replying when this handler returns; answered() resumes the message once the
  // outcome is known.
  soup_server_message_pause(msg);
  push_job(whep, job);
}

void
on_delete(ServeWhep *whep, SoupServerMessage *msg, const char *path)
{
  /* "", "whep", channel, session */
  g_auto(GStrv) parts = g_strsplit(path, "/", -1);
  // The part count is tested first, as parts[3] exists only with four parts. The channel must
  // match too, so a session is found only under the Location it was given.
  auto it = g_strv_length(parts) == 4 ? whep->sessions.find(parts[3]) : whep->sessions.end();
  if (it == whep->sessions.end() || it->second->channel != parts[2]) {
    reply_text(msg, SOUP_STATUS_NOT_FOUND, "no such session");
    return;
  }
  std::unique_ptr<Session> ended = std::move(it->second);
  whep->sessions.erase(it);
  end_session(whep, std::move(ended), nullptr);
  // Sent at once, while the worker may still be stopping the peer.
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
}

void
on_whep(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer data)
{
  auto *whep = static_cast<ServeWhep *>(data);
  const char *method = soup_server_message_get_method(msg);
  if (!std::strcmp(method, SOUP_METHOD_POST)) {
    on_post(whep, msg, path);
  } else if (!std::strcmp(method, SOUP_METHOD_DELETE)) {
    on_delete(whep, msg, path);
  } else {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                 "POST, DELETE");
    reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED,
               "POST an offer to /whep/<id>; DELETE the session's Location");
  }
}

/* The page's player (whep.js, built in). */
void
on_script(SoupServer *, SoupServerMessage *msg, const char *path, GHashTable *, gpointer)
{
  // libsoup also calls a handler for paths below its own, so anything but the exact path is turned
  // away.
  if (std::strcmp(path, SERVE_WHEP_SCRIPT)) {
    reply_text(msg, SOUP_STATUS_NOT_FOUND, "no such path");
    return;
  }
  const char *method = soup_server_message_get_method(msg);
  if (std::strcmp(method, SOUP_METHOD_GET) && std::strcmp(method, SOUP_METHOD_HEAD)) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                 "GET, HEAD");
    reply_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "only GET and HEAD");
    return;
  }
  g_autoptr(GBytes) script
      = g_resources_lookup_data("/kelo-serve/whep.js", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  gsize size = 0;
  const char *data = static_cast<const char *>(g_bytes_get_data(script, &size));
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control",
                               "no-cache");
  soup_server_message_set_response(msg, "text/javascript; charset=utf-8", SOUP_MEMORY_COPY, data,
                                   size);
}

} // namespace

ServeWhep *
serve_whep_new(SoupServer *server, const ServeContext &context, GstRTSPServer *rtsp,
               ServeHttpAuth *auth, const char *address)
{
  static gsize once = 0;
  if (g_once_init_enter(&once)) {
    GST_DEBUG_CATEGORY_INIT(serve_whep_debug, "keloservewhep", 0, "kelo-serve WHEP");
    g_once_init_leave(&once, 1);
  }
  auto *whep = new ServeWhep;
  whep->context = context;
  whep->rtsp = rtsp;
  whep->auth = auth;
  g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(address);
  if (inet && !g_inet_address_get_is_any(inet))
    whep->address = address;
  // Not exclusive: threads start on demand, and with four of them busy further jobs wait in the
  // queue.
  whep->workers = g_thread_pool_new(work, nullptr, WORKERS, FALSE, nullptr);
  whep->timer = g_timeout_add_seconds(1, check_sessions, whep);
  soup_server_add_handler(server, SERVE_WHEP_PATH, on_whep, whep, nullptr);
  soup_server_add_handler(server, SERVE_WHEP_SCRIPT, on_script, nullptr, nullptr);
  return whep;
}

// Returns before the peers have stopped: it empties the map and leaves the rest to the workers.
void
serve_whep_end_all(ServeWhep *whep)
{
  while (!whep->sessions.empty()) {
    std::unique_ptr<Session> ended = std::move(whep->sessions.begin()->second);
    whep->sessions.erase(whep->sessions.begin());
    end_session(whep, std::move(ended), "the server ends every stream");
  }
}

void
serve_whep_drop_revoked(ServeWhep *whep)
{
  for (auto it = whep->sessions.begin(); it != whep->sessions.end();) {
    if (serve_http_auth_still_allowed(whep->auth, it->second->grant)) {
      ++it;
      continue;
    }
    serve_log("HTTP user '%s': no longer allowed after the reload; ending its WebRTC session",
              it->second->grant.user.c_str());
    std::unique_ptr<Session> ended = std::move(it->second);
    it = whep->sessions.erase(it);
    end_session(whep, std::move(ended), "the user is no longer allowed");
  }
}

void
serve_whep_free(ServeWhep *whep)
{
  whep->closing = true;
  // Stopped first, so that no check runs during the iterations below.
  g_source_remove(whep->timer);
  serve_whep_end_all(whep);
  /* Answers still on their way end their sessions as they come back; they
   * come back on this context. Each job ends within seconds. */
  gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  // The context has to be iterated here, because a finished negotiation counts down only in
  // answered(). The short sleep keeps the loop from spinning.
  while (whep->pending && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  // Lets queued jobs run and waits for the threads, as they use whep up to their last step.
  g_thread_pool_free(whep->workers, FALSE, TRUE);
  delete whep;
}
