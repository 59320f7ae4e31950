/* serve-throttle.cpp: the wait after repeated failed sign-ins. */
#include "serve-throttle.h"

#include <gio/gio.h>

#include <algorithm>

// Keeps a failure count and the time of the last failure per client. may_try, failed and succeeded
// all reduce the address through key_of, so they meet the same entry, and hold the lock that
// forget_old relies on.
gint64
ServeThrottle::wait_after(unsigned failures)
{
  if (failures < FREE_FAILURES)
    return 0;
  // The 5th failure gives 2 s, the 6th 4 s, the 9th 32 s; the 10th would give 64 s and is cut to
  // 60. Capping the doublings keeps the shift in range.
  unsigned doublings = std::min(failures - FREE_FAILURES, 5u);
  return std::min<gint64>(FIRST_WAIT << doublings, MAX_WAIT);
}

std::string
ServeThrottle::key_of(const std::string &address)
{
  g_autoptr(GInetAddress) inet = g_inet_address_new_from_string(address.c_str());
  if (!inet || g_inet_address_get_family(inet) != G_SOCKET_FAMILY_IPV6)
    return address;
  const guint8 *bytes = g_inet_address_to_bytes(inet);
  // An IPv4 address in IPv6 form counts as plain dotted IPv4; under the /64 rule all such clients
  // would share one entry.
  static constexpr guint8 v4_mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
  if (std::equal(bytes, bytes + 12, v4_mapped))
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "."
           + std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
  g_autofree char *prefix
      = g_strdup_printf("%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", bytes[0], bytes[1], bytes[2],
                        bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  return prefix;
}

bool
ServeThrottle::may_try(const std::string &address, gint64 now)
{
  std::lock_guard<std::mutex> hold(lock_);
  auto it = entries_.find(key_of(address));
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
  std::string key = key_of(address);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Room is made before the insertion, so the new entry cannot be the one evicted and the table
    // stays within MAX_ADDRESSES.
    forget_old(now);
    it = entries_.emplace(key, Entry{}).first;
  }
  it->second.failures++;
  it->second.last = now;
  return wait_after(it->second.failures);
}

void
ServeThrottle::succeeded(const std::string &address)
{
  std::lock_guard<std::mutex> hold(lock_);
  entries_.erase(key_of(address));
}
