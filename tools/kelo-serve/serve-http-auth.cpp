/* serve-http-auth.cpp: libsoup's digest domain and kelo-serve's rules on
 * top of it. */
#include "serve-http-auth.h"
#include "serve-http-guard.h"
#include "serve-log.h"

#include <list>

namespace {

/* Set on a request by the password lookup, read when it has finished. */
const char *const USER_KEY = "kelo-serve-user";
// Tells a lookup refused by the throttle from a wrong password, since both end as a 401.
const char *const WAITING_KEY = "kelo-serve-waiting";
/* The user the request signed in as, once a handler asked. */
const char *const SIGNED_IN_KEY = "kelo-serve-signed-in";

// A live view being watched. The list owns a reference to msg, so the pointer stays valid and
// unique until on_viewer_finished or serve_http_auth_free gives it up.
struct Viewer
{
  SoupServerMessage *msg;
  ServeHttpGrant grant;
};

} // namespace

struct ServeHttpAuth
{
  SoupServer *server = nullptr;
  ServeAccess *access = nullptr;
  // NULL when access is open; callers check that before they reach user_of, which needs the
  // domain.
  SoupAuthDomain *domain = nullptr;
  gulong finished_handler = 0;
  std::list<Viewer> viewers;
};

namespace {

/* The hash libsoup checks the answer against; NULL refuses. */
char *
password_of(SoupAuthDomain *, SoupServerMessage *msg, const char *username, gpointer data)
{
  auto *self = static_cast<ServeHttpAuth *>(data);
  // Noted before any check, so that on_request_finished also sees the attempts refused below.
  g_object_set_data_full(G_OBJECT(msg), USER_KEY, g_strdup(username), g_free);
  if (!self->access->throttle().may_try(soup_server_message_get_remote_host(msg),
                                        g_get_monotonic_time())) {
    g_object_set_data(G_OBJECT(msg), WAITING_KEY, GINT_TO_POINTER(1));
    return nullptr;
  }
  std::shared_ptr<const ServeUsers> users = self->access->users();
  const ServeUser *u = users->find(username);
  // An unknown name returns NULL and ends like a wrong password. The hash is copied because
  // libsoup frees what it gets.
  return u ? g_strdup(u->digest.c_str()) : nullptr;
}

// Tells the throttle how the sign-in of a finished request went. Only here is the outcome known:
// password_of hands over the hash, and libsoup compares it afterwards.
void
on_request_finished(SoupServer *, SoupServerMessage *msg, gpointer data)
{
  auto *self = static_cast<ServeHttpAuth *>(data);
  const char *user = static_cast<const char *>(g_object_get_data(G_OBJECT(msg), USER_KEY));
  if (!user)
    return; /* no answer to a challenge in it */
  const char *address = soup_server_message_get_remote_host(msg);
  const char *path = g_uri_get_path(soup_server_message_get_uri(msg));
  // Any other status means that the sign-in passed, even a 403 for a channel the user may not
  // watch.
  if (soup_server_message_get_status(msg) != SOUP_STATUS_UNAUTHORIZED) {
    self->access->throttle().succeeded(address);
    return;
  }
  // An attempt made while the address waits is logged but not reported as another failure, because
  // its password was never checked.
  if (g_object_get_data(G_OBJECT(msg), WAITING_KEY)) {
    serve_access_log_refusal("HTTP", address, user, path,
                             "too many failed sign-ins from this address; waiting");
    return;
  }
  self->access->throttle().failed(address, g_get_monotonic_time());
  serve_access_log_refusal("HTTP", address, user, path, "wrong user name or password");
}

/* libsoup keeps the user it let in to itself: ask the domain again, once
 * per request. */
std::string
user_of(ServeHttpAuth *self, SoupServerMessage *msg)
{
  auto *known = static_cast<const char *>(g_object_get_data(G_OBJECT(msg), SIGNED_IN_KEY));
  if (known)
    return known;
  char *user = soup_auth_domain_accepts(self->domain, msg);
  // The message takes over the string, so user stays valid for the return below. The outcome is
  // kept even when nobody was accepted, which spares a second lookup through password_of.
  g_object_set_data_full(G_OBJECT(msg), SIGNED_IN_KEY, user ? user : g_strdup(""), g_free);
  return user ? user : "";
}

void
on_viewer_finished(SoupServerMessage *msg, gpointer data)
{
  auto *self = static_cast<ServeHttpAuth *>(data);
  g_signal_handlers_disconnect_by_data(msg, self);
  self->viewers.remove_if([&](const Viewer &v) { return v.msg == msg; });
  g_object_unref(msg);
}

} // namespace

