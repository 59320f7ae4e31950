/* serve-throttle.cpp: the wait after repeated failed sign-ins. */
#include "serve-throttle.h"

#include <algorithm>

gint64
ServeThrottle::wait_after(unsigned failures)
{
  if (failures < FREE_FAILURES)
    return 0;
  unsigned doublings = std::min(failures - FREE_FAILURES, 6u);
  return std::min<gint64>(G_USEC_PER_SEC << doublings, MAX_WAIT);
}

bool
ServeThrottle::may_try(const std::string &address, gint64 now)
{
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(address);
  return it == entries_.end() || now >= it->second.last + wait_after(it->second.failures);
}

void
ServeThrottle::forget_old(gint64 now)
{
  std::erase_if(entries_, [&](const auto &e) { return now - e.second.last > FORGET_AFTER; });
  if (entries_.size() < MAX_ADDRESSES)
    return;
  auto oldest
      = std::min_element(entries_.begin(), entries_.end(), [](const auto &a, const auto &b) {
          return a.second.last < b.second.last;
        });
  entries_.erase(oldest);
}

gint64
ServeThrottle::failed(const std::string &address, gint64 now)
{
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    forget_old(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  it->second.failures++;
  it->second.last = now;
  return wait_after(it->second.failures);
}

void
ServeThrottle::succeeded(const std::string &address)
{
  std::lock_guard<std::mutex> hold(lock_);
  entries_.erase(address);
}
