/* test-serve-users.cpp: the users file as kelo-serve reads it, and the wait
 * after repeated failed sign-ins. */
#include "serve-throttle.h"
#include "serve-users.h"

#include <gtest/gtest.h>

namespace {

// Ends with its own newline, so a test can append another user's line to it and get a valid
// two-line file. The hash is the one the digest test expects for the password "secret".
const char *const ALICE = "alice:kelo-serve:74de2c60dac25ab9d62e47c012cc279e\n";

// The caller passes only name and password; the realm "kelo-serve" comes from the function, so
// changing it there invalidates every hash in these tests.
TEST(ServeUsers, DigestIsTheHtdigestHash)
{
  /* md5sum of "alice:kelo-serve:secret" */
  EXPECT_EQ(serve_users_digest("alice", "secret"), "74de2c60dac25ab9d62e47c012cc279e");
}

TEST(ServeUsers, ReadsAndWritesTheSameLines)
{
  std::string text = std::string(ALICE) + "bob:kelo-serve:52968130382fe87cf40421db0294b286\n";
  ServeUsers users;
  g_autoptr(GError) error = nullptr;
  // The message is read only if the assertion fails, so the null error of a successful parse is
  // never dereferenced.
  ASSERT_TRUE(serve_users_parse(text.c_str(), "users", &users, &error)) << error->message;
  ASSERT_EQ(users.list.size(), 2u);
  EXPECT_EQ(users.list[1].name, "bob");
  EXPECT_NE(users.find("alice"), nullptr);
  EXPECT_EQ(users.find("carol"), nullptr);
  // Formatting must give back the input byte for byte: same order, same hashes, newline after the
  // last user.
  EXPECT_EQ(serve_users_format(users), text);
}

TEST(ServeUsers, RefusesWhatTheRtspServerWouldReadOtherwise)
{
  struct Case
  {
    const char *text;
    const char *message;
  };
  // Each message is a fragment to be found in the full error. A line ending in \r\n fails on its
  // hash, because the \r counts as a 33rd character.
  const Case cases[] = {
    { "alice:kelo-serve:74de2c60dac25ab9d62e47c012cc279e\n\n", "line 2: empty line" },
    { "alice:other:74de2c60dac25ab9d62e47c012cc279e\n", "line 1: the realm is 'other'" },
    { "alice:kelo-serve:741062B296561D6EC2781D377F571AD0\n", "line 1: the hash is not 32" },
    { "alice:kelo-serve:741062b2\n", "line 1: the hash is not 32" },
    { "alice:kelo-serve:74de2c60dac25ab9d62e47c012cc279e\r\n", "line 1: the hash is not 32" },
    { "alice:kelo-serve\n", "line 1: not of the form name:realm:hash" },
    { "a:b:kelo-serve:74de2c60dac25ab9d62e47c012cc279e\n", "not of the form" },
    { ":kelo-serve:74de2c60dac25ab9d62e47c012cc279e\n", "cannot be empty" },
    { "alice:kelo-serve:74de2c60dac25ab9d62e47c012cc279e\n"
      "alice:kelo-serve:52968130382fe87cf40421db0294b286\n",
      "line 2: user 'alice' has a line already" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ServeUsers users;
    // Freed and null again on each pass, as GLib requires of an error about to be set.
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(serve_users_parse(c.text, "users", &users, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find(c.message), std::string::npos) << error->message;
  }
}

TEST(ServeThrottle, WaitsLongerAfterEachFailureBeyondTheFreeOnes)
{
  ServeThrottle t;
  const gint64 s = G_USEC_PER_SEC;
  // Time is an argument, so the test steps through the waits without sleeping.
  gint64 now = 1000 * s;
  // Starts at 1 to record one failure fewer than FREE_FAILURES; the next one is the first to cost
  // a wait.
  for (unsigned i = 1; i < ServeThrottle::FREE_FAILURES; i++)
    EXPECT_EQ(t.failed("a", now), 0) << "failure " << i;
  EXPECT_TRUE(t.may_try("a", now));
  EXPECT_EQ(t.failed("a", now), 2 * s);
  EXPECT_FALSE(t.may_try("a", now + s));
  EXPECT_TRUE(t.may_try("b", now)) << "another address does not wait";
  EXPECT_TRUE(t.may_try("a", now + 2 * s));
  // The new wait runs from this failure: 2 s + 4 s, so the address is still refused at 5 s.
  EXPECT_EQ(t.failed("a", now + 2 * s), 4 * s);
  EXPECT_FALSE(t.may_try("a", now + 5 * s));
  gint64 wait = 0;
  // Doubling on from 4 s, twenty more failures would reach 2^22 s, so only the cap can give
  // MAX_WAIT.
  for (int i = 0; i < 20; i++)
    wait = t.failed("a", now);
  EXPECT_EQ(wait, ServeThrottle::MAX_WAIT);
  t.succeeded("a");
  EXPECT_TRUE(t.may_try("a", now)) << "a success forgets the failures";
}

TEST(ServeThrottle, CountsAnIpv6AddressWithItsSlash64)
{
  ServeThrottle t;
  gint64 now = G_USEC_PER_SEC;
  // Each failure comes from a different host, so the wait below shows that the /64 shares one
  // count.
  for (unsigned i = 0; i < ServeThrottle::FREE_FAILURES; i++)
    t.failed("2001:db8:1:2::" + std::to_string(i + 1), now);
  EXPECT_FALSE(t.may_try("2001:db8:1:2:ffff::9", now));
  EXPECT_TRUE(t.may_try("2001:db8:1:3::1", now)) << "another /64";
  for (unsigned i = 0; i < ServeThrottle::FREE_FAILURES; i++)
    t.failed("::ffff:192.0.2.7", now);
  EXPECT_FALSE(t.may_try("192.0.2.7", now)) << "an IPv4 address mapped into IPv6 is itself";
  // Success from one host clears the count for its whole /64.
  t.succeeded("2001:db8:1:2::1");
  EXPECT_TRUE(t.may_try("2001:db8:1:2::5", now));
}

TEST(ServeThrottle, ForgetsOldAddressesAndStaysBounded)
{
  ServeThrottle t;
  gint64 now = G_USEC_PER_SEC;
  for (unsigned i = 0; i < 10; i++)
    t.failed("old", now);
  EXPECT_FALSE(t.may_try("old", now));
  /* A flood of addresses pushes the oldest out instead of growing. */
  for (std::size_t i = 0; i < ServeThrottle::MAX_ADDRESSES; i++)
    t.failed("flood" + std::to_string(i), now + 1);
  // Only a microsecond has passed, too little for the wait to end: "old" may try because its entry
  // was pushed out.
  EXPECT_TRUE(t.may_try("old", now));
  /* Ten minutes without a failure, and an address starts afresh. */
  for (unsigned i = 0; i < 10; i++)
    t.failed("again", now);
  gint64 later = now + ServeThrottle::FORGET_AFTER + 1;
  t.failed("other", later);
  // Were the ten earlier failures still counted, this one would return a wait.
  EXPECT_EQ(t.failed("again", later), 0);
}

} // namespace