ServeHttpAuth *
serve_http_auth_new(SoupServer *server, ServeAccess *access)
{
  auto *self = new ServeHttpAuth;
  self->server = server;
  self->access = access;
  // Without users there is neither a domain nor a handler, and serve_http_auth_free skips both.
  if (access->open())
    return self;
  // A digest hash covers the realm as well as the name and password, so changing SERVE_REALM makes
  // the stored hashes useless.
  self->domain = soup_auth_domain_digest_new("realm", SERVE_REALM, nullptr);
  soup_auth_domain_digest_set_auth_callback(self->domain, password_of, self, nullptr);
  soup_auth_domain_add_path(self->domain, "/");
  /* A monitor asks whether the service answers, and learns nothing else. */
  soup_auth_domain_remove_path(self->domain, "/health");
  // The reference from the constructor is kept beside the server's own, for user_of, and given up
  // in serve_http_auth_free.
  soup_server_add_auth_domain(server, self->domain);
  self->finished_handler
      = g_signal_connect(server, "request-finished", G_CALLBACK(on_request_finished), self);
  return self;
}

// Must run while the server still exists. Handlers and the domain go before self is deleted, since
// their callbacks are given self as data.
void
serve_http_auth_free(ServeHttpAuth *self)
{
  for (Viewer &v : self->viewers) {
    g_signal_handlers_disconnect_by_data(v.msg, self);
    g_object_unref(v.msg);
  }
  if (self->finished_handler)
    g_signal_handler_disconnect(self->server, self->finished_handler);
  if (self->domain) {
    soup_server_remove_auth_domain(self->server, self->domain);
    g_object_unref(self->domain);
  }
  delete self;
}

bool
serve_http_auth_open(const ServeHttpAuth *self)
{
  return self->access->open();
}

bool
serve_http_auth_may_watch(ServeHttpAuth *self, SoupServerMessage *msg, const ServeChannel &c)
{
  // The open check comes first because user_of would otherwise ask a domain that does not exist.
  return self->access->open() || self->access->may_watch(user_of(self, msg), c);
}

void
serve_http_auth_forbid(ServeHttpAuth *self, SoupServerMessage *msg, const ServeChannel &c)
{
  std::string user = user_of(self, msg);
  serve_access_log_refusal("HTTP", soup_server_message_get_remote_host(msg), user.c_str(),
                           g_uri_get_path(soup_server_message_get_uri(msg)),
                           "not one of the user's channels");
  std::string body = "user '" + user + "' may not watch channel " + c.name + "\n";
  soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
  // Copied, as body ends with this function while the response is sent later.
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, body.data(),
                                   body.size());
}

ServeHttpGrant
serve_http_auth_grant(ServeHttpAuth *self, SoupServerMessage *msg, const ServeChannel &c)
{
  if (self->access->open())
    return {};
  std::string user = user_of(self, msg);
  std::shared_ptr<const ServeUsers> users = self->access->users();
  // The hash is stored as it is now, so that serve_http_auth_still_allowed can notice a password
  // changed by a later reload.
  const ServeUser *u = users->find(user);
  return { user, u ? u->digest : "", c.name };
}

bool
serve_http_auth_still_allowed(ServeHttpAuth *self, const ServeHttpGrant &grant)
{
  // An open server hands out grants with no user; there is nothing to revoke in them.
  if (grant.user.empty())
    return true;
  std::shared_ptr<const ServeUsers> users = self->access->users();
  const ServeUser *u = users->find(grant.user);
  return u && u->digest == grant.digest && (u->every_channel || u->channels.count(grant.channel));
}

void
serve_http_auth_track(ServeHttpAuth *self, SoupServerMessage *msg, const ServeChannel &c)
{
  if (self->access->open())
    return;
  // The grant is taken when the view starts, and later reloads are measured against it.
  self->viewers.push_back(
      { SOUP_SERVER_MESSAGE(g_object_ref(msg)), serve_http_auth_grant(self, msg, c) });
  g_signal_connect(msg, "finished", G_CALLBACK(on_viewer_finished), self);
}

void
serve_http_auth_drop_revoked(ServeHttpAuth *self)
{
  std::shared_ptr<const ServeUsers> users = self->access->users();
  // Nothing is erased in this loop: the disconnect only shuts the socket down, and
  // on_viewer_finished removes the entry when the message finishes.
  for (const Viewer &v : self->viewers) {
    if (serve_http_auth_still_allowed(self, v.grant))
      continue;
    serve_log("HTTP user '%s': no longer allowed after the reload; ending its live view",
              v.grant.user.c_str());
    /* The connection's end finishes the message, and the live view lets
     * the viewer go as for any viewer that leaves. */
    serve_http_disconnect(v.msg);
  }
}
