/* sim-stream.h: the streams of kelo-sim, and the registry that makes,
 * finds and ends them.
 *
 * Each stream runs on a thread of its own that owns every socket of the
 * stream: the sessions' control and event sockets and the consumer's one or
 * two data sockets. The thread answers requests, draws frames into a pool of
 * memfd buffers at the stream's frame rate (or as fast as buffers come back
 * when the rate is 0), and never waits for a client: a frame that finds no
 * free buffer is dropped and leaves a gap in the sequence numbers. A stream
 * ends when the client that created it hangs up; the registry joins its
 * thread.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <glib.h>

#include "qo-map.h"
#include "sim-config.h"
#include "sim-error.h"
#include "kelo-fd.h"

class SimStream;

/* Which stream-manager method made a stream. */
enum class SimCreate
{
  STREAM,  /* "CreateStream" */
  NO_MASK, /* "CreateNoMask" */
  GLOBAL,  /* "CreateGlobal": the reply names no id and buffers carry no strategy */
};

class SimStreams
{
public:
  explicit SimStreams(const SimConfig &config);
  ~SimStreams();
  SimStreams(const SimStreams &) = delete;
  SimStreams &operator=(const SimStreams &) = delete;

  /* Creates a stream from @settings. On success @id is the id for the reply
   * and @fds the client's descriptors in reply order; otherwise FALSE with a
   * kelo-error-quark @error. */
  bool create(const qo::map &settings, SimCreate how, std::uint32_t *id, std::vector<KeloFd> *fds,
              GError **error);

  /* Adds a session to the stream named by "attach.id" in @options. */
  bool attach(const qo::map &options, std::uint32_t *id, std::vector<KeloFd> *fds, GError **error);

  std::vector<std::uint32_t> ids();

  /* Ends every stream and waits for their threads. */
  void shutdown();

  /* Called by a stream's thread as it ends: the stream is no longer listed,
   * and its thread is joined later. */
  void forget(SimStream *stream);

private:
  /* Joins the threads of the streams that ended on their own and frees
   * what they still hold (their loop's descriptors, an encoder); done on
   * every request that makes, attaches or lists streams. */
  void reap();

  const SimConfig &config_;
  std::mutex lock_;
  std::vector<std::shared_ptr<SimStream>> streams_;
  std::vector<std::shared_ptr<SimStream>> ended_;
  std::uint32_t next_id_ = 1;
  std::uint64_t buffer_memory_ = 0;
  bool closing_ = false;
};
