/* Tests of kelo-ctl's own pieces, built against the shared library: values
 * from the command line, JSON, and the Annex-B and IVF forms of record. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "kelo-ctl-container.h"
#include "kelo-ctl-device.h"

namespace {

// Builds a new map from one KEY=VALUE argument and hands it to the caller, who owns it. On a
// refusal the map is released and cleared, so null is the sign of failure. The reason goes to
// error when the caller asks for it, and is an empty string unless the parser wrote one.
KeloMap *
parse(const char *arg, std::string *error = nullptr)
{
  KeloMap *map = kelo_map_new();
  std::string why;
  bool ok = kelo_ctl_parse_setting(map, arg, why);
  if (error)
    *error = why;
  if (!ok)
    g_clear_object(&map);
  return map;
}

TEST(KeloCtlValues, TypedValuesInGLibTextForm)
{
  g_autoptr(KeloMap) count = parse("buffer.count=uint32 2");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(kelo_map_get_uint32(count, "buffer.count", 0), 2u);

  g_autoptr(KeloMap) res = parse("resolution=[uint32 1280, 720]");
  ASSERT_NE(res, nullptr);
  // The fallback of 0 by 0 differs from the expected size, so a missing key or another stored type
  // fails the next two checks.
  KeloPair32u size = kelo_map_get_pair32u(res, "resolution", KeloPair32u{ { 0, 0 } });
  EXPECT_EQ(size.val[0], 1280u);
  EXPECT_EQ(size.val[1], 720u);

  /* Without annotation GLib's integers are signed 32-bit, and the map
   * keeps that type. */
  g_autoptr(KeloMap) gain = parse("gain=-3");
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(kelo_map_get_int32(gain, "gain", 0), -3);
  // The unsigned getter does not convert the stored signed value: it gives back its fallback, 7. A
  // map that stored gain as uint32 would return a different number here.
  EXPECT_EQ(kelo_map_get_uint32(gain, "gain", 7), 7u);

  // The value itself holds an equals sign, so the argument has to be split at the first one: key
  // name, value 'a=b'.
  g_autoptr(KeloMap) name = parse("name='a=b'");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(kelo_map_get_string(name, "name", nullptr, nullptr), "a=b");

  g_autoptr(KeloMap) flag = parse("sharable=false");
  ASSERT_NE(flag, nullptr);
  // The fallback is TRUE, the opposite of what was parsed, so FALSE can only come from the stored
  // value.
  EXPECT_FALSE(kelo_map_get_boolean(flag, "sharable", TRUE));

  g_autoptr(KeloMap) fps = parse("framerate=12.5");
  ASSERT_NE(fps, nullptr);
  EXPECT_EQ(kelo_map_get_double(fps, "framerate", 0), 12.5);

  // 5000000000 is above the 32-bit limit of 4294967295, so this passes only if the value stays 64
  // bits wide all the way.
  g_autoptr(KeloMap) wide = parse("size=uint64 5000000000");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(kelo_map_get_uint64(wide, "size", 0), 5000000000u);

  /* A size written the short way, as --resolution takes it. */
  g_autoptr(KeloMap) short_res = parse("resolution=640x360");
  ASSERT_NE(short_res, nullptr);
  size = kelo_map_get_pair32u(short_res, "resolution", KeloPair32u{ { 0, 0 } });
  EXPECT_EQ(size.val[0], 640u);
  EXPECT_EQ(size.val[1], 360u);
}

/* The keys the service knows take plain numbers and words in their own
 * types; a negative number stays signed, for the service to refuse. */
