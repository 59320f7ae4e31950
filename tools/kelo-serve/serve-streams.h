/* serve-streams.h: ServeStreams, the distinct streams of the video service
 * that kelo-serve runs, RTSP media and live views together, held to one
 * limit.
 *
 * A stream is known by its request's key: viewers of one key share one
 * stream, so the limit counts keys, not viewers. A key may be held more
 * than once (a media that is ending while its successor starts); it counts
 * once. Safe from any thread. */
#pragma once

#include <map>
#include <mutex>
#include <string>

class ServeStreams
{
public:
  explicit ServeStreams(unsigned max) : max_(max) {}
  ServeStreams(const ServeStreams &) = delete;
  ServeStreams &operator=(const ServeStreams &) = delete;

  /* Holds @key; false when it is a new key and the limit is reached. */
  bool acquire(const std::string &key);
  void release(const std::string &key);
  /* The distinct keys held. */
  unsigned count() const;

private:
  mutable std::mutex lock_;
  std::map<std::string, unsigned> held_;
  unsigned max_;
};
