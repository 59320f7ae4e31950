/* test-error.cpp: the error domain, its classification and the conversion
 * of D-Bus errors. */
#include <gtest/gtest.h>

#include "kelo-error-private.h"

namespace {

// Checks how D-Bus errors become GErrors in the KELO_ERROR domain, how such errors are classified,
// and how the setter functions build them. The conversion is driven by a table of bus error names
// and messages with the code and text expected for each. A further test feeds a converted error to
// the classifiers, tying the two halves together. Null destinations and null errors are covered
// for the conversion, the classifiers and the setters.
struct FromBusCase
{
  const char *name;
  const char *message;
  // Compared as a plain number, since codes such as 99 and -3 are expected to pass through
  // unchanged.
  int code;
  // The whole resulting message, including the "Failed parsing: " prefix where the name starts
  // like GLib's but yields no usable number.
  const char *text;
};

TEST(KeloErrorFromBus, MapsNamesToCodes)
{
  // The wide numbers are picked for what truncation would do: 4294967302 is 2^32 + 6 and would
  // become 6 in 32 bits, and -2147483649 is one below the smallest int. 2147483647 still fits and
  // is kept. Parsing stops at the first character that is not a digit, so Code12abc gives 12.
  const FromBusCase cases[] = {
    /* GLib's encoding of a GError without a D-Bus name */
    { "org.gtk.GDBus.UnmappedGError.Quark._kelo_2derror_2dquark.Code6", "Stream gone", 6,
      "Stream gone" },
    /* whatever domain the name spells, the code lands in ours */
    { "org.gtk.GDBus.UnmappedGError.Quark._g_2dio_2derror_2dquark.Code16", "busy", 16, "busy" },
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Code12abc", "trailing", 12, "trailing" },
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Code99", "unknown code", 99, "unknown code" },
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Code-3", "negative", -3, "negative" },
    /* the service's text is never a format */
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Code7", "100% %s %n full", 7, "100% %s %n full" },
    /* no number after the last dot */
    { "org.gtk.GDBus", "plain", 10, "Failed parsing: plain" },
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Error6", "no code", 10, "Failed parsing: no code" },
    { "org.gtk.GDBus.Code", "empty code", 10, "Failed parsing: empty code" },
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Code+", "sign only", 10, "Failed parsing: sign only" },
    /* a number that does not fit is not wrapped into another code */
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Code4294967302", "wide", 10, "Failed parsing: wide" },
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Code-2147483649", "low", 10, "Failed parsing: low" },
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Code2147483647", "widest", 2147483647, "widest" },
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Code 5", "space", 5, "space" },
    { "org.gtk.GDBus.UnmappedGError.Quark._x.Code+8", "plus", 8, "plus" },
    /* anything else is a D-Bus failure with the message taken literally */
    { "org.freedesktop.DBus.Error.Timeout", "Connection timed out %s %d 50%", 10,
      "Connection timed out %s %d 50%" },
    { "org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable", 10,
      "The name is not activatable" },
    { "org.gtk.GDBu", "too short for the prefix", 10, "too short for the prefix" },
    { "com.example.Error.Code6", "other prefix", 10, "other prefix" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The macro only borrows the two strings, so the bus error needs no freeing.
    sd_bus_error bus_error = SD_BUS_ERROR_MAKE_CONST(c.name, c.message);
    // Must start out null, as GLib requires of an error location that is to be filled.
    GError *error = nullptr;
    kelo_error_from_bus(&bus_error, &error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, KELO_ERROR);
    EXPECT_EQ(error->code, c.code);
    EXPECT_STREQ(error->message, c.text);
    g_error_free(error);
  }
}

// Has no expectation: it passes if the call returns without crashing when the caller wants no
// error.
TEST(KeloErrorFromBus, IgnoresNullDestination)
{
  sd_bus_error bus_error = SD_BUS_ERROR_MAKE_CONST("org.freedesktop.DBus.Error.Failed", "x");
  kelo_error_from_bus(&bus_error, nullptr);
}

// Follows a code from the bus name through to the classifiers: the 6 parsed from the end of the
// name must count as expected and not as a resource limitation.
TEST(KeloErrorFromBus, ServiceCodeSixIsExpected)
{
  sd_bus_error bus_error = SD_BUS_ERROR_MAKE_CONST(
      "org.gtk.GDBus.UnmappedGError.Quark._kelo_2derror_2dquark.Code6", "closed");
  GError *error = nullptr;
  kelo_error_from_bus(&bus_error, &error);
  EXPECT_TRUE(kelo_error_is_expected(&error));
  EXPECT_FALSE(kelo_error_is_resource_limitation(&error));
  g_clear_error(&error);
}

TEST(KeloErrorClassify, ExpectedAndResourceLimitation)
{
  // Rows with this foreign domain must be false for both classifiers whatever their number, so the
  // code alone is not enough to classify an error.
  const GQuark other = g_quark_from_static_string("some-other-domain");
  struct
  {
    GQuark domain;
    int code;
    bool expected;
    bool limitation;
  } const cases[] = {
    { KELO_ERROR, KELO_ERROR_CLOSED, true, false },
    { KELO_ERROR, KELO_ERROR_UNAVAILABLE, true, false },
    { KELO_ERROR, KELO_ERROR_NO_RESOURCES, false, true },
    { KELO_ERROR, KELO_ERROR_LIMIT_REACHED, false, true },
    { KELO_ERROR, KELO_ERROR_DBUS, false, false },
    { KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT, false, false },
    { other, 6, false, false },
    { other, 16, false, false },
    { other, 7, false, false },
    { other, 11, false, false },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << g_quark_to_string(c.domain) << " " << c.code);
    GError *error = g_error_new_literal(c.domain, c.code, "x");
    // The double negation reduces the result to a bool, so any nonzero value matches true.
    EXPECT_EQ(!!kelo_error_is_expected(&error), c.expected);
    EXPECT_EQ(!!kelo_error_is_resource_limitation(&error), c.limitation);
    g_error_free(error);
  }

  // Two ways of having no error are tried: no error location at all, and a location that holds
  // null. Both must give false.
  GError *none = nullptr;
  EXPECT_FALSE(kelo_error_is_expected(nullptr));
  EXPECT_FALSE(kelo_error_is_resource_limitation(nullptr));
  EXPECT_FALSE(kelo_error_is_expected(&none));
  EXPECT_FALSE(kelo_error_is_resource_limitation(&none));
}

TEST(KeloSetError, FormatsIntoTheDomainAndReturnsFailure)
{
  EXPECT_STREQ(g_quark_to_string(KELO_ERROR), "kelo-error-quark");

  GError *error = nullptr;
  // The setter's constant false return lets a failing function report and return in one statement;
  // kelo_set_error_int does the same with -1 for functions that return an int.
  EXPECT_FALSE(kelo_set_error(&error, KELO_ERROR_IO, "Failed %s: %d", "x", 5));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, KELO_ERROR);
  EXPECT_EQ(error->code, KELO_ERROR_IO);
  EXPECT_STREQ(error->message, "Failed x: 5");
  // Frees the error and resets the pointer to null, which the next setter call needs because it
  // reuses the same variable.
  g_clear_error(&error);

  EXPECT_EQ(kelo_set_error_int(&error, KELO_ERROR_CLOSED, "%u", 7u), -1);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELO_ERROR_CLOSED);
  EXPECT_STREQ(error->message, "7");
  g_clear_error(&error);

  // Without a destination the message is dropped, but the return value must still signal failure.
  EXPECT_FALSE(kelo_set_error(nullptr, KELO_ERROR_IO, "%s", "ignored"));
  EXPECT_EQ(kelo_set_error_int(nullptr, KELO_ERROR_IO, "%s", "ignored"), -1);
}

} // namespace