TEST(KeloCtlValues, KnownKeysTakeTheirOwnTypes)
{
  // type is the GVariant type string the stored value must have, and text is its printed form with
  // type annotations.
  struct Case
  {
    const char *arg;
    const char *type;
    const char *text;
  };
  // The same key may end in different types: rotation=90 is stored as uint32, while rotation=-90
  // stays int32. framerate=25 is written as an integer but becomes a double, and 4:3 gives the
  // same string with or without quotes.
  const Case cases[] = {
    { "rotation=90", "u", "uint32 90" },
    { "buffer.count=3", "u", "uint32 3" },
    { "rotation=-90", "i", "-90" },
    { "framerate=25", "d", "25.0" },
    { "framerate=12.5", "d", "12.5" },
    { "socket.timeout_ms=100", "i", "100" },
    { "resolution=[1280, 720]", "au", "[uint32 1280, 720]" },
    { "crop=[0, 0, 960, 540]", "au", "[uint32 0, 0, 960, 540]" },
    { "aspect.ratio=4:3", "s", "'4:3'" },
    { "aspect.ratio='4:3'", "s", "'4:3'" },
    { "subformat=NV12", "s", "'NV12'" },
    { "mirror=true", "b", "true" },
  };
  for (const Case &c : cases) {
    std::string why;
    g_autoptr(KeloMap) map = parse(c.arg, &why);
    ASSERT_NE(map, nullptr) << c.arg << ": " << why;
    // Sinking claims a floating reference, which the autoptr then drops at the end of each pass.
    g_autoptr(GVariant) dict = g_variant_ref_sink(kelo_map_to_variant(map));
    ASSERT_EQ(g_variant_n_children(dict), 1u) << c.arg;
    // The dictionary is of type a{sv}, so the value sits two levels down: child 1 of the entry is
    // the variant box, and the box has to be opened. Without the last step the type string would
    // read v in every row.
    g_autoptr(GVariant) entry = g_variant_get_child_value(dict, 0);
    g_autoptr(GVariant) boxed = g_variant_get_child_value(entry, 1);
    g_autoptr(GVariant) value = g_variant_get_variant(boxed);
    EXPECT_STREQ(g_variant_get_type_string(value), c.type) << c.arg;
    // TRUE asks for type annotations. They tell uint32 90 from a plain 90, which GLib reads as
    // int32.
    g_autofree gchar *text = g_variant_print(value, TRUE);
    EXPECT_STREQ(text, c.text) << c.arg;
  }
}

TEST(KeloCtlValues, EnumerationsByNickOrNumber)
{
  struct Case
  {
    const char *arg;
    const char *key;
    guint32 value;
  };
  // Dashes and underscores are interchangeable in names, as the two planar-rgb rows show. A number
  // is accepted too, signed or not: -1 is stored as its 32-bit pattern, 0xFFFFFFFF, which is also
  // what intent=universe gives.
  const Case cases[] = {
    { "format=h264", "format", KELO_FORMAT_H264 },
    { "format=planar-rgb", "format", KELO_FORMAT_PLANAR_RGB },
    { "format=planar_rgb", "format", KELO_FORMAT_PLANAR_RGB },
    { "format=3", "format", KELO_FORMAT_YUV },
    { "format=uint32 8", "format", KELO_FORMAT_RGB },
    { "format=-1", "format", 0xFFFFFFFFu },
    { "intent=default", "intent", KELO_INTENT_DEFAULT },
    { "intent=universe", "intent", 0xFFFFFFFFu },
    { "buffer.strategy=explicit", "buffer.strategy", KELO_BUFFER_STRATEGY_EXPLICIT },
    { "buffer.access=any_rw", "buffer.access", KELO_BUFFER_ACCESS_ANY_RW },
    { "timestamp.type=client_capture_diff", "timestamp.type", KELO_TIMESTAMP_CLIENT_CAPTURE_DIFF },
    { "timestamp.type=client-server-diff", "timestamp.type", KELO_TIMESTAMP_CLIENT_SERVER_DIFF },
    { "h265.profile=main-10", "h265.profile", KELO_H265_PROFILE_MAIN_10 },
  };
  for (const Case &c : cases) {
    std::string why;
    g_autoptr(KeloMap) map = parse(c.arg, &why);
    ASSERT_NE(map, nullptr) << c.arg << ": " << why;
    // One argument must leave exactly one entry, so a name that also set a second key would be
    // caught here.
    EXPECT_EQ(kelo_map_size(map), 1u) << c.arg;
    /* Enumerations are stored as unsigned 32-bit values, whatever the
     * text's own type. */
    EXPECT_EQ(kelo_map_get_uint32(map, c.key, 12345), c.value) << c.arg;
  }
}

// Each argument must be refused and must say why. The text is matched as a fragment, so the
// wording around it may change without breaking the test.
TEST(KeloCtlValues, Refusals)
{
  struct Case
  {
    const char *arg;
    const char *why;
  };
  // The rows fail at different stages. The first two have no usable key or no equals sign, and
  // name=cam is a bare word for a key that does not take one, unlike subformat=NV12 above. The
  // list and nested rows are valid GVariant text, but of types a map has no room for. 99999999999
  // does not fit the 32 bits of an enumeration.
  const Case cases[] = {
    { "format", "expected KEY=VALUE" },
    { "=1", "expected KEY=VALUE" },
    { "name=cam", "invalid value for 'name'" },
    { "format=mpeg2", "one of: none, h264" },
    { "format=true", "expected a number or a name" },
    { "format=uint64 99999999999", "expected a number or a name" },
    { "list=[1, 2, 3]", "cannot hold a value of type 'ai'" },
    { "nested=<1>", "cannot hold a value of type 'v'" },
    { "resolution=640x", "invalid value for 'resolution'" },
  };
  for (const Case &c : cases) {
    std::string why;
    g_autoptr(KeloMap) map = parse(c.arg, &why);
    EXPECT_EQ(map, nullptr) << c.arg;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.arg << ": " << why;
  }
}

