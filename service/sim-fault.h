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
 *                     format directives. */
#pragma once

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
