/* sim-error.h: the errors kelo-sim sends, in the library's domain and with
 * its codes. */
#pragma once

#include <string>

#include <glib.h>

#include "kelo-error.h"
#include "kelo-vesk.h"

/* Sets @error to @code and @text in the library's error domain
 * (kelo_vesk_error_quark()); FALSE, for returning. */
bool sim_refuse(GError **error, KeloError code, const std::string &text);
