/* test-bus-async.cpp: requests sent without waiting for a reply, such as
 * frame-rate changes, while the service does not keep up. */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "kelo-bus.h"
#include "kelo-error.h"
#include "kelo-test-bus.h"
#include "kelo-test-service.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *channel_path = "/com/norda/Kelo1/Channels/1";
constexpr const char *fail_format = "Failed updating framerate: %s";

const char *const channel_xml = R"(<node>
  <interface name="com.norda.Kelo1.Channel">
    <method name="SetFramerate"><arg type="d" direction="in"/></method>
    <method name="Sync"/>
  </interface>
</node>)";

/* Every wait below ends well inside the program's time-out of 120 s, so a
 * stall fails with a message instead of being killed. */
constexpr auto wait_limit = 30s;
constexpr auto fill_limit = 20s;
constexpr auto nudge_timeout = 200ms;

/* Ends the program with a message when a wait that has no time-out of its
 * own (sd_bus_flush) outlasts @limit. */
class Watchdog
{
public:
  Watchdog(const char *what, std::chrono::seconds limit)
      : thread_([this, what, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "stalled for %lld s: %s\n", (long long)limit.count(), what);
            std::_Exit(1);
          }
        })
  {
  }
  ~Watchdog()
  {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class BusAsync : public testing::Test
{
protected:
  void SetUp() override
  {
    service_ = std::make_unique<kelo_test::Service>();
    service_->add_object(channel_path, channel_xml,
                         [](GDBusMethodInvocation *invocation, const char *, GVariant *) {
                           g_dbus_method_invocation_return_value(invocation, nullptr);
                         });
  }

  /* Waits until the service has seen @n calls; false after wait_limit. */
  bool wait_for_calls(unsigned n)
  {
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (service_->calls() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return service_->calls() == n;
  }

  /* Pings the bus until the service has seen @n calls; false after
   * wait_limit. A ping held behind the requests may time out; the next one
   * follows it. */
  bool nudge_until_seen(sd_bus *bus, unsigned n)
  {
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (service_->calls() < n && std::chrono::steady_clock::now() < deadline) {
      sd_bus_set_method_call_timeout(bus, std::chrono::microseconds(nudge_timeout).count());
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, "");
      std::this_thread::sleep_for(5ms);
    }
    return service_->calls() == n;
  }

  std::unique_ptr<kelo_test::Service> service_;
};

gboolean
send_framerate(sd_bus *bus, double fps, GError **error)
{
  KeloBusMessagePtr m
      = kelo_bus_new_method(bus, channel_path, KELO_BUS_CHANNEL_INTERFACE, "SetFramerate", error);
  if (!m)
    return FALSE;
  if (sd_bus_message_append(m.get(), "d", fps) < 0)
    return FALSE;
  return kelo_bus_call_async(bus, m.get(), fail_format, error);
}

uint64_t
queued_writes(sd_bus *bus)
{
  uint64_t n = 0;
  sd_bus_get_n_queued_write(bus, &n);
  return n;
}

/* Whether the socket stays unwritable for @ms. */
bool
unwritable_for(sd_bus *bus, int ms)
{
  struct pollfd pfd = { sd_bus_get_fd(bus), POLLOUT, 0 };
  return poll(&pfd, 1, ms) == 0;
}

/* Sends until more than @limit messages wait in the write queue and the bus
 * has stopped reading from the connection; returns how many were sent, 0
 * with @why set when that does not happen within fill_limit. */
unsigned
fill_queue(sd_bus *bus, uint64_t limit, std::string *why)
{
  /* Until the connection is authenticated everything waits in the queue; a
   * first round trip makes it grow only when the bus does not keep up. */
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, "");
  if (r < 0) {
    *why = std::string("Ping: ") + std::strerror(-r);
    return 0;
  }
  /* Before the queue grows, the socket's buffer and the bus's allowance for
   * this sender (max_incoming_bytes) must fill, and the service must later
   * read all of that again before the round trip that ends a test returns.
   * The smallest send buffer keeps that backlog to a few hundred messages,
   * so the test does not depend on how fast a loaded machine moves tens of
   * thousands of them. */
  int sndbuf = 1;
  if (setsockopt(sd_bus_get_fd(bus), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) < 0) {
    *why = std::string("SO_SNDBUF: ") + std::strerror(errno);
    return 0;
  }
  auto deadline = std::chrono::steady_clock::now() + fill_limit;
  unsigned sent = 0;
  for (;;) {
    while (queued_writes(bus) <= limit) {
      if (std::chrono::steady_clock::now() > deadline) {
        /* A bus that drops what it cannot queue keeps reading. */
        *why = "the bus still read after " + std::to_string(sent) + " messages";
        return 0;
      }
      if (!send_framerate(bus, 25.0, nullptr)) {
        *why = "sending failed";
        return 0;
      }
      sent++;
    }
    /* A bus that is merely slower than us drains the socket again, and on a
     * loaded machine it may not run at all for one wait: the bus has
     * stopped reading only when the socket stays unwritable for two. What
     * is still queued after writing what fits met a full socket. */
    bool stalled = unwritable_for(bus, 500) && unwritable_for(bus, 500);
    if (sd_bus_process(bus, nullptr) < 0) {
      *why = "processing failed";
      return 0;
    }
    if (stalled && queued_writes(bus) > limit)
      return sent;
  }
}

