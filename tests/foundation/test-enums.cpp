/* test-enums.cpp: the registered enumeration types as bindings see them. */
#include <string>

#include <gtest/gtest.h>

#include "kelo-enums.h"

namespace {

// Checks the enumeration types through GObject's type system. One test flattens each class's value
// table into a single string with entries_of and compares it with a literal, so a changed number,
// nick or position, or an added entry, shows up as one string difference. The other test asks
// GLib's lookup functions for single entries by number, nick and name, including numbers that have
// no entry.
struct EnumCase
{
  GType (*get_type)(void);
  const char *name;
  /* "value:nick" of every entry, in registration order */
  const char *entries;
};

std::string
entries_of(GEnumClass *klass)
{
  std::string s;
  for (guint i = 0; i < klass->n_values; i++) {
    // The separator goes before each entry but the first, so the string has no trailing space and
    // a class without values gives an empty string.
    if (i)
      s += ' ';
    s += std::to_string(klass->values[i].value) + ":" + klass->values[i].value_nick;
  }
  return s;
}

TEST(KeloEnums, RegistrationOrderAndNicks)
{
  // Registration order is part of the expectation and need not be numeric: KeloTimestamp lists 52
  // before 44, and KeloIntent ends with -1.
  const EnumCase cases[] = {
    { kelo_wdr_mode_get_type, "KeloWdrMode",
      "-1:none 0:linear 1:2x 2:3x 3:4x 4:sensor 5:off 6:auto" },
    { kelo_format_get_type, "KeloFormat",
      "-1:none 0:h264 1:h265 2:jpeg 3:yuv 6:raw 7:rgba 8:rgb 9:planar_rgb 10:av1 11:avif" },
    { kelo_rate_control_mode_get_type, "KeloRateControlMode", "-1:none 0:cbr 1:vbr 2:mbr 3:abr" },
    { kelo_rate_control_priority_get_type, "KeloRateControlPriority",
      "-1:none 0:framerate 1:quality 2:full_framerate 3:bitrate" },
    { kelo_h264_profile_get_type, "KeloH264Profile", "-1:none 0:baseline 1:main 2:high" },
    { kelo_h265_profile_get_type, "KeloH265Profile", "-1:none 0:main 1:main-10" },
    { kelo_av1_profile_get_type, "KeloAV1Profile", "-1:none 0:main 1:main-10" },
    { kelo_marlo_profile_get_type, "KeloMarloProfile", "-1:none 0:classic 1:storage 2:live" },
    { kelo_marlo_gdr_get_type, "KeloMarloGdr", "-1:none 0:auto 1:off 2:balanced 3:extreme" },
    { kelo_frame_type_get_type, "KeloFrameType",
      "0:none 1:h264-sps 2:h264-pps 3:h264-sei 4:h264-idr 5:h264-i 6:h264-p 7:h264-b "
      "8:h265-sps 9:h265-pps 10:h265-vps 11:h265-sei 12:h265-idr 13:h265-i 14:h265-p "
      "15:h265-b 16:jpeg 17:yuv 18:raw 19:rgba 20:rgb 21:rgbp 22:av1-key 23:av1-inter "
      "24:av1-bidi 25:avif" },
    { kelo_timestamp_get_type, "KeloTimestamp",
      "0:none 1:utc 2:marlo 8:capture 16:server 32:client 52:client_server_diff "
      "44:client_capture_diff" },
    { kelo_intent_get_type, "KeloIntent",
      "0:none 1:control 2:monitor 4:consume 8:produce 5:default -1:universe" },
    { kelo_buffer_access_get_type, "KeloBufferAccess",
      "0:none 1:cpu_rd 256:cpu_wr 257:cpu_rw 2:dev_rd 512:dev_wr 514:dev_rw 3:any_rd "
      "768:any_wr 771:any_rw" },
    { kelo_buffer_strategy_get_type, "KeloBufferStrategy",
      "0:none 2:external 3:explicit 4:infinite" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // This call has to come before g_type_from_name, which finds a type only once it has been
    // registered.
    GType type = c.get_type();
    // Fatal, because the class is cast to GEnumClass below and its value table is read.
    ASSERT_TRUE(G_TYPE_IS_ENUM(type));
    EXPECT_STREQ(g_type_name(type), c.name);
    EXPECT_EQ(g_type_from_name(c.name), type);
    // A repeated call must hand back the same type instead of registering a second one.
    EXPECT_EQ(c.get_type(), type);
    GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(type));
    EXPECT_EQ(entries_of(klass), c.entries);
    g_type_class_unref(klass);
  }
}

TEST(KeloEnums, LookupsByValueNameAndNick)
{
  struct
  {
    GType type;
    int value;
    // Holds display text such as "H.264", not a C identifier.
    const char *value_name; /* nullptr: no entry for the value */
    const char *nick;
  } const cases[] = {
    { KELO_TYPE_FORMAT, 0, "H.264", "h264" },
    { KELO_TYPE_FORMAT, 4, nullptr, nullptr },
    { KELO_TYPE_FORMAT, 5, nullptr, nullptr },
    { KELO_TYPE_FORMAT, -1, "No specified video format", "none" },
    { KELO_TYPE_TIMESTAMP, 52, "CLIENT_SERVER_DIFF", "client_server_diff" },
    { KELO_TYPE_TIMESTAMP, 44, "CLIENT_CAPTURE_DIFF", "client_capture_diff" },
    { KELO_TYPE_TIMESTAMP, 4, nullptr, nullptr },
    { KELO_TYPE_INTENT, 5, "Default", "default" },
    { KELO_TYPE_INTENT, -1, "Universe", "universe" },
    { KELO_TYPE_BUFFER_STRATEGY, 1, nullptr, nullptr },
    { KELO_TYPE_BUFFER_ACCESS, 0x303, "Any(Read/Write)", "any_rw" },
    { KELO_TYPE_MARLO_PROFILE, 2, "Network Load Balancing marlo profile", "live" },
    { KELO_TYPE_FRAME_TYPE, 24, "AV1 Bidirectional Inter-frame", "av1-bidi" },
    { KELO_TYPE_H265_PROFILE, 1, "Main 10 Profile", "main-10" },
  };
  // Combined values need their own entry to be found: 0x303 is 771, listed as any_rw, while
  // timestamp 4 has no entry although 52 is 32 + 16 + 4.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << g_type_name(c.type) << " " << c.value);
    GEnumClass *klass = static_cast<GEnumClass *>(g_type_class_ref(c.type));
    GEnumValue *by_value = g_enum_get_value(klass, c.value);
    if (!c.value_name) {
      EXPECT_EQ(by_value, nullptr);
    } else {
      // Stops here on a missing entry, since the next lines read through the pointer.
      ASSERT_NE(by_value, nullptr);
      EXPECT_STREQ(by_value->value_name, c.value_name);
      EXPECT_STREQ(by_value->value_nick, c.nick);
      GEnumValue *by_nick = g_enum_get_value_by_nick(klass, c.nick);
      ASSERT_NE(by_nick, nullptr);
      EXPECT_EQ(by_nick->value, c.value);
      // Nick and name must both lead back to the number the row started from; GLib returns the
      // first match, so an earlier entry with the same text would fail this.
      GEnumValue *by_name = g_enum_get_value_by_name(klass, c.value_name);
      ASSERT_NE(by_name, nullptr);
      EXPECT_EQ(by_name->value, c.value);
    }
    g_type_class_unref(klass);
  }
}

} // namespace
