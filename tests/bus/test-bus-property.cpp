/* test-bus-property.cpp: settings maps read and written as properties of the
 * service's objects, and how the service's errors reach the caller. */
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kelo-bus.h"
#include "kelo-error.h"
#include "kelo-map-private.h"
#include "kelo-test-fd.h"
#include "kelo-test-bus.h"
#include "kelo-test-service.h"

namespace {

// Drives kelo_bus_get_property and kelo_bus_set_property against an object whose handlers either
// serve dictionaries or fail in chosen ways. The fixture publishes that object, and its setter
// records the last written value as text, which tests read back through last_set(). Failures are
// provoked at each stage: no bus, no service, a request that cannot be built, an error from the
// service, and a reply of the wrong type. Tests that need a connection of their own do their calls
// on a new thread, since connections belong to threads.
constexpr const char *channel_path = "/com/norda/Kelo1/Channels/1";

const char *const channel_xml = R"(<node>
  <interface name="com.norda.Kelo1.Channel">
    <property name="settings" type="a{sv}" access="readwrite"/>
    <property name="info" type="a{sv}" access="read"/>
    <property name="count" type="u" access="read"/>
    <property name="closed" type="a{sv}" access="read"/>
    <property name="denied" type="a{sv}" access="readwrite"/>
  </interface>
</node>)";

// GDBus has no D-Bus name for this domain, so it sends such an error under a generated name that
// holds the quark's string and the code. The tests rely on the library turning that name back into
// a KELO_ERROR code: 6 arrives as KELO_ERROR_CLOSED and 16 as KELO_ERROR_UNAVAILABLE.
GQuark
service_domain()
{
  /* The service's own domain, which it never registers with GDBus. */
  return g_quark_from_static_string("kelo-error-quark");
}

class BusProperty : public testing::Test
{
protected:
  void SetUp() override
  {
    service_ = std::make_unique<kelo_test::Service>();
    service_->add_object(
        channel_path, channel_xml, {},
        [this](const char *property, GError **error) -> GVariant * {
          if (g_str_equal(property, "count"))
            return g_variant_new_uint32(3);
          if (g_str_equal(property, "closed")) {
            g_set_error_literal(error, service_domain(), 6, "Channel 1 is gone (100%)");
            return nullptr;
          }
          if (g_str_equal(property, "denied")) {
            // This domain does have standard D-Bus names, so no library code travels with it. The
            // percent signs show whether the text is ever used as a printf format on its way to
            // the caller.
            g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                "Denied: %s %d 100%");
            return nullptr;
          }
          GVariantDict dict;
          g_variant_dict_init(&dict, nullptr);
          g_variant_dict_insert(&dict, "framerate", "u", 30u);
          // The dictionary carries the name of the property that was asked for, so a reader can
          // tell that the right one was fetched: "info" gives name = "info".
          g_variant_dict_insert(&dict, "name", "s", property);
          return g_variant_dict_end(&dict);
        },
        [this](const char *property, GVariant *value, GError **error) -> bool {
          if (g_str_equal(property, "denied")) {
            g_set_error_literal(error, service_domain(), 16, "Settings locked %n");
            return false;
          }
          std::lock_guard lock(mutex_);
          // Printing with type annotations keeps the number types visible, so a uint32 sent as
          // another type would change the text. The lock is needed because the test's thread reads
          // the same string in last_set().
          set_value_.reset(g_variant_print(value, TRUE));
          return true;
        });
  }

  // The service must go first because its handlers use mutex_ and set_value_. Members are
  // destroyed in reverse order of declaration, so without this reset those two would be gone while
  // the service still existed.
  void TearDown() override { service_.reset(); }

  // Returns a copy made under the lock, or an empty string when no write has been accepted yet.
  std::string last_set()
  {
    std::lock_guard lock(mutex_);
    return set_value_ ? set_value_.get() : "";
  }

  std::unique_ptr<kelo_test::Service> service_;
  std::mutex mutex_;
  std::unique_ptr<char, decltype(&g_free)> set_value_{ nullptr, g_free };
};

