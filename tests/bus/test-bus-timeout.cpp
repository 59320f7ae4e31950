/* test-bus-timeout.cpp: a service that never answers. Slow: it waits out the
 * library's 30-second limit. */
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelo-bus.h"
#include "kelo-error.h"
#include "kelo-test-service.h"

namespace {

// Measures how long kelo_bus_call waits for a method whose handler only stores the invocation. A
// separate thread makes the call and checks both the error and the time spent, and the stored
// invocations are answered once that thread has ended.
constexpr const char *channel_path = "/com/norda/Kelo1/Channels/1";

const char *const channel_xml = R"(<node>
  <interface name="com.norda.Kelo1.Channel">
    <property name="info" type="a{sv}" access="read"/>
    <method name="Hang"/>
  </interface>
</node>)";

TEST(BusTimeout, AnUnansweredCallFailsAfterThirtySeconds)
{
  kelo_test::Service service;
  std::mutex mutex;
  std::vector<GDBusMethodInvocation *> unanswered;
  service.add_object(channel_path, channel_xml,
                     [&](GDBusMethodInvocation *invocation, const char *, GVariant *) {
                       std::lock_guard lock(mutex);
                       // Storing the invocation without returning a value is what leaves the
                       // caller waiting; it stays pending until it is answered below.
                       unanswered.push_back(invocation);
                     });

  std::thread([] {
    sd_bus *bus = kelo_bus_get(nullptr);
    ASSERT_NE(bus, nullptr);
    KeloBusMessagePtr m
        = kelo_bus_new_method(bus, channel_path, KELO_BUS_CHANNEL_INTERFACE, "Hang", nullptr);
    ASSERT_TRUE(m);
    // The steady clock is not moved by changes to the system time. The lower bound leaves 500 ms
    // of slack under 30 seconds.
    auto start = std::chrono::steady_clock::now();
    GError *error = nullptr;
    EXPECT_FALSE(kelo_bus_call(bus, m.get(), &error));
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, KELO_ERROR);
    EXPECT_EQ(error->code, KELO_ERROR_DBUS);
    EXPECT_STRNE(error->message, "");
    /* sd-bus's own default would have given up after 25 s. */
    EXPECT_GE(waited, std::chrono::milliseconds(29500));
    g_clear_error(&error);
  }).join();

  // Returning a value hands the invocation back to GDBus, which releases it. This must come after
  // the join, since an earlier answer would end the wait being measured.
  service.run([&] {
    std::lock_guard lock(mutex);
    for (GDBusMethodInvocation *invocation : unanswered)
      g_dbus_method_invocation_return_value(invocation, nullptr);
  });
}

} // namespace
