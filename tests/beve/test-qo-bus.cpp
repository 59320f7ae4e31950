/* Tests of the "a{sv}" marshalling of a qo::map. Messages are built on a bus
 * object that is started on one end of a socketpair and never talks to
 * anyone: enough for sd-bus to create, seal and read messages. */
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "qo-bus.h"

namespace {

// Writes maps into D-Bus messages and reads them back, with sd-bus's own calls used to inspect or
// build the other side. The fixture owns one bus and one current message. A test calls
// new_message, appends, calls seal, and only then reads, because sd-bus does not append to a
// sealed message or read an unsealed one. Reading goes into a fresh map, which is compared by
// alternative or by value.
class QoBus : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_fd(bus, fds[0], fds[0]), 0);
    // Clearing the entry marks the descriptor as handed over; this side must not close it again.
    fds[0] = -1; /* the bus owns it now */
    ASSERT_GE(sd_bus_start(bus), 0);
  }

  // Runs even when SetUp stopped early, so each member may still have its initial value. The
  // sd-bus release calls accept null, and the descriptor is tested for -1.
  void TearDown() override
  {
    sd_bus_message_unref(msg);
    sd_bus_close_unref(bus);
    if (fds[1] >= 0)
      close(fds[1]);
  }

  sd_bus_message *new_message()
  {
    sd_bus_message_unref(msg);
    // If creation fails, the pointer must not keep the released message, or TearDown would release
    // it a second time.
    msg = nullptr;
    EXPECT_GE(sd_bus_message_new_method_call(bus, &msg, "com.example.Test", "/com/example/Test",
                                             "com.example.Test", "Call"),
              0);
    return msg;
  }

  /* Seals the message and moves to its first argument, as a received
   * message would be read. */
  void seal()
  {
    // The serial number can be 1 for each message because none of them is sent.
    ASSERT_GE(sd_bus_message_seal(msg, 1, 0), 0);
    ASSERT_GE(sd_bus_message_rewind(msg, 1), 0);
  }

  // -1 stands for a descriptor this fixture does not have to close.
  int fds[2] = { -1, -1 };
  sd_bus *bus = nullptr;
  // Owned by the fixture and replaced by each new_message call, so a pointer returned earlier is
  // no longer valid after the next one.
  sd_bus_message *msg = nullptr;
};

// One value for each alternative except the empty one. The keys rise from "a" to "p", so the order
// on the wire matches the list of types in WritesTheGVariantTypes.
qo::map
every_alternative()
{
  qo::map map;
  map["a"] = true;
  map["b"] = std::uint8_t{ 7 };
  map["c"] = 2.5;
  map["d"] = std::int16_t{ -3 };
  map["e"] = std::int32_t{ -4 };
  map["f"] = std::int64_t{ -5 };
  map["g"] = std::uint16_t{ 6 };
  map["h"] = std::uint32_t{ 7 };
  map["i"] = std::uint64_t{ 8 };
  map["j"] = std::array<std::int32_t, 2>{ -1, 2 };
  map["k"] = std::array<std::int32_t, 4>{ 1, -2, 3, -4 };
  map["l"] = std::array<std::uint32_t, 2>{ 1920, 1080 };
  map["m"] = std::array<std::uint32_t, 4>{ 1, 2, 3, 4 };
  map["n"] = std::array<double, 2>{ 0.5, 1.5 };
  map["o"] = std::array<double, 4>{ 1, 2, 3, 4 };
  map["p"] = std::string("text");
  return map;
}

TEST_F(QoBus, RoundTripsEveryAlternativeWithItsType)
{
  qo::map map = every_alternative();
  // The append has to succeed with this entry present and leave it out, not fail because of it.
  map["empty"] = std::monostate{};
  new_message();
  ASSERT_GE(qo::sd_bus_message_append(msg, map), 0);
  seal();
  EXPECT_STREQ(sd_bus_message_get_signature(msg, 1), "a{sv}");

  qo::map back;
  ASSERT_GE(qo::sd_bus_message_read(msg, back), 0);
  map.erase("empty"); /* an empty value has no D-Bus form */
  ASSERT_EQ(back.size(), map.size());
  for (const auto &[key, value] : map) {
    // The subscript used next would create a missing key, so presence is checked first.
    ASSERT_EQ(back.count(key), 1u) << key;
    EXPECT_EQ(back[key].index(), value.index()) << key;
    EXPECT_TRUE(qo::value_equal(back[key], value)) << key;
  }
}

