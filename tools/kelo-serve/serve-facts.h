/* serve-facts.h: ServeFacts, the channels as they are now.
 *
 * The catalog is read once at start-up; a channel's crop, frame rate and
 * description can change while kelo-serve runs (a user sets them through
 * the service). What the page and the JSON show is the catalog with those
 * facts read again, on a thread of their own, and kept for a short while
 * so that a page that polls does not become one call to the service per
 * request. Main context only. */
#pragma once

#include "serve-catalog.h"

#include <glib.h>

#include <functional>
#include <memory>
#include <string>

/* How long facts read once are shown without reading them again. */
inline constexpr gint64 SERVE_FACTS_MAX_AGE_US = 250 * 1000;

struct ServeFacts;

/* The catalog as it is now, or NULL with why it could not be read. */
using ServeFactsReady
    = std::function<void(std::shared_ptr<const ServeCatalog> now, const std::string &why)>;

/* @catalog must outlive the facts. */
ServeFacts *serve_facts_new(const ServeCatalog &catalog);
void serve_facts_free(ServeFacts *facts);

/* Calls @ready with facts at most SERVE_FACTS_MAX_AGE_US old: at once when
 * there are such, else once they have been read. */
void serve_facts_get(ServeFacts *facts, ServeFactsReady ready);
