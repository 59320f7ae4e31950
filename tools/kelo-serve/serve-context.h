/* serve-context.h: what the RTSP and HTTP sides of kelo-serve share, made
 * by main() and outliving both. */
#pragma once

#include "serve-access.h"
#include "serve-catalog.h"
#include "serve-health.h"
#include "serve-limits.h"
#include "serve-streams.h"

#include <gio/gio.h>

struct ServeContext
{
  const ServeCatalog *catalog = nullptr;
  const ServeLimits *limits = nullptr;
  ServeStreams *streams = nullptr;        /* the streams held, against limits->max_streams */
  const ServeHealth *health = nullptr;    /* whether the service answers */
  ServeAccess *access = nullptr;          /* who may watch what */
  GTlsCertificate *certificate = nullptr; /* TLS on both ports when set */
};