TEST_F(QoBus, WritesTheGVariantTypes)
{
  new_message();
  ASSERT_GE(qo::sd_bus_message_append(msg, every_alternative()), 0);
  seal();
  // Pairs and quads share a signature: both int32 arrays are "ai". The reader can tell them apart
  // only by their length.
  const char *expected[]
      = { "b", "y", "d", "n", "i", "x", "q", "u", "t", "ai", "ai", "au", "au", "ad", "ad", "s" };
  ASSERT_GT(sd_bus_message_enter_container(msg, 'a', "{sv}"), 0);
  for (const char *type : expected) {
    ASSERT_GT(sd_bus_message_enter_container(msg, 'e', "sv"), 0);
    ASSERT_GE(sd_bus_message_skip(msg, "s"), 0);
    const char *contents;
    // Peeking gives the signature inside the variant without moving, so the variant still has to
    // be skipped before the entry can be left.
    ASSERT_GT(sd_bus_message_peek_type(msg, nullptr, &contents), 0);
    EXPECT_STREQ(contents, type);
    ASSERT_GE(sd_bus_message_skip(msg, "v"), 0);
    ASSERT_GE(sd_bus_message_exit_container(msg), 0);
  }
  // Zero means the array has no further element, so exactly the sixteen listed entries were
  // written.
  EXPECT_EQ(sd_bus_message_enter_container(msg, 'e', "sv"), 0);
}

TEST_F(QoBus, AppendsInsideAnOpenVariant)
{
  qo::map map;
  map["framerate"] = std::uint32_t{ 30 };
  new_message();
  // The dictionary goes in at the current position of the message, so the caller opens the variant
  // before the append and closes it afterwards.
  ASSERT_GE(sd_bus_message_open_container(msg, 'v', "a{sv}"), 0);
  ASSERT_GE(qo::sd_bus_message_append(msg, map), 0);
  ASSERT_GE(sd_bus_message_close_container(msg), 0);
  seal();
  EXPECT_STREQ(sd_bus_message_get_signature(msg, 1), "v");
  ASSERT_GT(sd_bus_message_enter_container(msg, 'v', "a{sv}"), 0);
  qo::map back;
  ASSERT_GE(qo::sd_bus_message_read(msg, back), 0);
  EXPECT_TRUE(qo::value_equal(back["framerate"], std::uint32_t{ 30 }));
}

TEST_F(QoBus, SkipsVariantsWithoutAnAlternative)
{
  new_message();
  // Nine entries, of which "kept" and "resolution" have a matching alternative. An array of three
  // integers is skipped here because it is neither a pair nor a quad. Each skipped variant must be
  // passed over completely, or the entries after it would be misread.
  ASSERT_GE(sd_bus_message_append(msg, "a{sv}", 9,              //
                                  "three", "ai", 3, 1, 2, 3,    //
                                  "strings", "as", 1, "x",      //
                                  "path", "o", "/a",            //
                                  "nested", "v", "u", 1u,       //
                                  "tuple", "(ii)", 1, 2,        //
                                  "dict", "a{ss}", 1, "k", "v", //
                                  "signature", "g", "ii",       //
                                  "kept", "u", 5u,              //
                                  "resolution", "au", 2, 1280u, 720u),
            0);
  seal();
  qo::map back;
  ASSERT_GE(qo::sd_bus_message_read(msg, back), 0);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(qo::value_equal(back["kept"], std::uint32_t{ 5 }));
  EXPECT_TRUE(qo::value_equal(back["resolution"], std::array<std::uint32_t, 2>{ 1280, 720 }));
  /* The reader stopped after the dictionary, where the next argument is. */
  EXPECT_TRUE(sd_bus_message_at_end(msg, true));
}

TEST_F(QoBus, LaterEntryReplacesEarlier)
{
  new_message();
  // The two values differ in type as well, a uint32 pair and then a plain uint32, so the
  // replacement has to change the alternative too.
  ASSERT_GE(sd_bus_message_append(msg, "a{sv}", 2, "k", "au", 2, 1u, 2u, "k", "u", 3u), 0);
  seal();
  qo::map back;
  ASSERT_GE(qo::sd_bus_message_read(msg, back), 0);
  EXPECT_TRUE(qo::value_equal(back["k"], std::uint32_t{ 3 }));
}

TEST_F(QoBus, RefusesWhatIsNotADictionary)
{
  struct Case
  {
    const char *what;
    // Appends the arguments of one case; a result below zero means that the message could not be
    // built.
    int (*build)(sd_bus_message *);
  };
  const Case cases[] = {
    { "a plain integer", [](sd_bus_message *m) { return sd_bus_message_append(m, "u", 1u); } },
    { "a{ss}", [](sd_bus_message *m) { return sd_bus_message_append(m, "a{ss}", 1, "k", "v"); } },
    { "nothing", [](sd_bus_message *) { return 0; } },
  };
  for (const Case &c : cases) {
    // The message of the previous case is sealed and takes no more arguments, so each case needs a
    // new one.
    new_message();
    ASSERT_GE(c.build(msg), 0) << c.what;
    seal();
    qo::map back;
    EXPECT_LT(qo::sd_bus_message_read(msg, back), 0) << c.what;
    EXPECT_TRUE(back.empty()) << c.what;
  }
}

} // namespace
