/* sim-run.h: "kelo-sim run": a private bus, the service on it and one
 * command beside it, in a mount and network namespace of their own. */
#pragma once

/* Runs @command (NULL-terminated) under a fresh service; returns the
 * command's exit status, or non-zero with a message on standard error when
 * the set-up fails. */
int sim_run(const char *config_path, bool verbose, char **command);
