/* sim-fault.cpp: the fault modes of kelo-sim. */
#include "sim-fault.h"

#include <cstring>

#include <glib.h>

bool
sim_fault_parse(const char *name, SimFault *fault)
{
  static const struct
  {
    const char *name;
    SimFault fault;
  } modes[] = {
    { "malformed-frames", SimFault::MALFORMED_FRAMES },
    { "wrong-fds", SimFault::WRONG_FDS },
    { "bad-maps", SimFault::BAD_MAPS },
    { "foreign-errors", SimFault::FOREIGN_ERRORS },
  };
  for (const auto &m : modes)
    if (!std::strcmp(name, m.name)) {
      *fault = m.fault;
      return true;
    }
  return false;
}

SimFault
sim_fault()
{
  static const SimFault fault = [] {
    SimFault f = SimFault::NONE;
    const char *name = g_getenv("KELO_SIM_FAULT");
    if (name && *name && !sim_fault_parse(name, &f))
      g_warning("unknown fault mode '%s' ignored", name);
    return f;
  }();
  return fault;
}
