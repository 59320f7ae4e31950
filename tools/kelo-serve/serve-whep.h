/* serve-whep.h: the channels' H.264 over WebRTC, negotiated by WHEP.
 *
 *   POST /whep/<id>[?query]  with an SDP offer (application/sdp): 201
 *                            Created, the answer with its ICE candidates,
 *                            and the session's URL in Location
 *   DELETE /whep/<id>/<session>  ends the session
 *   GET /whep.js             the browser's side: kelo_whep_play()
 *
 * The query is the RTSP URL's (resolution, framerate, bitrate, ...). A
 * WebRTC viewer joins the RTSP media of the same stream, so viewers of one
 * stream share one stream of the service whatever their protocol; it holds
 * the media as an RTSP session would, and takes its frames as they reach
 * the media's payloader. Joining asks for a key frame. A session ends on
 * DELETE, when its peer is gone (see serve-webrtc.h), or with its stream;
 * the stream ends with its last viewer. Runs in the HTTP server's main
 * context; starting and stopping streams happen on threads of its own. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>
#include <libsoup/soup.h>

#include "serve-context.h"
#include "serve-http-auth.h"

struct ServeWhep;

/* The path under which WHEP is served. */
inline constexpr char SERVE_WHEP_PATH[] = "/whep";
/* The page's player. */
inline constexpr char SERVE_WHEP_SCRIPT[] = "/whep.js";
/* The largest offer taken: browsers' are a few kilobytes. */
inline constexpr goffset SERVE_WHEP_MAX_OFFER = 64 * 1024;

/* Serves WHEP on @server, joining the media of @rtsp, to those whom @auth
 * lets watch the channel, as the live view. @address is the one the
 * server listens on: ICE candidates are gathered on it alone unless it is
 * the any-address. Everything given is borrowed and must outlive it. */
ServeWhep *serve_whep_new(SoupServer *server, const ServeContext &context, GstRTSPServer *rtsp,
                          ServeHttpAuth *auth, const char *address);
/* After the users were read again: ends the sessions of users no longer
 * allowed their channel. */
void serve_whep_drop_revoked(ServeWhep *whep);
/* Ends every session. */
void serve_whep_end_all(ServeWhep *whep);
/* Ends every session and waits until their streams have stopped. */
void serve_whep_free(ServeWhep *whep);
