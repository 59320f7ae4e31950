/* serve-rtsp-auth.cpp: KeloServeAuth. */
#include "serve-rtsp-auth.h"
#include "serve-log.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

struct _KeloServeAuth
{
  GstRTSPAuth parent;
  ServeAccess *access;
};

G_DEFINE_TYPE(KeloServeAuth, kelo_serve_auth, GST_TYPE_RTSP_AUTH)

namespace {

/* What a client was let in for: its user, the password's hash then, and
 * the channels it asked for. */
struct Grant
{
  std::string user;
  std::string digest;
  std::set<std::string> channels;
};

const char *const GRANT_KEY = "kelo-serve-grant";
/* A client's requests write its grant on the client's thread, a reload
 * reads every grant on the main thread. */
std::mutex grants_lock;

/* With grants_lock held. */
Grant *
grant_of(GstRTSPClient *client)
{
  auto *g = static_cast<Grant *>(g_object_get_data(G_OBJECT(client), GRANT_KEY));
  if (!g) {
    g = new Grant;
    g_object_set_data_full(G_OBJECT(client), GRANT_KEY, g,
                           [](gpointer p) { delete static_cast<Grant *>(p); });
  }
  return g;
}

/* The user name of the request's Digest answer; empty when it has none. */
std::string
digest_user(GstRTSPMessage *request)
{
  GstRTSPAuthCredential **credentials
      = gst_rtsp_message_parse_auth_credentials(request, GST_RTSP_HDR_AUTHORIZATION);
  std::string user;
  for (GstRTSPAuthCredential **c = credentials; c && *c && user.empty(); c++)
    if ((*c)->scheme == GST_RTSP_AUTH_DIGEST)
      for (GstRTSPAuthParam **p = (*c)->params; p && *p; p++)
        if (!std::strcmp((*p)->name, "username") && (*p)->value) {
          user = (*p)->value;
          break;
        }
  if (credentials)
    gst_rtsp_auth_credentials_free(credentials);
  return user;
}

void
refuse(GstRTSPAuth *auth, GstRTSPContext *ctx, GstRTSPStatusCode code)
{
  gst_rtsp_message_init_response(ctx->response, code, gst_rtsp_status_as_text(code), ctx->request);
  if (code == GST_RTSP_STS_UNAUTHORIZED)
    GST_RTSP_AUTH_GET_CLASS(auth)->generate_authenticate_header(auth, ctx);
  gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
}

const char *
address_of(GstRTSPContext *ctx)
{
  return gst_rtsp_connection_get_ip(ctx->conn);
}

const char *
url_of(GstRTSPContext *ctx)
{
  return ctx->uri && ctx->uri->abspath ? ctx->uri->abspath : "";
}

/* The Digest check of the RTSP server, with the throttle around it. */
bool
authenticate(KeloServeAuth *self, GstRTSPContext *ctx, std::string *user)
{
  GstRTSPAuth *auth = GST_RTSP_AUTH(self);
  std::string address = address_of(ctx);
  *user = digest_user(ctx->request);
  if (user->empty())
    return false; /* the first request of a client, answered with the challenge */
  ServeThrottle &throttle = self->access->throttle();
  gint64 now = g_get_monotonic_time();
  if (!throttle.may_try(address, now)) {
    serve_access_log_refusal("RTSP", address.c_str(), user->c_str(), url_of(ctx),
                             "too many failed sign-ins from this address; waiting");
    return false;
  }
  ctx->token = nullptr;
  GST_RTSP_AUTH_CLASS(kelo_serve_auth_parent_class)->authenticate(auth, ctx);
  if (ctx->token) {
    throttle.succeeded(address);
    return true;
  }
  throttle.failed(address, now);
  serve_access_log_refusal("RTSP", address.c_str(), user->c_str(), url_of(ctx),
                           "wrong user name or password");
  return false;
}

gboolean
check_request(KeloServeAuth *self, GstRTSPContext *ctx)
{
  GstRTSPAuth *auth = GST_RTSP_AUTH(self);
  if (self->access->open() || ctx->method == GST_RTSP_OPTIONS)
    return TRUE;
  std::string user;
  if (!authenticate(self, ctx, &user)) {
    refuse(auth, ctx, GST_RTSP_STS_UNAUTHORIZED);
    return FALSE;
  }
  std::shared_ptr<const ServeUsers> users = self->access->users();
  const ServeUser *u = users->find(user);
  const ServeChannel *c = self->access->channel_of_path(url_of(ctx));
  if (c && (!u || !u->may_watch(*c))) {
    serve_access_log_refusal("RTSP", address_of(ctx), user.c_str(), url_of(ctx),
                             "not one of the user's channels");
    refuse(auth, ctx, GST_RTSP_STS_FORBIDDEN);
    return FALSE;
  }
  std::lock_guard<std::mutex> hold(grants_lock);
  Grant *grant = grant_of(ctx->client);
  grant->user = user;
  grant->digest = u ? u->digest : "";
  if (c)
    grant->channels.insert(c->name);
  return TRUE; /* for a path of no channel, the server's own 404 follows */
}

gboolean
kelo_serve_auth_check(GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check)
{
  auto *self = KELO_SERVE_AUTH(auth);
  if (!std::strcmp(check, GST_RTSP_AUTH_CHECK_CONNECT))
    return GST_RTSP_AUTH_CLASS(kelo_serve_auth_parent_class)->check(auth, ctx, check);
  if (!std::strcmp(check, GST_RTSP_AUTH_CHECK_URL))
    return check_request(self, ctx);
  /* The media factory's checks: the URL's check above has let the request
   * in already. Clients choose no transport settings of their own, as
   * without authentication. */
  return std::strcmp(check, GST_RTSP_AUTH_CHECK_TRANSPORT_CLIENT_SETTINGS) != 0;
}

GstRTSPFilterResult
drop_revoked(GstRTSPServer *, GstRTSPClient *client, gpointer data)
{
  const auto *users = static_cast<const ServeUsers *>(data);
  std::lock_guard<std::mutex> hold(grants_lock);
  auto *g = static_cast<Grant *>(g_object_get_data(G_OBJECT(client), GRANT_KEY));
  if (!g || g->user.empty())
    return GST_RTSP_FILTER_KEEP;
  const ServeUser *u = users->find(g->user);
  bool allowed = u && u->digest == g->digest;
  for (const std::string &name : g->channels)
    allowed = allowed && (u->every_channel || u->channels.count(name));
  if (allowed)
    return GST_RTSP_FILTER_KEEP;
  serve_log("RTSP user '%s': no longer allowed after the reload; closing its connection",
            g->user.c_str());
  return GST_RTSP_FILTER_REMOVE;
}

} // namespace

