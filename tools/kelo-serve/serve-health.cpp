/* serve-health.cpp: the service asked once a second on a thread. */
#include "serve-health.h"

#include <kelostream.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr auto ASK_INTERVAL = std::chrono::seconds(1);
constexpr guint CHECK_INTERVAL_MS = 250;

/* What the asking thread shares with the main context. The thread owns a
 * reference: it may outlive kelo-serve's use of it in a question to a hung
 * service. */
struct Asked
{
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  gint64 answered_at = 0; /* monotonic time of the last answer */
  std::string failure;    /* why the last question failed; empty after an answer */
};

} // namespace

struct ServeHealth
{
  ServeHealthChanged changed = nullptr;
  gpointer data = nullptr;
  std::atomic<bool> up{ true };
  guint timer = 0;
  std::shared_ptr<Asked> asked;
};

namespace {

void
ask(std::shared_ptr<Asked> self)
{
  std::unique_lock<std::mutex> g(self->lock);
  while (!self->stopping) {
    g.unlock();
    GError *error = nullptr;
    GList *streams = kelo_stream_get_all(&error);
    g_list_free_full(streams, g_object_unref);
    g.lock();
    if (error) {
      self->failure = error->message;
      g_error_free(error);
    } else {
      self->answered_at = g_get_monotonic_time();
      self->failure.clear();
    }
    self->wake.wait_for(g, ASK_INTERVAL, [self] { return self->stopping; });
  }
}

gboolean
on_check(gpointer data)
{
  auto *self = static_cast<ServeHealth *>(data);
  std::string why;
  {
    Asked &a = *self->asked;
    std::lock_guard<std::mutex> g(a.lock);
    gint64 silent = g_get_monotonic_time() - a.answered_at;
    if (!a.failure.empty())
      why = a.failure;
    else if (silent > SERVE_HEALTH_LOST_AFTER_S * G_USEC_PER_SEC)
      why = "no answer for " + std::to_string(silent / G_USEC_PER_SEC) + " s";
  }
  bool up = why.empty();
  if (up != self->up.exchange(up))
    self->changed(up, up ? nullptr : why.c_str(), self->data);
  return G_SOURCE_CONTINUE;
}

} // namespace

ServeHealth *
serve_health_start(ServeHealthChanged changed, gpointer data)
{
  auto *self = new ServeHealth;
  self->changed = changed;
  self->data = data;
  self->asked = std::make_shared<Asked>();
  self->asked->answered_at = g_get_monotonic_time();
  std::thread(ask, self->asked).detach();
  GSource *timer = g_timeout_source_new(CHECK_INTERVAL_MS);
  g_source_set_callback(timer, on_check, self, nullptr);
  self->timer = g_source_attach(timer, g_main_context_get_thread_default());
  g_source_unref(timer);
  return self;
}

bool
serve_health_up(const ServeHealth *health)
{
  return health->up.load();
}

void
serve_health_stop(ServeHealth *health)
{
  if (GSource *s
      = g_main_context_find_source_by_id(g_main_context_get_thread_default(), health->timer))
    g_source_destroy(s);
  /* A question to a hung service returns only at the library's own
   * time-out: the thread ends then, on its own. */
  {
    std::lock_guard<std::mutex> g(health->asked->lock);
    health->asked->stopping = true;
  }
  health->asked->wake.notify_all();
  delete health;
}
