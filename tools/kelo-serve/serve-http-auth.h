/* serve-http-auth.h: who may watch over HTTP.
 *
 * With users, every path asks for Digest through libsoup's digest domain,
 * which checks the answers against the users' hashes. On top of it, as on
 * the RTSP side: refusals are logged with the client's address, an address
 * that failed too often waits, and a user sees only its channels (403 for
 * the others). Live viewers are remembered with their user, so that a
 * reload can end those no longer allowed. Main context only. */
#pragma once

#include <libsoup/soup.h>

#include "serve-access.h"

#include <string>

struct ServeHttpAuth;

/* Puts the rules of @access on @server. @access is borrowed and must
 * outlive the result. */
ServeHttpAuth *serve_http_auth_new(SoupServer *server, ServeAccess *access);
void serve_http_auth_free(ServeHttpAuth *auth);

/* Whether nobody is asked for a name. */
bool serve_http_auth_open(const ServeHttpAuth *auth);
/* Whether the (authenticated) request @msg may watch @c. */
bool serve_http_auth_may_watch(ServeHttpAuth *auth, SoupServerMessage *msg, const ServeChannel &c);
/* Answers @msg 403 for @c and logs it. */
void serve_http_auth_forbid(ServeHttpAuth *auth, SoupServerMessage *msg, const ServeChannel &c);
/* What a request was let watch: its user (empty without users), the
 * user's password hash then, and the channel. */
struct ServeHttpGrant
{
  std::string user;
  std::string digest;
  std::string channel;
};
/* The grant of the (authenticated) request @msg, allowed to watch @c. */
ServeHttpGrant serve_http_auth_grant(ServeHttpAuth *auth, SoupServerMessage *msg,
                                     const ServeChannel &c);
/* Whether the users as read now still allow @grant: the user is there,
 * with the same password, and may watch its channel. */
bool serve_http_auth_still_allowed(ServeHttpAuth *auth, const ServeHttpGrant &grant);
/* Remembers @msg as a live viewer of @c until it finishes. */
void serve_http_auth_track(ServeHttpAuth *auth, SoupServerMessage *msg, const ServeChannel &c);
/* After a reload: ends the live viewers whose user is gone, has a new
 * password or may no longer watch their channel. */
void serve_http_auth_drop_revoked(ServeHttpAuth *auth);
