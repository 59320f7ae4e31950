/* serve-host.h: the host that the URLs kelo-serve publishes name.
 *
 * A client reaches the server by a name or an address of its own, which
 * its Host header says; the URLs the page and the JSON hand out use it, so
 * they work from where the client is, whatever address the server is bound
 * to. The header is client text: only a host name or an address with an
 * optional port is taken, anything else falls back to the bound address. */
#pragma once

#include <string>

struct ServeHost
{
  std::string host;      /* as it goes into a URL: "camera.local", "[fe80::1]" */
  std::string authority; /* the host and the port the client gave: "camera.local:8080" */
};

/* The host of @header (NULL when the request had none), or when it is
 * missing or not a host name or address with an optional port,
 * @bind_address with @http_port. */
ServeHost serve_host_of(const char *header, const std::string &bind_address, unsigned http_port);
