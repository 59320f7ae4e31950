/* serve-log.cpp: one line per event. */
#include "serve-log.h"

#include <cstdio>

// Formats the operator's log lines for standard error and the client fields that go into them.
// serve_log_access builds its line through serve_log, so client text gets the same
// control-character replacement. That step runs before the prefix and line end are added, so a
// newline inside the text becomes '?' and one call stays one line.
void
serve_log(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  g_autofree char *text = g_strdup_vprintf(format, args);
  va_end(args);
  for (char *p = text; *p; p++)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
      *p = '?';
  g_autofree char *line = g_strdup_printf("kelo-serve: %s\n", text);
  /* One write per line: stdio's lock keeps lines of different threads
   * apart. */
  std::fputs(line, stderr);
  std::fflush(stderr);
}

void
serve_log_access(const char *protocol, const char *client, const char *user, const char *url,
                 guint status, double seconds, const char *reason)
{
  serve_log("%s %s %s %s %u %.1fs%s%s", protocol, client ? client : "-", user && *user ? user : "-",
            url ? url : "-", status, seconds, reason ? " " : "", reason ? reason : "");
}

std::string
serve_log_address(GSocketAddress *address)
{
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address))
    return "-";
  auto *inet = G_INET_SOCKET_ADDRESS(address);
  GInetAddress *ip = g_inet_socket_address_get_address(inet);
  g_autofree char *text = g_inet_address_to_string(ip);
  bool v6 = g_inet_address_get_family(ip) == G_SOCKET_FAMILY_IPV6;
  // The brackets keep the port's colon apart from those inside an IPv6 address.
  return (v6 ? "[" + std::string(text) + "]" : std::string(text)) + ":"
         + std::to_string(g_inet_socket_address_get_port(inet));
}
