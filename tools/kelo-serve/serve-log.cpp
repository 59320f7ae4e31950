/* serve-log.cpp: one line per event. */
#include "serve-log.h"

#include <cstdio>

void
serve_log(const char *format, ...)
{
  va_list args;
  va_start(args, format);
  g_autofree char *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_autofree char *line = g_strdup_printf("kelo-serve: %s\n", text);
  /* One write per line: stdio's lock keeps lines of different threads
   * apart. */
  std::fputs(line, stderr);
  std::fflush(stderr);
}
