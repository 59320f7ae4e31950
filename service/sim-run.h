/* sim-run.h: "kelo-sim run": a private bus, the service on it and one
 * command beside it, in a mount and network namespace of their own. */
#pragma once

#include <vector>

#include "sim-publish.h"

/* Runs @command (NULL-terminated) under a fresh service, with @published
 * ports of the run reachable on the machine's loopback; returns the
 * command's exit status, or non-zero with a message on standard error when
 * the set-up fails. */
int sim_run(const char *config_path, bool verbose, const std::vector<SimPublished> &published,
            char **command);

/* Moves the calling process into a mount and network namespace of its own
 * with a private /run/trel (made inside a private /run when the machine has
 * none) and its loopback up, so that nothing it serves or creates there is
 * seen outside while its programs reach each other over TCP. FALSE with a
 * message on standard error when the namespaces cannot be made. */
bool sim_enter_private_namespaces();
