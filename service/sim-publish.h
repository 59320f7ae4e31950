/* sim-publish.h: TCP ports of a run's network namespace published on the
 * machine's loopback, as a container publishes its ports: a connection to
 * 127.0.0.1:HOSTPORT of the machine is joined to one made to
 * 127.0.0.1:PORT inside the run, and bytes are copied both ways. */
#pragma once

#include <cstdint>
#include <vector>

#include <sys/types.h>

#include <glib.h>

#include "kelo-fd.h"

/* One published port: PORT of the run, reached at HOSTPORT of the machine. */
struct SimPublished
{
  std::uint16_t host_port = 0;
  std::uint16_t port = 0;
};

/* Adds "PORT" or "HOSTPORT:PORT" to @ports; FALSE with @error, and @ports
 * as it was, when @text is neither or its host port is published already. */
bool sim_publish_parse(const char *text, std::vector<SimPublished> *ports, GError **error);

/* The listeners on the machine's loopback and the process that serves them
 * from inside the run. Ending the object ends that process, and with it
 * every listener and every forwarded connection. */
class SimPublisher
{
public:
  SimPublisher() = default;
  SimPublisher(const SimPublisher &) = delete;
  SimPublisher &operator=(const SimPublisher &) = delete;
  ~SimPublisher();

  /* Listens on 127.0.0.1:HOSTPORT of each of @ports in the caller's network
   * namespace, which must still be the machine's; FALSE with @error naming
   * the port that cannot be taken, why, and what to do. */
  bool listen(const std::vector<SimPublished> &ports, GError **error);

  /* Starts the forwarder in the caller's network namespace, by then the
   * run's, which connects there for each connection that arrives. This
   * process keeps no copy of the listeners, so the ports are free again the
   * moment the forwarder ends. Nothing to do without ports; FALSE with
   * @error when the forwarder cannot be started. */
  bool start(GError **error);

private:
  std::vector<SimPublished> ports_;
  std::vector<KeloFd> listeners_;
  pid_t pid_ = -1;
};
