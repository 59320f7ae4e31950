/* serve-streams.cpp: the distinct streams held, by key. */
#include "serve-streams.h"

// Keeps a hold count per key under one mutex: acquire adds a hold, release drops one and erases
// the key at zero, so the map's size is the number checked against the limit.
bool
ServeStreams::acquire(const std::string &key)
{
  std::lock_guard<std::mutex> g(lock_);
  auto it = held_.find(key);
  if (it != held_.end()) {
    it->second++;
    return true;
  }
  if (held_.size() >= max_)
    return false;
  held_[key] = 1;
  return true;
}

void
ServeStreams::release(const std::string &key)
{
  std::lock_guard<std::mutex> g(lock_);
  auto it = held_.find(key);
  if (it != held_.end() && !--it->second)
    held_.erase(it);
}

unsigned
ServeStreams::count() const
{
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<unsigned>(held_.size());
}
