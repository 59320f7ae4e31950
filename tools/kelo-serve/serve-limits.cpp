/* serve-limits.cpp: the options of the limits and their checks. */
#include "serve-limits.h"

#include <gio/gio.h>

// Ties each limit to a command line option and checks the values once they are parsed. The entries
// point straight into the caller's ServeLimits, so parsing writes there and an option not given
// keeps its default. serve_limits_check has to run after the parse, as the parser takes any
// integer.
std::vector<GOptionEntry>
serve_limits_entries(ServeLimits *limits)
{
  return {
    { "session-timeout", 0, 0, G_OPTION_ARG_INT, &limits->session_timeout,
      "seconds after which an RTSP session whose viewer gives no sign of life ends (default 30)",
      "SECONDS" },
    { "max-sessions", 0, 0, G_OPTION_ARG_INT, &limits->max_sessions,
      "RTSP sessions at once (default 64)", "N" },
    { "max-http-connections", 0, 0, G_OPTION_ARG_INT, &limits->max_http_connections,
      "HTTP connections at once (default 64)", "N" },
    { "max-streams", 0, 0, G_OPTION_ARG_INT, &limits->max_streams,
      "distinct streams of the video service at once, below the service's own limit (default 8)",
      "N" },
    { "header-timeout", 0, 0, G_OPTION_ARG_INT, &limits->header_timeout,
      "seconds an HTTP client may take to send a request's head, or stay idle (default 10)",
      "SECONDS" },
  };
}

GOptionGroup *
serve_limits_option_group(ServeLimits *limits)
{
  std::vector<GOptionEntry> entries = serve_limits_entries(limits);
  // GLib reads entries up to one without a name, and serve_limits_entries leaves that one out.
  entries.push_back({ nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr });
  GOptionGroup *group
      = g_option_group_new("limits", "Limits:", "Show the limits' options", nullptr, nullptr);
  // GLib copies the entries, so the vector may go when this returns.
  g_option_group_add_entries(group, entries.data());
  return group;
}

bool
serve_limits_check(const ServeLimits &limits, GError **error)
{
  const struct
  {
    const char *option;
    gint value;
  } values[] = {
    { "--session-timeout", limits.session_timeout },
    { "--max-sessions", limits.max_sessions },
    { "--max-http-connections", limits.max_http_connections },
    { "--max-streams", limits.max_streams },
    { "--header-timeout", limits.header_timeout },
  };
  // Stops at the first bad value in the order above, so one error is reported at a time. Both ends
  // are allowed: 1 and 100000 pass, 0 and 100001 do not.
  for (const auto &v : values)
    if (v.value < 1 || v.value > 100000) {
      g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                  "%s must be a whole number from 1 to 100000, not %d", v.option, v.value);
      return false;
    }
  return true;
}
