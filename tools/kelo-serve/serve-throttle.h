/* serve-throttle.h: failed sign-ins counted per client address.
 *
 * The first few failures from an address cost nothing; after them the
 * address waits two seconds before its next attempt is even checked,
 * twice as long after each further failure, up to a minute. Attempts during the wait
 * are refused unchecked and are not counted again, so a client that
 * retries with the right password gets in once the wait is over. An IPv6
 * address counts with the rest of its /64, which one client usually holds
 * whole. An address without a failure for ten minutes is forgotten, and
 * the table holds a bounded number of addresses, so that a flood of
 * addresses cannot grow it. Safe to use from several threads. */
#pragma once

#include <glib.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

class ServeThrottle
{
public:
  static constexpr unsigned FREE_FAILURES = 5;
  static constexpr gint64 FIRST_WAIT = 2 * G_USEC_PER_SEC;
  static constexpr gint64 MAX_WAIT = 60 * G_USEC_PER_SEC;
  static constexpr gint64 FORGET_AFTER = 600 * G_USEC_PER_SEC;
  static constexpr std::size_t MAX_ADDRESSES = 4096;

  /* Whether an attempt from @address at @now (monotonic microseconds) is
   * to be checked at all. */
  bool may_try(const std::string &address, gint64 now);
  /* Counts a failed attempt; returns how long the address now waits. */
  gint64 failed(const std::string &address, gint64 now);
  void succeeded(const std::string &address);

private:
  struct Entry
  {
    unsigned failures = 0;
    gint64 last = 0;
  };
  static gint64 wait_after(unsigned failures);
  /* The address, or the /64 of an IPv6 one, that failures count for. */
  static std::string key_of(const std::string &address);
  void forget_old(gint64 now);

  std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
};
