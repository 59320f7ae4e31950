/* test-bus-async.cpp: requests sent without waiting for a reply, such as
 * frame-rate changes, while the service does not keep up. */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <poll.h>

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

/* Enough for the bus and the socket to fill up many times over. */
constexpr unsigned max_sends = 2000000;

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

  /* Waits until the service has seen @n calls; false after 120 s. */
  bool wait_for_calls(unsigned n)
  {
    for (int i = 0; i < 12000 && service_->calls() < n; i++)
      std::this_thread::sleep_for(10ms);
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

/* Sends until more than @limit messages wait in the write queue and the bus
 * has stopped reading from the connection; returns how many were sent, 0
 * when that never happened. */
unsigned
fill_queue(sd_bus *bus, uint64_t limit)
{
  /* Until the connection is authenticated everything waits in the queue; a
   * first round trip makes it grow only when the bus does not keep up. */
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, "")
      < 0)
    return 0;
  unsigned sent = 0;
  for (;;) {
    while (queued_writes(bus) <= limit) {
      if (sent == max_sends || !send_framerate(bus, 25.0, nullptr))
        return 0;
      sent++;
    }
    /* A bus that is merely slower than us drains the socket again. A socket
     * that stays unwritable is not necessarily full, so write what fits
     * after the wait: what is still queued then met a full socket. */
    struct pollfd pfd = { sd_bus_get_fd(bus), POLLOUT, 0 };
    bool stalled = poll(&pfd, 1, 500) == 0;
    if (sd_bus_process(bus, nullptr) < 0)
      return 0;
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
    unsigned sent = fill_queue(bus, 16);
    ASSERT_GT(sent, 0u) << "the write queue never grew";
    ASSERT_GT(queued_writes(bus), 16u);

    std::atomic<bool> resumed{ false };
    std::thread resumer([&] {
      std::this_thread::sleep_for(300ms);
      resumed = true;
      service_->resume_reading();
    });
    GError *error = nullptr;
    EXPECT_TRUE(send_framerate(bus, 30.0, &error));
    EXPECT_EQ(error, nullptr);
    /* The request could only return after the queue was written. */
    EXPECT_TRUE(resumed.load());
    EXPECT_LE(queued_writes(bus), 1u);
    resumer.join();

    /* A round trip after them proves that every request arrived; on a
     * loaded machine the service may take a while to work through them. */
    sd_bus_set_method_call_timeout(bus, 120 * G_USEC_PER_SEC);
    ASSERT_GE(sd_bus_call_method(bus, KELO_BUS_NAME, channel_path, KELO_BUS_CHANNEL_INTERFACE,
                                 "Sync", nullptr, nullptr, ""),
              0);
    EXPECT_EQ(service_->calls(), sent + 2);
  }).join();
}

TEST_F(BusAsync, QueuedRequestsAreWrittenWhenTheThreadEnds)
{
  service_->pause_reading();
  std::promise<unsigned> sent_promise;
  std::future<unsigned> sent_future = sent_promise.get_future();
  std::thread client([&] {
    sd_bus *bus = kelo_bus_get(nullptr);
    /* Stop while the queue is well below the flush threshold. */
    sent_promise.set_value(bus ? fill_queue(bus, 4) : 0);
  });
  unsigned sent = sent_future.get();
  ASSERT_GT(sent, 0u) << "the write queue never grew";
  /* The thread is exiting and writing its queue; let the service read. */
  service_->resume_reading();
  client.join();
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
