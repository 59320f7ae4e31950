/* kelo-check.h: a check that stays in every build type. */
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

/* Prints @text the way a failed assertion does and aborts. For caller
 * errors and broken invariants, never for bad input. */
[[noreturn, gnu::cold]] inline void
kelo_check_failed(const char *text, const char *file, int line, const char *function)
{
  fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name, file,
          line, function, text);
  fflush(stderr);
  abort();
}

#define KELO_CHECK(condition, text)                                                                \
  do {                                                                                             \
    if (__builtin_expect(!(condition), 0))                                                         \
      kelo_check_failed(text, __FILE__, __LINE__, __PRETTY_FUNCTION__);                            \
  } while (0)
