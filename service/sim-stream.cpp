/* sim-stream.cpp: the registry of kelo-sim's streams. */
#include "sim-stream.h"

#include "kelo-enums.h"
#include "sim-map.h"
#include "sim-stream-thread.h"

// Keeps the live streams and the total of their buffer memory behind one lock. A new stream is
// configured and allocated outside the lock, then listed, then given its thread. When that
// thread's loop ends it calls forget(), which moves the stream to an ended list because a thread
// cannot join itself; the next create, attach, listing or shutdown joins it. The config is held by
// reference, so it must outlive the registry.
SimStreams::SimStreams(const SimConfig &config) : config_(config) {}

SimStreams::~SimStreams()
{
  shutdown();
}

bool
SimStreams::create(const qo::map &settings, SimCreate how, std::uint32_t *id,
                   std::vector<KeloFd> *fds, GError **error)
{
  reap();
  std::uint32_t new_id;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (closing_)
      return sim_refuse(error, KELO_ERROR_CLOSED, "The service is stopping");
    if (streams_.size() >= config_.max_streams)
      return sim_refuse(error, KELO_ERROR_LIMIT_REACHED,
                        "Stream limit reached (" + std::to_string(config_.max_streams) + ")");
    new_id = next_id_++;
  }
  auto stream = std::make_shared<SimStream>(this, new_id);
  std::uint32_t intent
      = sim_map_u32(settings, "intent").value_or(KELO_INTENT_DEFAULT) | KELO_INTENT_CONTROL;
  if (!stream->configure(config_, settings, how == SimCreate::GLOBAL,
                         intent & (KELO_INTENT_CONSUME | KELO_INTENT_PRODUCE), error))
    return false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Memory is reserved before it is allocated, so two creates cannot both take the same
    // remainder: with a limit of 100 and 60 in use, a first stream of 30 makes 90 and a second is
    // refused at 120.
    if (buffer_memory_ + stream->memory() > config_.max_buffer_memory)
      return sim_refuse(error, KELO_ERROR_NO_RESOURCES, "Out of buffer memory");
    buffer_memory_ += stream->memory();
  }
  std::vector<KeloFd> client;
  if (!stream->allocate(error) || !stream->open_session(intent, true, &client, error)) {
    // The stream is not listed yet, so forget() will not give this memory back.
    std::lock_guard<std::mutex> g(lock_);
    buffer_memory_ -= stream->memory();
    return false;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    // Listing comes before the thread starts: forget() looks the stream up here, and one that
    // ended unlisted would keep its memory counted.
    streams_.push_back(stream);
  }
  stream->start_thread();
  *id = how == SimCreate::GLOBAL ? 0 : new_id;
  *fds = std::move(client);
  g_debug("stream %u created, intent 0x%x", new_id, intent);
  return true;
}

bool
SimStreams::attach(const qo::map &options, std::uint32_t *id, std::vector<KeloFd> *fds,
                   GError **error)
{
  reap();
  auto want = sim_map_u32(options, "attach.id");
  if (!want)
    return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT, "No 'attach.id'");
  std::uint32_t intent
      = sim_map_u32(options, "intent").value_or(KELO_INTENT_CONTROL) | KELO_INTENT_CONTROL;
  if (intent & (KELO_INTENT_CONSUME | KELO_INTENT_PRODUCE))
    return sim_refuse(error, KELO_ERROR_INVALID_ARGUMENT,
                      "An attached client neither consumes nor produces");
  std::shared_ptr<SimStream> s;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (auto &x : streams_)
      if (x->id() == *want && !x->ending())
        s = x;
  }
  if (!s)
    return sim_refuse(error, KELO_ERROR_CLOSED, "Stream " + std::to_string(*want) + " is gone");
  std::vector<KeloFd> client;
  // The stream may have begun to end since the lookup; open_session() checks again under its own
  // lock, and the shared pointer keeps the object alive meanwhile.
  if (!s->open_session(intent, false, &client, error))
    return false;
  *id = *want;
  *fds = std::move(client);
  return true;
}

std::vector<std::uint32_t>
SimStreams::ids()
{
  reap();
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::uint32_t> r;
  for (auto &s : streams_)
    if (!s->ending())
      r.push_back(s->id());
  return r;
}

void
SimStreams::forget(SimStream *stream)
{
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = streams_.begin(); it != streams_.end(); ++it)
    if (it->get() == stream) {
      buffer_memory_ -= stream->memory();
      ended_.push_back(std::move(*it));
      streams_.erase(it);
      break;
    }
}

void
SimStreams::reap()
{
  std::vector<std::shared_ptr<SimStream>> done;
  {
    std::lock_guard<std::mutex> g(lock_);
    done.swap(ended_);
  }
  /* Their threads have left the registry; joining waits only for the last
   * few lines of each. */
  for (auto &s : done)
    s->join();
}

void
SimStreams::shutdown()
{
  std::vector<std::shared_ptr<SimStream>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    closing_ = true;
    all = streams_;
  }
  // Joining must happen without lock_, since each ending thread takes it in forget(). All are
  // asked to stop first, so they wind down side by side.
  for (auto &s : all)
    s->stop_thread();
  /* A thread ending meanwhile moves its stream to the ended list; joining
   * every one here waits for them all the same. */
  for (auto &s : all)
    s->join();
  all.clear();
  reap();
}
