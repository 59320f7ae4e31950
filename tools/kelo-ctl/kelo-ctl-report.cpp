/* kelo-ctl-report.cpp: messages on standard error. */
#include "kelo-ctl.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Formats one-line diagnostics on standard error under a "kelo-ctl COMMAND: " prefix; the two
// public functions differ in the --help hint and in the exit status they return, so a caller can
// report and return in one statement.
void
vreport(const char *command, const char *format, va_list args)
{
  std::fprintf(stderr, "kelo-ctl %s: ", command);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
}

} // namespace

int
kelo_ctl_usage_error(const char *command, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vreport(command, format, args);
  va_end(args);
  std::fprintf(stderr, "Try 'kelo-ctl %s --help'.\n", command);
  return KELO_CTL_EXIT_USAGE;
}

int
kelo_ctl_fail(const char *command, const char *format, ...)
{
  va_list args;
  va_start(args, format);
  vreport(command, format, args);
  va_end(args);
  return KELO_CTL_EXIT_FAILURE;
}
