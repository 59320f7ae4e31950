/* serve-host.cpp: the Host header, checked before it goes into a URL. */
#include "serve-host.h"

#include <glib.h>

#include <string_view>

namespace {

constexpr std::size_t MAX_NAME = 253;
constexpr std::size_t MAX_LABEL = 63;

/* Letters, digits and inner hyphens, dot-separated: what DNS names and
 * IPv4 addresses are made of. */
bool
is_host_name(std::string_view s)
{
  if (s.empty() || s.size() > MAX_NAME)
    return false;
  // For "cam.local" the first label is "cam" (dot at 3), then start is 4 and "local" has no dot
  // after it, which ends the loop. A trailing dot, as in "cam.", leaves an empty last label and is
  // refused.
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > MAX_LABEL || label.front() == '-' || label.back() == '-')
      return false;
    for (char ch : label)
      if (!g_ascii_isalnum(ch) && ch != '-')
        return false;
    if (dot == std::string_view::npos)
      return true;
    start = dot + 1;
  }
}

bool
is_port(std::string_view s)
{
  // Five digits at most keep the value at or below 99999, so the sum below cannot overflow.
  if (s.empty() || s.size() > 5)
    return false;
  unsigned v = 0;
  for (char ch : s) {
    if (!g_ascii_isdigit(ch))
      return false;
    v = v * 10 + static_cast<unsigned>(ch - '0');
  }
  return v >= 1 && v <= 65535;
}

/* Splits "host[:port]" or "[v6][:port]"; false when it is neither. */
bool
parse(std::string_view header, std::string *host)
{
  std::string_view name = header, port;
  if (header.starts_with('[')) {
    std::size_t close = header.find(']');
    if (close == std::string_view::npos)
      return false;
    // In "[fe80::1]:8080" the bracket closes at 8, so inner is the 7 characters "fe80::1" and rest
    // is ":8080".
    std::string inner(header.substr(1, close - 1));
    // The colon is asked for because the GLib check also accepts IPv4, which does not belong in
    // brackets.
    if (inner.find(':') == std::string::npos || !g_hostname_is_ip_address(inner.c_str()))
      return false;
    std::string_view rest = header.substr(close + 1);
    if (!rest.empty() && (!rest.starts_with(':') || !is_port(rest.substr(1))))
      return false;
    *host = std::string(header.substr(0, close + 1));
    return true;
  }
  // An IPv6 address without brackets fails here: "fe80::1" splits into "fe80" and ":1", which is
  // no port.
  if (std::size_t colon = header.find(':'); colon != std::string_view::npos) {
    name = header.substr(0, colon);
    port = header.substr(colon + 1);
    if (!is_port(port))
      return false;
  }
  if (!is_host_name(name))
    return false;
  *host = std::string(name);
  return true;
}

} // namespace

ServeHost
serve_host_of(const char *header, const std::string &bind_address, unsigned http_port)
{
  ServeHost out;
  // The header is kept whole as the authority, so a client that gave no port gets URLs without
  // one.
  if (header && parse(header, &out.host)) {
    out.authority = header;
    return out;
  }
  /* An IPv6 literal goes into brackets in a URL. */
  out.host = bind_address.find(':') != std::string::npos ? "[" + bind_address + "]" : bind_address;
  // Bound to "::" with port 8080, this gives "[::]:8080".
  out.authority = out.host + ":" + std::to_string(http_port);
  return out;
}
