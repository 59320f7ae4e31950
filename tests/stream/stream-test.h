/* stream-test.h: what the stream tests share: the stand-in service with
 * its stream manager, a fixture that checks for leaked descriptors, and
 * helpers for logs, the main loop and stream fields. */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <glib-object.h>
#include <gtest/gtest.h>

#include "kelo-map.h"
#include "kelo-stream-private.h"
#include "kelo-test-fd.h"
#include "kelo-test-log.h"
#include "kelo-test-service.h"
#include "kelo-test-streams.h"

namespace stream_test {

kelo_test::Service &service();
kelo_test::StreamManager &manager();

/* Every test starts with the default script and ends with no descriptor
 * more than it began with. */
class StreamTest : public ::testing::Test
{
protected:
  void SetUp() override;
  void TearDown() override;

  /* A stream from kelo_stream_new() against the given script. */
  KeloStream *create(KeloMap *settings, kelo_test::StreamManager::Script script = {});
  /* The far ends of the last stream handed out. */
  kelo_test::StreamPeer &peer();
  /* The settings of the only create or attach call since the last take. */
  kelo_test::StreamManager::Call only_call();

private:
  kelo_test::FdLeakCheck leak_check_;
  std::size_t fds_at_start_ = 0;
};

/* A script whose reply holds @n socket pairs. */
kelo_test::StreamManager::Script sockets(unsigned n, guint32 id = 1);

using kelo_test::LogCapture;

/* Iterates the default main context until @done or two seconds passed. */
bool iterate_until(const std::function<bool()> &done);
/* Iterates the default main context for a moment without waiting for
 * anything in particular, so a dispatch that should not happen would. */
void iterate_briefly();

/* Counts emissions of one signal. */
struct SignalCounter
{
  int count = 0;
  KeloStream *last = nullptr;
  gulong handler = 0;
  SignalCounter(KeloStream *stream, const char *signal);
};

} // namespace stream_test