TEST(KeloCtlValues, FormatNames)
{
  struct Case
  {
    const char *name;
    guint32 format;
    const char *subformat;
  };
  // A null subformat means that the key must be absent, since EXPECT_STREQ treats null as equal to
  // null only. nv12 and Y800 set two keys at once: the YUV format and the subformat, which comes
  // out in capitals for nv12.
  const Case cases[] = {
    { "h264", KELO_FORMAT_H264, nullptr },
    { "h265", KELO_FORMAT_H265, nullptr },
    { "av1", KELO_FORMAT_AV1, nullptr },
    { "jpeg", KELO_FORMAT_JPEG, nullptr },
    { "avif", KELO_FORMAT_AVIF, nullptr },
    { "yuv", KELO_FORMAT_YUV, nullptr },
    { "nv12", KELO_FORMAT_YUV, "NV12" },
    { "Y800", KELO_FORMAT_YUV, "Y800" },
    { "rgb", KELO_FORMAT_RGB, nullptr },
    { "rgba", KELO_FORMAT_RGBA, nullptr },
    { "planar-rgb", KELO_FORMAT_PLANAR_RGB, nullptr },
  };
  for (const Case &c : cases) {
    // Each row gets its own map. In a shared one the NV12 of an earlier row could still be there
    // when a later row expects no subformat.
    g_autoptr(KeloMap) settings = kelo_map_new();
    ASSERT_TRUE(kelo_ctl_set_format(settings, c.name)) << c.name;
    EXPECT_EQ(kelo_map_get_uint32(settings, "format", 99), c.format) << c.name;
    EXPECT_STREQ(kelo_map_get_string(settings, "subformat", nullptr, nullptr), c.subformat)
        << c.name;
  }
  g_autoptr(KeloMap) settings = kelo_map_new();
  // none is a known name for format=VALUE, yet it is refused as a format to ask for. Both refusals
  // share one map, so the last check shows that neither of them wrote anything.
  EXPECT_FALSE(kelo_ctl_set_format(settings, "none"));
  EXPECT_FALSE(kelo_ctl_set_format(settings, "gif"));
  EXPECT_TRUE(kelo_map_empty(settings));
}

TEST(KeloCtlValues, Numbers)
{
  guint32 n;
  // 4294967295 is the largest 32-bit value. The list below holds the number one above it, which
  // must be refused and not wrap to 0.
  EXPECT_TRUE(kelo_ctl_parse_uint("4294967295", &n));
  EXPECT_EQ(n, 4294967295u);
  // Only plain decimal digits pass. Signs, leading blanks, trailing letters and hexadecimal are
  // forms that the C library's strtoul would take in whole or in part.
  for (const char *bad : { "", "-1", "+1", " 1", "1x", "4294967296", "0x10" })
    EXPECT_FALSE(kelo_ctl_parse_uint(bad, &n)) << bad;
  double d;
  EXPECT_TRUE(kelo_ctl_parse_double("29.97", &d));
  EXPECT_EQ(d, 29.97);
  // 1e999 is well formed but too large for a double, so it is refused like the spelled-out inf.
  // The last entry ends in the letter o, not a zero.
  for (const char *bad : { "", "-1", "inf", "nan", "1e999", "3o" })
    EXPECT_FALSE(kelo_ctl_parse_double(bad, &d)) << bad;
  KeloPair32u size;
  EXPECT_TRUE(kelo_ctl_parse_resolution("1920x1080", &size));
  EXPECT_EQ(size.val[0], 1920u);
  EXPECT_EQ(size.val[1], 1080u);
  // 0x1080 is read as a width of 0 and a height of 1080, not as a hexadecimal number, and a side
  // of 0 is refused. The separator must be a small x.
  for (const char *bad : { "1920", "1920x", "x1080", "0x1080", "1920x0", "1920X1080", "-1x2" })
    EXPECT_FALSE(kelo_ctl_parse_resolution(bad, &size)) << bad;
}

