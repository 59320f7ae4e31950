/* sim-error.cpp: the errors kelo-sim sends. */
#include "sim-error.h"

GQuark
sim_error_quark()
{
  return g_quark_from_static_string("kelo-error-quark");
}

bool
sim_refuse(GError **error, KeloError code, const std::string &text)
{
  g_set_error_literal(error, sim_error_quark(), code, text.c_str());
  return false;
}
