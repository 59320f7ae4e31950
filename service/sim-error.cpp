/* sim-error.cpp: the errors kelo-sim sends. */
#include "sim-error.h"

bool
sim_refuse(GError **error, KeloError code, const std::string &text)
{
  g_set_error_literal(error, kelo_vesk_error_quark(), code, text.c_str());
  return false;
}
