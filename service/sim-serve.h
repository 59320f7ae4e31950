/* sim-serve.h: the service itself, on the bus that DBUS_SYSTEM_BUS_ADDRESS
 * names, until SIGINT or SIGTERM. */
#pragma once

/* Runs the service; returns the process's exit status. When the
 * environment names KELO_SIM_READY_FD, one byte is written to that
 * descriptor once "com.norda.Kelo1" is owned and the TREL socket listens. */
int sim_serve(const char *config_path);