TEST_F(BusProperty, GetReadsTheDictionary)
{
  /* On a thread of its own, whose connection closes when it ends, so that
   * every descriptor the call made must be gone afterwards. */
  kelo_test::FdLeakCheck no_leak;
  std::thread([] {
    GError *error = nullptr;
    g_autoptr(KeloMap) map
        = kelo_bus_get_property(channel_path, KELO_BUS_CHANNEL_INTERFACE, "info", &error);
    ASSERT_NE(map, nullptr) << error->message;
    EXPECT_EQ(kelo_map_size(map), 2u);
    EXPECT_EQ(kelo_map_get_uint32(map, "framerate", 0), 30u);
    EXPECT_STREQ(kelo_map_get_string(map, "name", nullptr, nullptr), "info");
  }).join();
}

// One failing property with the error it must produce. The message must not be empty, because the
// loop looks at its last character.
struct GetFailure
{
  const char *property;
  int code;
  const char *message; /* exact text, or a prefix when it ends in "*" */
};

TEST_F(BusProperty, GetFailuresCarryCodeAndText)
{
  const GetFailure cases[] = {
    /* a value of another type */
    { "count", KELO_ERROR_DBUS, "Failed entering variant: *" },
    /* a code the service sent the GLib way */
    { "closed", KELO_ERROR_CLOSED, "Channel 1 is gone (100%)" },
    /* a freedesktop error: KELO_ERROR_DBUS and the text verbatim */
    { "denied", KELO_ERROR_DBUS, "Denied: %s %d 100%" },
    { "nonexistent", KELO_ERROR_DBUS, "*" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.property);
    GError *error = nullptr;
    KeloMap *map
        = kelo_bus_get_property(channel_path, KELO_BUS_CHANNEL_INTERFACE, c.property, &error);
    EXPECT_EQ(map, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, KELO_ERROR);
    EXPECT_EQ(error->code, c.code);
    std::string expected = c.message;
    // A trailing star asks for the prefix plus some further text. For "Failed entering variant: *"
    // the message must start with those 25 characters and be longer; a lone "*" leaves an empty
    // prefix, so any message that is not empty passes.
    if (expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(std::string(error->message).substr(0, expected.size()), expected);
      EXPECT_GT(strlen(error->message), expected.size());
    } else {
      EXPECT_EQ(error->message, expected);
    }
    g_error_free(error);
  }
  /* Without an error variable the failure is only the result. */
  EXPECT_EQ(kelo_bus_get_property(channel_path, KELO_BUS_CHANNEL_INTERFACE, "closed", nullptr),
            nullptr);
}

// Each case breaks at a different step, which the message names: the bad path stops the creation
// of the method, while the good path with a byte that UTF-8 does not allow gets as far as
// appending the property. Get and set must report the same text.
TEST_F(BusProperty, RequestsThatCannotBeBuiltFailLocally)
{
  struct
  {
    const char *path;
    const char *property;
    const char *message;
  } const cases[] = {
    { "not-an-object-path", "info", "Failed creating method: " },
    { channel_path, "not utf-8 \xff", "Failed appending property: " },
  };
  unsigned calls = service_->calls();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    std::string expected = std::string(c.message) + strerror(EINVAL);
    GError *error = nullptr;
    EXPECT_EQ(kelo_bus_get_property(c.path, KELO_BUS_CHANNEL_INTERFACE, c.property, &error),
              nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KELO_ERROR_DBUS);
    EXPECT_EQ(error->message, expected);
    // Clearing also sets the pointer back to null, which GLib requires before the same variable is
    // handed to another call that may fail.
    g_clear_error(&error);

    g_autoptr(KeloMap) value = kelo_map_new();
    EXPECT_FALSE(
        kelo_bus_set_property(value, c.path, KELO_BUS_CHANNEL_INTERFACE, c.property, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, expected);
    g_clear_error(&error);
  }
  // An unchanged call count shows that neither request reached the service.
  EXPECT_EQ(service_->calls(), calls);
}