static void
kelo_serve_auth_class_init(KeloServeAuthClass *klass)
{
  GST_RTSP_AUTH_CLASS(klass)->check = kelo_serve_auth_check;
}

static void
kelo_serve_auth_init(KeloServeAuth *)
{
}

GstRTSPAuth *
kelo_serve_auth_new(ServeAccess *access, GTlsCertificate *certificate, GError **error)
{
  auto *self = static_cast<KeloServeAuth *>(g_object_new(KELO_SERVE_TYPE_AUTH, nullptr));
  self->access = access;
  GstRTSPAuth *auth = GST_RTSP_AUTH(self);
  gst_rtsp_auth_set_realm(auth, SERVE_REALM);
  /* Digest alone: Basic would carry the password itself, and the users
   * file holds only what Digest needs. */
  gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
  if (certificate)
    gst_rtsp_auth_set_tls_certificate(auth, certificate);
  if (!access->open() && !kelo_serve_auth_reload(auth, nullptr, ServeUsers{}, error)) {
    g_object_unref(auth);
    return nullptr;
  }
  return auth;
}

bool
kelo_serve_auth_reload(GstRTSPAuth *auth, GstRTSPServer *server, const ServeUsers &before,
                       GError **error)
{
  auto *self = KELO_SERVE_AUTH(auth);
  const std::string &path = self->access->users_path();
  g_autoptr(GstRTSPToken) token = gst_rtsp_token_new_empty();
  /* The server's reading replaces and adds users all at once, keeping the
   * answers it asked of the clients that stay; the users that left go
   * after it. */
  if (!gst_rtsp_auth_parse_htdigest(auth, path.c_str(), token)) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                "the RTSP server cannot read the users file %s", path.c_str());
    return false;
  }
  std::shared_ptr<const ServeUsers> now = self->access->users();
  for (const ServeUser &u : before.list)
    if (!now->find(u.name))
      gst_rtsp_auth_remove_digest(auth, u.name.c_str());
  if (server)
    g_list_free_full(
        gst_rtsp_server_client_filter(server, drop_revoked, const_cast<ServeUsers *>(now.get())),
        g_object_unref);
  return true;
}
