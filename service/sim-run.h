/* sim-run.h: "kelo-sim run": a private bus, the service on it and one
 * command beside it, in a mount and network namespace of their own. */
#pragma once

/* Runs @command (NULL-terminated) under a fresh service; returns the
 * command's exit status, or non-zero with a message on standard error when
 * the set-up fails. */
int sim_run(const char *config_path, bool verbose, char **command);

/* Moves the calling process into a mount and network namespace of its own
 * with a private /run/trel (made inside a private /run when the machine has
 * none), so that nothing it serves or creates there is seen outside. FALSE
 * with a message on standard error when the namespaces cannot be made. */
bool sim_enter_private_namespaces();
