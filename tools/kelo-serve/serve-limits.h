/* serve-limits.h: how much one kelo-serve takes on, and the options that
 * set it.
 *
 * Every limit protects the others from one client: sessions and
 * connections bound the descriptors and threads a peer can make us hold,
 * the stream limit keeps encoder sessions of the device for other users,
 * and the session timeout ends what a vanished viewer left behind. */
#pragma once

#include <glib.h>

#include <vector>

/* The options' storage, so gint; each is at least 1 once checked. */
struct ServeLimits
{
  gint session_timeout = 30; /* seconds an RTSP session lives without a sign of its viewer */
  gint max_sessions = 64;    /* RTSP sessions at once */
  gint max_http_connections = 64;
  gint max_streams = 8;     /* distinct streams of the service, RTSP and live view together */
  gint header_timeout = 10; /* seconds an HTTP connection may take for a request's head */
};

/* The refusals' reasons, as clients print them. */
inline constexpr char SERVE_REASON_STREAMS[] = "Stream limit reached";
inline constexpr char SERVE_REASON_SESSIONS[] = "Session limit reached";
inline constexpr char SERVE_REASON_CONNECTIONS[] = "Connection limit reached";

/* The options that set @limits, one per limit and without the closing
 * entry: what the command line and the configuration file take. */
std::vector<GOptionEntry> serve_limits_entries(ServeLimits *limits);
/* The options that set @limits, to add to the main group. @limits must
 * outlive the parse. */
GOptionGroup *serve_limits_option_group(ServeLimits *limits);

/* Checks the values after the parse; FALSE with @error set for one that
 * cannot work. */
bool serve_limits_check(const ServeLimits &limits, GError **error);
