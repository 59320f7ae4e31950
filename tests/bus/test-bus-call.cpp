/* test-bus-call.cpp: what a waiting call leaves on the thread's connection. */
#include <unistd.h>

#include <thread>

#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include "kelo-bus.h"
#include "kelo-test-fd.h"
#include "kelo-test-service.h"

namespace {

constexpr const char *channel_path = "/com/norda/Kelo1/Channels/1";

const char *const channel_xml = R"(<node>
  <interface name="com.norda.Kelo1.Channel">
    <method name="Give"><arg direction="out" type="ah"/></method>
    <method name="Ping"/>
  </interface>
</node>)";

/* "Give" answers with a descriptor, as a stream's creation does. */
void
answer(GDBusMethodInvocation *invocation, const char *method, GVariant *)
{
  if (g_str_equal(method, "Ping")) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  g_autoptr(GUnixFDList) list = g_unix_fd_list_new_from_array(fds, 1);
  close(fds[1]);
  GVariantBuilder handles;
  g_variant_builder_init(&handles, G_VARIANT_TYPE("ah"));
  g_variant_builder_add(&handles, "h", 0);
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation,
                                                          g_variant_new("(ah)", &handles), list);
}

KeloBusMessagePtr
method(sd_bus *bus, const char *member)
{
  return kelo_bus_new_method(bus, channel_path, KELO_BUS_CHANNEL_INTERFACE, member, nullptr);
}

/* A reply that arrives for a call that stopped waiting (sent here without
 * waiting, as a timed-out call leaves it) is read by the next call; it and
 * its descriptor must not stay queued on the connection. */
TEST(BusCall, RepliesThatNoCallAwaitsAreFreedWithTheirDescriptors)
{
  kelo_test::Service service;
  service.add_object(channel_path, channel_xml, answer);

  std::thread([] {
    sd_bus *bus = kelo_bus_get(nullptr);
    ASSERT_NE(bus, nullptr);
    KeloBusMessagePtr warm = method(bus, "Ping");
    ASSERT_TRUE(kelo_bus_call(bus, warm.get(), nullptr));

    kelo_test::FdLeakCheck check;
    for (int i = 0; i < 3; i++) {
      KeloBusMessagePtr give = method(bus, "Give");
      /* Asking for the cookie keeps the reply expected. */
      uint64_t cookie = 0;
      ASSERT_GE(sd_bus_send(bus, give.get(), &cookie), 0);
      KeloBusMessagePtr ping = method(bus, "Ping");
      GError *error = nullptr;
      EXPECT_TRUE(kelo_bus_call(bus, ping.get(), &error)) << error->message;
      g_clear_error(&error);
    }
  }).join();
}

} // namespace