TEST(KeloCtlOutput, JsonOfAMap)
{
  g_autoptr(KeloMap) map = kelo_map_new();
  // The string holds the characters that JSON must escape: a quote, a backslash, a newline and a
  // control byte. The control byte comes last because a hex escape in C++ swallows any hex digits
  // that follow it.
  kelo_map_set_string(map, "name", "say \"hi\"\\\n\x01");
  kelo_map_set_uint32(map, "format", 3);
  kelo_map_set_int16(map, "gain", -2);
  kelo_map_set_boolean(map, "on", TRUE);
  kelo_map_set_double(map, "fps", 12.5);
  // JSON has no way to write infinity, so the output has null in its place.
  kelo_map_set_double(map, "limit", INFINITY);
  kelo_map_set_pair32u(map, "resolution", KeloPair32u{ { 640, 360 } });
  // The largest 64-bit value must keep all its digits, which it would lose on the way through a
  // double.
  kelo_map_set_uint64(map, "big", G_MAXUINT64);
  // Keys come out in alphabetical order, not in the order they were set: big was set last and is
  // printed first.
  EXPECT_EQ(kelo_ctl_map_json(map),
            "{\"big\": 18446744073709551615, \"format\": 3, \"fps\": 12.5, \"gain\": -2, "
            "\"limit\": null, \"name\": \"say \\\"hi\\\"\\\\\\n\\u0001\", \"on\": true, "
            "\"resolution\": [640, 360]}");
  g_autoptr(KeloMap) empty = kelo_map_new();
  EXPECT_EQ(kelo_ctl_map_json(empty), "{}");
}

TEST(KeloCtlContainer, LengthPrefixedUnitsBecomeAnnexB)
{
  // Three units with four-byte big-endian lengths of 2, 1 and 3. Each length gives way to a
  // four-byte start code, so the result keeps the input's 18 bytes. The second length, 0 0 0 1,
  // looks just like a start code, so a check for Annex-B must not accept one found further in.
  const std::uint8_t avcc[] = { 0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0, 0, 0, 3, 0x65, 1, 2 };
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(kelo_ctl_length_prefixed_to_annexb(avcc, sizeof avcc, out));
  const std::vector<std::uint8_t> expected
      = { 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65, 1, 2 };
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(kelo_ctl_is_annexb(avcc, sizeof avcc));
  EXPECT_TRUE(kelo_ctl_is_annexb(out.data(), out.size()));
  const std::uint8_t short_code[] = { 0, 0, 1, 0x65 };
  EXPECT_TRUE(kelo_ctl_is_annexb(short_code, sizeof short_code));

  /* Lengths that do not add up exactly are not length-prefixed data. */
  const std::uint8_t too_long[] = { 0, 0, 0, 9, 0x65, 1 };
  // After the one-byte unit two bytes are left, too few for another length. In too_long the length
  // promises 9 bytes and 2 follow, and in zero the unit would be empty.
  const std::uint8_t trailing[] = { 0, 0, 0, 1, 0x65, 0, 0 };
  const std::uint8_t zero[] = { 0, 0, 0, 0 };
  // The size is taken with sizeof while the name is still an array; inside the pair only a pointer
  // is left.
  for (auto [data, size] :
       { std::pair{ too_long, sizeof too_long }, std::pair{ trailing, sizeof trailing },
         std::pair{ zero, sizeof zero } }) {
    EXPECT_FALSE(kelo_ctl_length_prefixed_to_annexb(data, size, out));
    // On the first pass out still holds the converted units from above, so this shows that a
    // refusal also clears the output.
    EXPECT_TRUE(out.empty());
  }
  EXPECT_FALSE(kelo_ctl_length_prefixed_to_annexb(nullptr, 0, out));
}

TEST(KeloCtlContainer, IvfHeaders)
{
  /* A time base of 1000/30000 s, as a 30000/1000 frame rate records it. */
  auto file = ivf_file_header("AV01", 1280, 720, 1000, 30000, 0x01020304);
  // Numbers are little-endian: 1280 is 0x0500 and appears as 00 05, and 720 is 0x02D0. The rate
  // 30000 (0x7530) stands before the scale 1000 (0x03E8), although the call passes them the other
  // way round.
  const std::uint8_t expected[IVF_FILE_HEADER_SIZE]
      = { 'D',  'K',  'I', 'F', 0,    0,    32, 0, 'A', 'V', '0', '1', 0x00, 0x05, 0xD0, 0x02,
          0x30, 0x75, 0,   0,   0xE8, 0x03, 0,  0, 4,   3,   2,   1,   0,    0,    0,    0 };
  EXPECT_EQ(std::memcmp(file.data(), expected, file.size()), 0);

  // The frame's size takes four bytes and its timestamp eight, low byte first, so the 7 of the low
  // half comes before the 5 of the high half.
  auto frame = ivf_frame_header(0x1234, 0x0000000500000007ull);
  const std::uint8_t expected_frame[IVF_FRAME_HEADER_SIZE]
      = { 0x34, 0x12, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0 };
  EXPECT_EQ(std::memcmp(frame.data(), expected_frame, frame.size()), 0);
}

} // namespace
