/* sim-fault.h: the fault modes of kelo-sim, for tests of how clients
 * survive a service that sends garbage. "kelo-sim run|serve --fault=MODE"
 * puts MODE in KELO_SIM_FAULT, which the service (and the run's command)
 * inherit. Every stream of a faulty service then misbehaves in that one way,
 * every other time, so that a client can also show it goes on working:
 *   malformed-frames  an odd frame is preceded by a frame message whose
 *                     record is cut short, with a descriptor on it;
 *   wrong-fds         an odd frame is preceded by a whole frame message that
 *                     carries two descriptors;
 *   bad-maps          every second map reply (info, settings) holds bytes
 *                     that do not decode;
 *   foreign-errors    a key-frame request is refused with an error of a
 *                     domain that is not the library's, its text holding
 *                     format directives.
 * A stream holds one SimFaultHooks and calls it at each of those points;
 * without a fault mode every hook does nothing. */
#pragma once

#include <cstdint>
#include <vector>

#include "kelo-vesk.h"
#include "vesk.h"

enum class SimFault
{
  NONE,
  MALFORMED_FRAMES,
  WRONG_FDS,
  BAD_MAPS,
  FOREIGN_ERRORS,
};

/* FALSE when @name is no fault mode. */
bool sim_fault_parse(const char *name, SimFault *fault);

/* The mode KELO_SIM_FAULT names, read once; NONE without it. */
SimFault sim_fault();

class SimFaultHooks
{
public:
  SimFaultHooks() : fault_(sim_fault()) {}
  explicit SimFaultHooks(SimFault fault) : fault_(fault) {}

  /* FALSE when no fault is injected: the stream may then batch frames,
   * which no hook sees. */
  bool active() const { return fault_ != SimFault::NONE; }

  /* Before frame @m goes out on @ep: under the frame faults, an odd frame
   * is preceded by a message the client must refuse, carrying copies of
   * @fd, which the client must close. */
  void before_frame(vesk_t *ep, const KeloVeskBuffer &m, int fd) const;

  /* Under the bad-maps fault, every second map reply of @type is replaced
   * by bytes that do not decode: TRUE then, with @sent telling whether
   * they went out. */
  bool replace_map_reply(vesk_t *ep, std::uint32_t type, bool *sent);

  /* Under the foreign-errors fault, a key-frame request is refused with an
   * error of another domain: TRUE then, with @sent telling whether it went
   * out. */
  bool refuse_key_frame(vesk_t *ep, bool *sent);

private:
  SimFault fault_;
  std::uint64_t map_replies_ = 0;
};