TEST_F(BusProperty, SetSendsTheDictionaryInAVariant)
{
  g_autoptr(KeloMap) value = kelo_map_new();
  kelo_map_set_uint32(value, "framerate", 25);
  kelo_map_set_string(value, "mode", "day");
  GError *error = nullptr;
  ASSERT_TRUE(
      kelo_bus_set_property(value, channel_path, KELO_BUS_CHANNEL_INTERFACE, "settings", &error))
      << error->message;
  // The string 'day' has no annotation since a string is what GVariant's text format assumes for
  // quoted text, whereas 25 needs uint32 to keep its type.
  EXPECT_EQ(last_set(), "{'framerate': <uint32 25>, 'mode': <'day'>}");
  /* The caller keeps its map. */
  EXPECT_EQ(kelo_map_size(value), 2u);

  EXPECT_FALSE(
      kelo_bus_set_property(value, channel_path, KELO_BUS_CHANNEL_INTERFACE, "denied", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELO_ERROR_UNAVAILABLE);
  EXPECT_STREQ(error->message, "Settings locked %n");
  EXPECT_TRUE(kelo_error_is_expected(&error));
  g_clear_error(&error);
}

// The map itself accepts the bad byte; the refusal comes when its entries are appended to the
// message, so the call count must stay as it was.
TEST_F(BusProperty, SetRejectsAMapTheBusCannotCarry)
{
  g_autoptr(KeloMap) value = kelo_map_new();
  kelo_map_set_string(value, "name", "not utf-8: \xff");
  unsigned calls = service_->calls();
  GError *error = nullptr;
  EXPECT_FALSE(
      kelo_bus_set_property(value, channel_path, KELO_BUS_CHANNEL_INTERFACE, "settings", &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELO_ERROR_DBUS);
  EXPECT_EQ(error->message, std::string("Failed appending map: ") + strerror(EINVAL));
  g_clear_error(&error);
  EXPECT_EQ(service_->calls(), calls);
}

// The bus runs but no Service is created here, so the call has nobody to go to. The error text
// must still name the service that was wanted.
TEST(BusPropertyNoService, FailsWithTheBusError)
{
  kelo_test::PrivateBus::shared();
  std::thread([] {
    GError *error = nullptr;
    EXPECT_EQ(kelo_bus_get_property(channel_path, KELO_BUS_CHANNEL_INTERFACE, "info", &error),
              nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KELO_ERROR_DBUS);
    EXPECT_NE(strstr(error->message, "com.norda.Kelo1"), nullptr) << error->message;
    g_clear_error(&error);

    g_autoptr(KeloMap) value = kelo_map_new();
    EXPECT_FALSE(
        kelo_bus_set_property(value, channel_path, KELO_BUS_CHANNEL_INTERFACE, "info", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KELO_ERROR_DBUS);
    g_clear_error(&error);
  }).join();
}

TEST(BusPropertyNoBus, FailsBeforeBuildingAnything)
{
  // Set before the thread starts, because a thread makes its one attempt to open the bus on its
  // first kelo_bus_get.
  kelo_test::point_at_missing_bus();
  std::thread([] {
    GError *error = nullptr;
    EXPECT_EQ(kelo_bus_get_property(channel_path, KELO_BUS_CHANNEL_INTERFACE, "info", &error),
              nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "Failed to open the system-bus");
    g_clear_error(&error);
    g_autoptr(KeloMap) value = kelo_map_new();
    EXPECT_FALSE(
        kelo_bus_set_property(value, channel_path, KELO_BUS_CHANNEL_INTERFACE, "info", &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, KELO_ERROR_DBUS);
    g_clear_error(&error);
  }).join();
  // Tests that run after this one in the same process need a reachable bus again.
  kelo_test::PrivateBus::shared();
}

TEST(BusReadMap, LeavesTheOutputAloneOnFailure)
{
  kelo_test::PrivateBus::shared();
  sd_bus *bus = kelo_bus_get(nullptr);
  ASSERT_NE(bus, nullptr);
  KeloBusMessagePtr m
      = kelo_bus_new_method(bus, channel_path, KELO_BUS_CHANNEL_INTERFACE, "X", nullptr);
  ASSERT_TRUE(m);
  ASSERT_GE(sd_bus_message_append(m.get(), "u", 7u), 0);
  // A message can only be read once it is sealed, and the rewind puts the read position at the
  // start of the body. This lets the reader be tested on a local message holding a plain uint32
  // where it wants a dictionary.
  ASSERT_GE(sd_bus_message_seal(m.get(), 1, 0), 0);
  ASSERT_GE(sd_bus_message_rewind(m.get(), 1), 0);
  // A marker that is only compared, not dereferenced. As it differs from null, the check also
  // notices a reader that clears the output on failure.
  KeloMap *out = reinterpret_cast<KeloMap *>(0x1);
  EXPECT_LT(kelo_bus_read_map(m.get(), &out), 0);
  EXPECT_EQ(out, reinterpret_cast<KeloMap *>(0x1));
}

} // namespace