TEST_F(BusAsync, DoesNotWaitForTheService)
{
  std::thread([this] {
    sd_bus *bus = kelo_bus_get(nullptr);
    ASSERT_NE(bus, nullptr);
    for (int i = 0; i < 5; i++)
      EXPECT_TRUE(send_framerate(bus, 10.0 + i, nullptr));
    sd_bus_flush(bus);
    EXPECT_TRUE(wait_for_calls(5));
  }).join();
}

TEST_F(BusAsync, FlushesFirstWhenMoreThanSixteenWait)
{
  service_->pause_reading();
  std::thread([this] {
    sd_bus *bus = kelo_bus_get(nullptr);
    ASSERT_NE(bus, nullptr);
    std::string why;
    unsigned sent = fill_queue(bus, 16, &why);
    ASSERT_GT(sent, 0u) << "the write queue never grew: " << why;
    ASSERT_GT(queued_writes(bus), 16u);

    std::atomic<bool> resumed{ false };
    std::thread resumer([&] {
      std::this_thread::sleep_for(300ms);
      resumed = true;
      service_->resume_reading();
    });
    GError *error = nullptr;
    {
      Watchdog watchdog("the flush before the request", wait_limit);
      EXPECT_TRUE(send_framerate(bus, 30.0, &error));
    }
    EXPECT_EQ(error, nullptr);
    /* The request could only return after the queue was written. */
    EXPECT_TRUE(resumed.load());
    EXPECT_LE(queued_writes(bus), 1u);
    resumer.join();

    /* The bus reads a sender in chunks and stops taking messages from a
     * chunk when the sender's allowance runs out; the rest wait inside the
     * bus, and when the allowance frees again it only waits for more bytes
     * on the socket. With everything written, the last requests would stay
     * there for good: whatever the sender writes next moves them on, so
     * ping the bus itself (the service counts no such call) until the
     * service has seen them all. */
    ASSERT_TRUE(nudge_until_seen(bus, sent + 1))
        << service_->calls() << " of " << sent + 1 << " calls seen";

    /* A round trip after them proves that every request arrived: the bus
     * delivers in order and, held back at the sender, dropped none. */
    sd_bus_set_method_call_timeout(bus, std::chrono::microseconds(wait_limit).count());
    int r = sd_bus_call_method(bus, KELO_BUS_NAME, channel_path, KELO_BUS_CHANNEL_INTERFACE, "Sync",
                               nullptr, nullptr, "");
    ASSERT_GE(r, 0) << "Sync: " << std::strerror(-r) << " with " << service_->calls() << " of "
                    << sent + 2 << " calls seen";
    EXPECT_EQ(service_->calls(), sent + 2);
  }).join();
}

TEST_F(BusAsync, QueuedRequestsAreWrittenWhenTheThreadEnds)
{
  service_->pause_reading();
  std::promise<unsigned> sent_promise;
  std::future<unsigned> sent_future = sent_promise.get_future();
  std::string why = "no bus";
  std::thread client([&] {
    sd_bus *bus = kelo_bus_get(nullptr);
    /* Stop while the queue is well below the flush threshold. */
    sent_promise.set_value(bus ? fill_queue(bus, 4, &why) : 0);
  });
  unsigned sent = sent_future.get();
  /* The thread is exiting and writing its queue; let the service read. */
  service_->resume_reading();
  client.join();
  ASSERT_GT(sent, 0u) << "the write queue never grew: " << why;
  EXPECT_TRUE(wait_for_calls(sent)) << service_->calls() << " of " << sent;
}

TEST(BusAsyncNoBus, FailsWithTheOpenError)
{
  /* A connection that cannot queue: closed after its thread opened it. */
  std::thread([] {
    sd_bus *bus = nullptr;
    kelo_test::PrivateBus::shared();
    bus = kelo_bus_get(nullptr);
    ASSERT_NE(bus, nullptr);
    KeloBusMessagePtr m = kelo_bus_new_method(bus, channel_path, KELO_BUS_CHANNEL_INTERFACE,
                                              "SetFramerate", nullptr);
    ASSERT_TRUE(m);
    ASSERT_GE(sd_bus_message_append(m.get(), "d", 1.0), 0);
    sd_bus_close(bus);
    GError *error = nullptr;
    EXPECT_FALSE(kelo_bus_call_async(bus, m.get(), fail_format, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KELO_ERROR_DBUS);
    EXPECT_EQ(std::string(error->message).rfind("Failed updating framerate: ", 0), 0u)
        << error->message;
    g_clear_error(&error);
  }).join();
}

} // namespace
