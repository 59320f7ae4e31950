/* kelo-export.h: marks the definitions that leave the shared object. */
#pragma once

/* Everything is hidden by default; an exported definition says so at the
 * place where it is written. */
#define KELO_EXPORT extern "C" __attribute__((visibility("default")))
