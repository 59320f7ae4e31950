/* serve-facts.cpp: the changing facts of every channel, read again on
 * demand. */
#include "serve-facts.h"
#include "serve-worker.h"

#include <kelostream.h>

#include <map>
#include <vector>

namespace {

/* The service's own channel objects, used on the worker's one thread
 * only, as a channel object must be. */
struct Channels
{
  // Holds one reference per channel object, released by the destructor.
  std::map<std::uint32_t, KeloChannel *> by_id;
  ~Channels()
  {
    for (auto &[id, c] : by_id)
      g_object_unref(c);
  }

  // Fills the map on the first successful call and returns at once after that, so a channel that
  // appears later is not picked up. A failed listing leaves the map empty, and the next read tries
  // again.
  bool load(GError **error)
  {
    if (!by_id.empty())
      return true;
    GError *e = nullptr;
    GList *list = serve_catalog_list(&e);
    if (e) {
      g_propagate_error(error, e);
      return false;
    }
    for (GList *l = list; l; l = l->next)
      by_id[kelo_channel_get_id(KELO_CHANNEL(l->data))] = KELO_CHANNEL(l->data);
    // Frees the list cells only: the references to the objects now belong to by_id.
    g_list_free(list);
    return true;
  }
};

} // namespace

struct ServeFacts
{
  const ServeCatalog *catalog = nullptr;
  Channels channels; /* the worker's; outlives it */
  /* One thread: the channel objects are used by one thread at a time. */
  ServeWorker worker{ 1 };
  std::shared_ptr<const ServeCatalog> now;
  // Monotonic time of the last successful read; it means something only once now is set.
  gint64 read_at = 0;
  bool reading = false;
  std::vector<ServeFactsReady> waiting;
};

namespace {

void
read_now(ServeFacts *self)
{
  self->reading = true;
  auto result = std::make_shared<ServeCatalog>(*self->catalog);
  auto why = std::make_shared<std::string>();
  self->worker.run(
      [self, result, why] {
        GError *error = nullptr;
        bool ok = self->channels.load(&error);
        for (ServeChannel &c : result->channels) {
          if (!ok)
            break;
          // A channel whose id is not in the map keeps its start-up facts and is no error. A
          // refresh that fails ends the loop, and the whole copy is dropped, so no half-refreshed
          // catalog is shown.
          auto it = self->channels.by_id.find(c.id);
          if (it != self->channels.by_id.end())
            ok = serve_channel_refresh(it->second, &c, &error);
        }
        if (!ok) {
          *why = error ? error->message : "the service did not say why";
          g_clear_error(&error);
        }
      },
      [self, result, why] {
        // Cleared before the callbacks run, so that one of them may ask again and start a new
        // read.
        self->reading = false;
        std::shared_ptr<const ServeCatalog> now;
        if (why->empty()) {
          self->now = result;
          self->read_at = g_get_monotonic_time();
          now = result;
        }
        // The list is swapped out first: a callback that calls serve_facts_get may push to
        // waiting, which would break a loop running over it.
        std::vector<ServeFactsReady> ready;
        ready.swap(self->waiting);
        for (ServeFactsReady &r : ready)
          r(now, *why);
      });
}

} // namespace

ServeFacts *
serve_facts_new(const ServeCatalog &catalog)
{
  auto *self = new ServeFacts;
  self->catalog = &catalog;
  return self;
}

void
serve_facts_free(ServeFacts *facts)
{
  delete facts;
}

void
serve_facts_get(ServeFacts *facts, ServeFactsReady ready)
{
  // Facts read at 1,000,000 us are handed out up to 1,250,000 us; one microsecond later they are
  // read again.
  if (facts->now && g_get_monotonic_time() - facts->read_at <= SERVE_FACTS_MAX_AGE_US) {
    ready(facts->now, "");
    return;
  }
  facts->waiting.push_back(std::move(ready));
  if (!facts->reading)
    read_now(facts);
}
