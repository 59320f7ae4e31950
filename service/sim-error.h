/* sim-error.h: the errors kelo-sim sends, in the library's domain and with
 * its codes. */
#pragma once

#include <string>

#include <glib.h>

#include "kelo-error.h"

/* The kelo-error-quark domain, as the library names it. */
GQuark sim_error_quark();

/* Sets @error to @code and @text in that domain; FALSE, for returning. */
bool sim_refuse(GError **error, KeloError code, const std::string &text);
