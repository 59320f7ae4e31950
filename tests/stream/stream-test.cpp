/* stream-test.cpp: the shared parts of the stream tests. */
#include "stream-test.h"

#include <chrono>
#include <thread>

#include "kelo-bus.h"
#include "kelo-vesk.h"

namespace stream_test {

namespace {

/* Made before the first test: the service, the calling thread's bus
 * connection and the default main context hold descriptors for the whole
 * program, which no test may count as its own. */
class StreamEnvironment : public ::testing::Environment
{
public:
  // Runs once, before the first fixture takes its descriptor count. manager() builds the service
  // too, and the single iteration does not block.
  void SetUp() override
  {
    manager();
    ASSERT_NE(kelo_bus_get(nullptr), nullptr);
    g_main_context_iteration(g_main_context_default(), FALSE);
  }
};

// Registration happens while this variable is initialized, before main() runs the tests.
// GoogleTest owns the environment and deletes it.
[[maybe_unused]] ::testing::Environment *const environment
    = ::testing::AddGlobalTestEnvironment(new StreamEnvironment);

} // namespace

kelo_test::Service &
service()
{
  static kelo_test::Service *s = new kelo_test::Service;
  return *s;
}

// Built on first use and never deleted, like the service it refers to, so no destructor order
// matters at exit.
kelo_test::StreamManager &
manager()
{
  static kelo_test::StreamManager *m = new kelo_test::StreamManager(service());
  return *m;
}

void
StreamTest::SetUp()
{
  // The reset comes before the count, so the baseline matches the state that TearDown's own reset
  // returns to.
  manager().reset();
  fds_at_start_ = kelo_test::count_open_fds();
}

// Waits at most 200 times 10 ms, that is 2 s. Running out of time reports nothing here;
// leak_check_ is a member and is destroyed after this returns.
void
StreamTest::TearDown()
{
  manager().reset();
  /* The service's bus layer lets go of the descriptors of a reply on its
   * own thread, shortly after sending it. */
  for (int i = 0; i < 200 && kelo_test::count_open_fds() != fds_at_start_; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

KeloStream *
StreamTest::create(KeloMap *settings, kelo_test::StreamManager::Script script)
{
  // The script must be in place first, because the service answers while kelo_stream_new() runs.
  // The caller owns the returned stream.
  manager().script(std::move(script));
  g_autoptr(GError) error = nullptr;
  KeloStream *stream = kelo_stream_new(settings, nullptr, &error);
  EXPECT_NE(stream, nullptr) << (error ? error->message : "");
  return stream;
}

kelo_test::StreamPeer &
StreamTest::peer()
{
  kelo_test::StreamPeer *p = manager().last_peer();
  if (!p)
    throw std::runtime_error("no stream was handed out");
  return *p;
}

kelo_test::StreamManager::Call
StreamTest::only_call()
{
  std::vector<kelo_test::StreamManager::Call> calls = manager().take_calls();
  EXPECT_EQ(calls.size(), 1u);
  // back() on an empty vector is undefined, so a missing call yields an empty Call after the
  // failed expectation.
  if (calls.empty())
    return {};
  return std::move(calls.back());
}

kelo_test::StreamManager::Script
sockets(unsigned n, guint32 id)
{
  kelo_test::StreamManager::Script script;
  script.id = id;
  script.ends.assign(n, kelo_test::StreamManager::End::Socket);
  return script;
}

bool
iterate_until(const std::function<bool()> &done)
{
  // The condition is tested before the clock, so one that already holds returns true without any
  // dispatch. The loop sleeps 1 ms only when nothing was ready.
  const gint64 end = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > end)
      return false;
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void
iterate_briefly()
{
  const gint64 end = g_get_monotonic_time() + 50 * 1000;
  while (g_get_monotonic_time() < end) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

SignalCounter::SignalCounter(KeloStream *stream, const char *signal)
{
  // The handler keeps this pointer, so the counter must stay at its address while the stream can
  // still emit. The unary plus turns the lambda into the plain function pointer that the
  // G_CALLBACK cast needs.
  handler = g_signal_connect(stream, signal, G_CALLBACK(+[](KeloStream *s, gpointer data) {
                               auto *self = static_cast<SignalCounter *>(data);
                               self->count++;
                               self->last = s;
                             }),
                             this);
}

} // namespace stream_test
