/* serve-session.cpp: the session pool and its clean-up, the client threads,
 * the sessions' log lines, and ending everything. */
#include "serve-session.h"
#include "serve-log.h"
#include "serve-rtsp.h"

#include <string>

struct ServeSessions
{
  GstRTSPServer *server = nullptr;
  GstRTSPSessionPool *pool = nullptr;
  guint cleanup = 0;
  guint timeout = 0;
};

namespace {

/* Threads beyond the sessions: a client that has not set one up yet, or a
 * refused one, still has its own. */
constexpr guint SPARE_THREADS = 8;
/* The largest request body a client may send (GET_PARAMETER and
 * SET_PARAMETER carry a few parameter names); the server refuses a longer
 * one at its headers instead of reading it into memory. */
constexpr guint MAX_BODY = 4096;

/* How often expired sessions are looked for: a session ends at most this
 * long after its timeout. */
constexpr guint CLEANUP_INTERVAL_S = 1;

gboolean
on_cleanup(gpointer pool)
{
  gst_rtsp_session_pool_cleanup(static_cast<GstRTSPSessionPool *>(pool));
  return G_SOURCE_CONTINUE;
}

const char *const LOG_KEY = "kelo-serve-log";

/* What the log line of a session says when it ends. */
struct SessionLine
{
  std::string client, url;
  gint64 started = 0;
};

void
log_session(gpointer data)
{
  auto *line = static_cast<SessionLine *>(data);
  serve_log_access("rtsp", line->client.c_str(), nullptr, line->url.c_str(), GST_RTSP_STS_OK,
                   (g_get_monotonic_time() - line->started) / 1e6, nullptr);
  delete line;
}

void
on_new_session(GstRTSPClient *client, GstRTSPSession *session, gpointer timeout)
{
  gst_rtsp_session_set_timeout(session, GPOINTER_TO_UINT(timeout));
  auto *line = new SessionLine;
  line->client = serve_rtsp_client_address(client);
  GstRTSPContext *ctx = gst_rtsp_context_get_current();
  if (ctx && ctx->uri)
    line->url = serve_rtsp_url_path(ctx->uri);
  line->started = g_get_monotonic_time();
  g_object_set_data_full(G_OBJECT(session), LOG_KEY, line, log_session);
}

/* A SETUP that needs a new session when the pool is full is refused, by
 * the pool, with 503: it says why. The signal's value is the last
 * handler's, so this one answers OK like the request checks. */
GstRTSPStatusCode
on_pre_setup(GstRTSPClient *client, GstRTSPContext *ctx, gpointer pool)
{
  auto *p = GST_RTSP_SESSION_POOL(pool);
  guint max = gst_rtsp_session_pool_get_max_sessions(p);
  if (!ctx->session && max && gst_rtsp_session_pool_get_n_sessions(p) >= max)
    serve_rtsp_set_reason(client, SERVE_REASON_SESSIONS, GST_RTSP_STS_SERVICE_UNAVAILABLE);
  return GST_RTSP_STS_OK;
}

void
unref_closure_data(gpointer data, GClosure *)
{
  g_object_unref(data);
}

/* A client with no session holds what its DESCRIBE prepared, and a thread
 * and a connection, for as long as it stays: checked once a session
 * timeout, one found without a session is closed. */
gboolean
on_sessionless_check(gpointer client_ref)
{
  auto *client = static_cast<GstRTSPClient *>(g_weak_ref_get(static_cast<GWeakRef *>(client_ref)));
  if (!client)
    return G_SOURCE_REMOVE;
  GList *sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
  bool none = !sessions;
  g_list_free_full(sessions, g_object_unref);
  if (none) {
    serve_log("rtsp %s closed: no session for a session timeout",
              serve_rtsp_client_address(client).c_str());
    gst_rtsp_client_close(client);
  }
  g_object_unref(client);
  return none ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

void
free_client_ref(gpointer client_ref)
{
  g_weak_ref_clear(static_cast<GWeakRef *>(client_ref));
  delete static_cast<GWeakRef *>(client_ref);
}

GstRTSPFilterResult
remove_session(GstRTSPSessionPool *, GstRTSPSession *, gpointer)
{
  return GST_RTSP_FILTER_REMOVE;
}

/* A session left without media when its client's connection closed: its
 * media went over that connection. Nothing can use it any more, and it
 * would count against the session limit until it timed out. */
GstRTSPFilterResult
remove_if_empty(GstRTSPSessionPool *, GstRTSPSession *session, gpointer)
{
  GList *media = gst_rtsp_session_filter(session, nullptr, nullptr);
  bool empty = !media;
  g_list_free_full(media, g_object_unref);
  return empty ? GST_RTSP_FILTER_REMOVE : GST_RTSP_FILTER_KEEP;
}

void
on_closed(GstRTSPClient *, gpointer pool)
{
  g_list_free_full(
      gst_rtsp_session_pool_filter(GST_RTSP_SESSION_POOL(pool), remove_if_empty, nullptr),
      g_object_unref);
}

GstRTSPFilterResult
remove_client(GstRTSPServer *, GstRTSPClient *, gpointer)
{
  return GST_RTSP_FILTER_REMOVE;
}

} // namespace

ServeSessions *
serve_sessions_new(GstRTSPServer *server, const ServeLimits &limits)
{
  auto *self = new ServeSessions;
  self->server = server;
  self->timeout = static_cast<guint>(limits.session_timeout);
  self->pool = gst_rtsp_session_pool_new();
  gst_rtsp_session_pool_set_max_sessions(self->pool, static_cast<guint>(limits.max_sessions));
  gst_rtsp_server_set_session_pool(server, self->pool);
  gst_rtsp_server_set_content_length_limit(server, MAX_BODY);
  /* The pool removes expired sessions only when asked. Its own watch
   * computes its wake-up when the main loop goes to sleep, which misses
   * the sessions that client threads add while the loop sleeps; a plain
   * timer cannot. */
  GSource *timer = g_timeout_source_new_seconds(CLEANUP_INTERVAL_S);
  g_source_set_callback(timer, on_cleanup, self->pool, nullptr);
  self->cleanup = g_source_attach(timer, g_main_context_get_thread_default());
  g_source_unref(timer);

  GstRTSPThreadPool *threads = gst_rtsp_server_get_thread_pool(server);
  gst_rtsp_thread_pool_set_max_threads(threads, limits.max_sessions + SPARE_THREADS);
  g_object_unref(threads);
  return self;
}

void
serve_sessions_watch_client(ServeSessions *sessions, GstRTSPClient *client)
{
  /* A client may close after kelo-serve let go of everything: it holds
   * the pool itself. */
  g_signal_connect(client, "new-session", G_CALLBACK(on_new_session),
                   GUINT_TO_POINTER(sessions->timeout));
  g_signal_connect_data(client, "closed", G_CALLBACK(on_closed), g_object_ref(sessions->pool),
                        unref_closure_data, static_cast<GConnectFlags>(0));
  g_signal_connect_data(client, "pre-setup-request", G_CALLBACK(on_pre_setup),
                        g_object_ref(sessions->pool), unref_closure_data,
                        static_cast<GConnectFlags>(0));
  auto *client_ref = new GWeakRef;
  g_weak_ref_init(client_ref, client);
  GSource *check = g_timeout_source_new_seconds(sessions->timeout);
  g_source_set_callback(check, on_sessionless_check, client_ref, free_client_ref);
  g_source_attach(check, g_main_context_get_thread_default());
  g_source_unref(check);
}

void
serve_sessions_end_all(ServeSessions *sessions)
{
  g_list_free_full(gst_rtsp_session_pool_filter(sessions->pool, remove_session, nullptr),
                   g_object_unref);
  g_list_free_full(gst_rtsp_server_client_filter(sessions->server, remove_client, nullptr),
                   g_object_unref);
}

guint
serve_sessions_count(const ServeSessions *sessions)
{
  return gst_rtsp_session_pool_get_n_sessions(sessions->pool);
}

bool
serve_sessions_wait_clients(ServeSessions *sessions, guint timeout_ms)
{
  gint64 deadline = g_get_monotonic_time() + timeout_ms * G_TIME_SPAN_MILLISECOND;
  for (;;) {
    GList *clients = gst_rtsp_server_client_filter(sessions->server, nullptr, nullptr);
    bool none = !clients;
    g_list_free_full(clients, g_object_unref);
    if (none)
      return true;
    if (g_get_monotonic_time() > deadline)
      return false;
    while (g_main_context_iteration(g_main_context_get_thread_default(), FALSE))
      ;
    g_usleep(10 * 1000);
  }
}

void
serve_sessions_free(ServeSessions *sessions)
{
  if (GSource *s
      = g_main_context_find_source_by_id(g_main_context_get_thread_default(), sessions->cleanup))
    g_source_destroy(s);
  g_object_unref(sessions->pool);
  delete sessions;
}
