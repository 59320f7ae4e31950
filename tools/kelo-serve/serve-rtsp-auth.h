/* serve-rtsp-auth.h: KeloServeAuth, the RTSP server's authentication with
 * kelo-serve's rules on top.
 *
 * GStreamer's GstRTSPAuth checks the Digest answers against the users
 * file and does the TLS handshake. On top of it: every request but
 * OPTIONS names a user, one who may watch the channel of its URL (403
 * otherwise); refusals are logged with the client's address; an address
 * that failed too often waits (ServeThrottle). What each client was let
 * in for is kept on the client, so that a reload can close the clients
 * whose user may no longer watch. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "serve-access.h"

G_BEGIN_DECLS

#define KELO_SERVE_TYPE_AUTH (kelo_serve_auth_get_type())
G_DECLARE_FINAL_TYPE(KeloServeAuth, kelo_serve_auth, KELO_SERVE, AUTH, GstRTSPAuth)

G_END_DECLS

/* @access is borrowed and must outlive the object; @certificate
 * (nullable) makes every connection TLS. NULL with @error set when the
 * RTSP server does not take the users file. */
GstRTSPAuth *kelo_serve_auth_new(ServeAccess *access, GTlsCertificate *certificate, GError **error);

/* After @access has read its users again: gives the RTSP server the users
 * now in force, then closes every client of @server whose user is gone,
 * has a new password or may no longer watch a channel it watches. */
bool kelo_serve_auth_reload(GstRTSPAuth *auth, GstRTSPServer *server, const ServeUsers &before,
                            GError **error);
