/* test-bus-get.cpp: one system-bus connection per thread, opened once. */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "kelo-bus.h"
#include "kelo-error.h"
#include "kelo-test-bus.h"

namespace {

// Checks that kelo_bus_get settles on one result per thread, whether that is a failure or an open
// connection. The first test runs expect_no_bus on one thread before and after a bus comes up,
// with two promises keeping the order, then opens the bus from a fresh thread. The second test
// keeps two threads' connections open together and compares the unique names the bus gave them.
void
expect_no_bus()
{
  GError *error = nullptr;
  EXPECT_EQ(kelo_bus_get(&error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, KELO_ERROR);
  EXPECT_EQ(error->code, KELO_ERROR_DBUS);
  EXPECT_STREQ(error->message, "Failed to open the system-bus");
  g_error_free(error);
}

TEST(KeloBusGet, AFailedOpenStaysFailedForItsThreadOnly)
{
  kelo_test::point_at_missing_bus();

  std::promise<void> bus_up;
  std::shared_future<void> bus_is_up = bus_up.get_future().share();
  std::promise<void> first_failed;
  std::thread early([&] {
    expect_no_bus();
    expect_no_bus();
    first_failed.set_value();
    /* The bus exists now, but this thread has had its one attempt. */
    bus_is_up.wait();
    expect_no_bus();
    EXPECT_EQ(kelo_bus_get(nullptr), nullptr);
  });
  // The bus may only come up after the early thread has failed, or its first attempt could succeed
  // and the test would prove nothing.
  first_failed.get_future().wait();

  kelo_test::PrivateBus::shared();
  bus_up.set_value();
  early.join();

  std::thread late([] {
    GError *error = nullptr;
    sd_bus *bus = kelo_bus_get(&error);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_GT(sd_bus_is_open(bus), 0);
    EXPECT_EQ(kelo_bus_get(nullptr), bus);
  });
  late.join();
}

TEST(KeloBusGet, EachThreadHasItsOwnConnection)
{
  kelo_test::PrivateBus::shared();
  std::string names[2];
  std::promise<void> both_open[2];
  std::shared_future<void> opened[2]
      = { both_open[0].get_future().share(), both_open[1].get_future().share() };
  auto worker = [&](int i) {
    sd_bus *bus = kelo_bus_get(nullptr);
    const char *unique = nullptr;
    if (bus) {
      /* A call on the connection completes its Hello. */
      sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, "");
      sd_bus_get_unique_name(bus, &unique);
    }
    names[i] = unique ? unique : "";
    // Signalled even when the open failed, because the other worker waits for it; the empty name
    // then fails the checks after the joins.
    both_open[i].set_value();
    /* Both connections are alive at the same time. */
    opened[1 - i].wait();
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_FALSE(names[0].empty());
  EXPECT_FALSE(names[1].empty());
  EXPECT_NE(names[0], names[1]);
}

} // namespace
