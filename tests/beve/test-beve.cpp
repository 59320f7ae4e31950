/* Tests of the binary map encoding: the exact bytes written, every form the
 * reader accepts, and its failures on hostile input. */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "kelo-map-beve.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Spells encoded maps out as bytes and checks them against the encoder and decoder of a qo::map.
// Inputs are written in hex, joined with concat and wrapped by single where one value matters;
// encode and decode then run the code under test and return its output or result code. The case
// tables use a fresh map per case, because decoding adds to the map it is given. A count, length
// or index on the wire is shifted left by two, and its low two bits choose a field of 1, 2, 4 or 8
// bytes: 04 means 1, and 01 01 means 64.
bytes
hex(const char *text)
{
  bytes out;
  std::string digits;
  // Anything but a hex digit is dropped, so spaces only serve the reader and do not separate
  // bytes: "1 23 4" gives 12 34. The cast keeps a negative char out of isxdigit, where it would be
  // undefined behaviour.
  for (const char *c = text; *c; c++)
    if (std::isxdigit(static_cast<unsigned char>(*c)))
      digits += *c;
  // Digits are taken in pairs; a last digit without a partner is ignored.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The first argument is taken by value and extended, so nested calls build a message from left to
// right.
bytes
concat(bytes a, const bytes &b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies the bytes of @v as they lie in memory, which gives the little-endian wire order only on a
// little-endian host.
template <typename T>
bytes
le(T v)
{
  bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// EXPECT is used because ASSERT needs a function returning void. After a failed encode the caller
// still gets the buffer, and its own comparison reports the rest.
bytes
encode(const qo::map &map)
{
  bytes out;
  EXPECT_EQ(kelo_beve_encode(map, out), KELO_BEVE_OK);
  return out;
}

// Adds the entries of @in to @map and returns the result code unchecked, so that tests of failures
// can use it too.
int
decode(qo::map &map, const bytes &in)
{
  /* An exact-size heap copy, so a read past the end is caught by ASan. */
  auto *copy = new std::uint8_t[in.size() ? in.size() : 1];
  // data() of an empty vector may be null, which memcpy does not accept even for zero bytes. The
  // decoder is still told the size is 0.
  if (!in.empty())
    std::memcpy(copy, in.data(), in.size());
  int r = kelo_beve_decode(map, copy, in.size());
  delete[] copy;
  return r;
}

/* One entry under "k" whose value has the bytes @value. */
bytes
single(const bytes &value)
{
  // 03 is the map header, the first 04 a count of one, the second 04 a key length of one, and 6B
  // the letter k.
  return concat(hex("03 04 04 6B"), value);
}

// Returning a std::string makes EXPECT_EQ compare the text, where two const char pointers would be
// compared by address. A failure then prints names instead of numbers.
std::string
name(int code)
{
  return kelo_beve_error_name(code);
}

/* ---- writer ------------------------------------------------------------ */

TEST(BeveEncode, TheIntentSharableExample)
{
  // 08 counts two entries and 18 is the length 6 of "intent". The value 51 01 00 00 00 is a uint32
  // header with a little-endian 1. 20 is the length 8 of "sharable", and false is the single byte
  // 08.
  qo::map map;
  map["intent"] = std::uint32_t{ 1 };
  map["sharable"] = false;
  EXPECT_EQ(encode(map), hex("03 08 18 69 6E 74 65 6E 74 51 01 00 00 00 20 73 68 61 72 61 62 6C "
                             "65 08"));
}

// The integer type decides the header, not the size of the number: the same -2 takes two bytes
// after 29, four after 49 and eight after 69. Arrays carry a header for the element type, then the
// count, so a pair of int32 begins 4C 08 and a quad 4C 10.
TEST(BeveEncode, EachAlternativeHasOneForm)
{
  struct Case
  {
    qo::value value;
    // The bytes expected after the key; single puts the map header and the key before them.
    bytes form;
  };
  const Case cases[] = {
    { std::monostate{}, hex("00") },
    { false, hex("08") },
    { true, hex("18") },
    { std::uint8_t{ 5 }, hex("11 05") },
    { 1.5, concat(hex("61"), le(1.5)) },
    { std::int16_t{ -2 }, hex("29 FE FF") },
    { std::int32_t{ -2 }, hex("49 FE FF FF FF") },
    { std::int64_t{ -2 }, hex("69 FE FF FF FF FF FF FF FF") },
    { std::uint16_t{ 0x1234 }, hex("31 34 12") },
    { std::uint32_t{ 0x12345678 }, hex("51 78 56 34 12") },
    { std::uint64_t{ 1 } << 40, hex("71 00 00 00 00 00 01 00 00") },
    { std::array<std::int32_t, 2>{ -1, 2 }, hex("4C 08 FF FF FF FF 02 00 00 00") },
    { std::array<std::int32_t, 4>{ 1, 2, 3, 4 },
      hex("4C 10 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00") },
    { std::array<std::uint32_t, 2>{ 1920, 1080 }, hex("54 08 80 07 00 00 38 04 00 00") },
    { std::array<std::uint32_t, 4>{ 1, 2, 3, 4 },
      hex("54 10 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00") },
    { std::array<double, 2>{ 0.5, -1.0 }, concat(concat(hex("64 08"), le(0.5)), le(-1.0)) },
    { std::array<double, 4>{ 1, 2, 3, 4 },
      concat(concat(concat(concat(hex("64 10"), le(1.0)), le(2.0)), le(3.0)), le(4.0)) },
    { std::string("abc"), hex("02 0C 61 62 63") },
    { std::string(), hex("02 00") },
  };
  for (const Case &c : cases) {
    qo::map map;
    map["k"] = c.value;
    EXPECT_EQ(encode(map), single(c.form)) << "alternative " << c.value.index();
  }
}

// The boundaries follow from the two bits lost to the width: one byte holds lengths up to 63 (63
// << 2 is FC) and two bytes up to 16383. For 16384 the field is 16384 << 2 | 2, or 0x00010002,
// written 02 00 01 00.
TEST(BeveEncode, SizesUseTheSmallestWidth)
{
  struct Case
  {
    std::size_t length;
    bytes prefix;
  };
  const Case cases[] = {
    { 0, hex("00") },
    { 63, hex("FC") },
    { 64, hex("01 01") },
    { 16383, hex("FD FF") },
    { 16384, hex("02 00 01 00") },
  };
  for (const Case &c : cases) {
    qo::map map;
    // The key carries the length under test, since the empty value adds just one known byte.
    map[std::string(c.length, 'k')] = std::monostate{};
    bytes out = encode(map);
    // Two bytes of map header and count, the length field, the key, and one byte for the value.
    // This has to hold before the slice below is taken from the buffer.
    ASSERT_EQ(out.size(), 2 + c.prefix.size() + c.length + 1);
    EXPECT_EQ(bytes(out.begin() + 2, out.begin() + 2 + c.prefix.size()), c.prefix) << c.length;
  }
  qo::map empty;
  EXPECT_EQ(encode(empty), hex("03 00"));
}

TEST(BeveEncode, ReusedBufferEndsAfterTheLastByte)
{
  qo::map big, small;
  big["key"] = std::string(200, 'x');
  small["a"] = true;
  // The first map takes 209 bytes and the second 5. Bytes left over from the first would show in
  // the final comparison, which covers the length as well.
  bytes out;
  ASSERT_EQ(kelo_beve_encode(big, out), KELO_BEVE_OK);
  ASSERT_EQ(kelo_beve_encode(small, out), KELO_BEVE_OK);
  EXPECT_EQ(out, hex("03 04 04 61 18"));
}

/* ---- reader: what decodes ---------------------------------------------- */

TEST(BeveDecode, RoundTripsEveryAlternativeInKeyOrder)
{
  // Values sit at the edges of their types where sign or width could go wrong. The key of 64
  // letters needs a two-byte length field and the string of 70000 a four-byte one.
  qo::map map;
  map[""] = std::string("empty key");
  map["B"] = std::monostate{};
  map["a"] = true;
  map["ab"] = std::uint8_t{ 0xFF };
  map["b"] = -0.25;
  map["c"] = std::int16_t{ -32768 };
  map["d"] = std::int32_t{ -7 };
  map["e"] = std::int64_t{ -(std::int64_t{ 1 } << 62) };
  map["f"] = std::uint16_t{ 65535 };
  map["g"] = std::uint32_t{ 4000000000u };
  map["h"] = ~std::uint64_t{ 0 };
  map["i"] = std::array<std::int32_t, 2>{ -1, 1 };
  map["j"] = std::array<std::int32_t, 4>{ -1, 1, -2, 2 };
  map["k"] = std::array<std::uint32_t, 2>{ 1920, 1080 };
  map["l"] = std::array<std::uint32_t, 4>{ 0, 1, 2, 0xFFFFFFFFu };
  map["m"] = std::array<double, 2>{ 0.5, 1e300 };
  map["n"] = std::array<double, 4>{ -0.0, 1, 2, 3 };
  map["o"] = std::string(70000, 's');
  map[std::string(64, 'z')] = false;

  bytes wire = encode(map);
  qo::map back;
  ASSERT_EQ(decode(back, wire), KELO_BEVE_OK);
  // The loop below moves both iterators but tests just one for the end, so the sizes must agree
  // first.
  ASSERT_EQ(back.size(), map.size());
  for (auto a = map.begin(), b = back.begin(); a != map.end(); ++a, ++b) {
    EXPECT_EQ(a->first, b->first);
    // The alternative is compared as well as the value, because a number that came back in another
    // integer type would not be a round trip.
    EXPECT_EQ(a->second.index(), b->second.index()) << a->first;
    EXPECT_TRUE(qo::value_equal(a->second, b->second)) << a->first;
  }
}

// A tagged value is 0E, an alternative index, then a value with its own header, which is converted
// to that alternative: 0E 20 49 names index 8, uint32, and supplies an int32. Integers are cut or
// sign-extended, so int64 0x12345 becomes int16 0x2345 and int8 FF becomes a uint64 of all ones.
// Untagged arrays of up to two elements become a pair and those of three or four a quad, with
// zeros filling the rest.
TEST(BeveDecode, AcceptedForms)
{
  struct Case
  {
    const char *what;
    bytes value;
    qo::value expected;
  };
  // An aligned array is 5C, the array header, the count, a padding length, that many padding
  // bytes, then the elements. In 5C 54 08 03 AA BB CC the three padding bytes are skipped whatever
  // they hold. The last case stores 3 in an eight-byte field: the low bits choose the width and 3
  // >> 2 leaves length 0.
  const Case cases[] = {
    { "tagged uint32 from int32", hex("0E 20 49 07 00 00 00"), std::uint32_t{ 7 } },
    { "tagged int16 truncates int64", hex("0E 10 69 45 23 01 00 00 00 00 00"),
      std::int16_t{ 0x2345 } },
    { "tagged uint64 from int8", hex("0E 24 09 FF"), ~std::uint64_t{ 0 } },
    { "tagged double from uint16", hex("0E 0C 31 03 00"), 3.0 },
    { "tagged double from float32", concat(hex("0E 0C 41"), le(0.5f)), 0.5 },
    { "tagged boolean, any high nibble", hex("0E 04 28"), true },
    { "tagged boolean false", hex("0E 04 08"), false },
    { "tagged byte", hex("0E 08 11 2A"), std::uint8_t{ 42 } },
    { "tagged empty", hex("0E 00 00"), std::monostate{} },
    { "tagged string", hex("0E 40 02 04 78"), std::string("x") },
    { "tagged quad from uint8 array", hex("0E 34 14 0C 01 02 03"),
      std::array<std::uint32_t, 4>{ 1, 2, 3, 0 } },
    { "tagged index in a wide field", hex("0E 21 00 49 07 00 00 00"), std::uint32_t{ 7 } },
    { "int8 array, second pass", hex("0C 08 FF 02"), std::array<std::int32_t, 2>{ -1, 2 } },
    { "int8 array of three", hex("0C 0C 01 02 03"), std::array<std::int32_t, 4>{ 1, 2, 3, 0 } },
    /* Floating-point elements never go into an integer array. */
    { "float32 pair stays two doubles", concat(concat(hex("44 08"), le(1.5f)), le(-2.0f)),
      std::array<double, 2>{ 1.5, -2 } },
    { "three float32 become four doubles",
      concat(concat(concat(hex("44 0C"), le(1.5f)), le(-2.0f)), le(0.25f)),
      std::array<double, 4>{ 1.5, -2, 0.25, 0 } },
    { "aligned float32 pair, 3 padding bytes",
      concat(concat(hex("5C 44 08 03 00 00 00"), le(1.5f)), le(-2.0f)),
      std::array<double, 2>{ 1.5, -2 } },
    { "tagged double pair from float32", concat(concat(hex("0E 38 44 08"), le(0.5f)), le(4.0f)),
      std::array<double, 2>{ 0.5, 4 } },
    { "short int32 array", hex("4C 04 05 00 00 00"), std::array<std::int32_t, 2>{ 5, 0 } },
    { "no elements", hex("54 00"), std::array<std::uint32_t, 2>{ 0, 0 } },
    { "three doubles", concat(concat(concat(hex("64 0C"), le(1.0)), le(2.0)), le(3.0)),
      std::array<double, 4>{ 1, 2, 3, 0 } },
    { "aligned uint32 pair", hex("5C 54 08 03 AA BB CC 01 00 00 00 02 00 00 00"),
      std::array<std::uint32_t, 2>{ 1, 2 } },
    { "aligned int32 without padding", hex("5C 4C 04 00 09 00 00 00"),
      std::array<std::int32_t, 2>{ 9, 0 } },
    { "aligned doubles, 7 padding bytes",
      concat(concat(hex("5C 64 08 07 00 00 00 00 00 00 00"), le(1.0)), le(2.0)),
      std::array<double, 2>{ 1, 2 } },
    { "aligned int8 array, second pass", hex("5C 0C 10 00 01 02 03 04"),
      std::array<std::int32_t, 4>{ 1, 2, 3, 4 } },
    { "string length in a wide field", hex("02 03 00 00 00 00 00 00 00"), std::string() },
  };
  for (const Case &c : cases) {
    qo::map map;
    ASSERT_EQ(name(decode(map, single(c.value))), "none") << c.what;
    // Checked before begin() is dereferenced below.
    ASSERT_EQ(map.size(), 1u) << c.what;
    const qo::value &got = map.begin()->second;
    EXPECT_EQ(got.index(), c.expected.index()) << c.what;
    EXPECT_TRUE(qo::value_equal(got, c.expected)) << c.what;
  }
}

TEST(BeveDecode, MapLevelRules)
{
  qo::map map;
  EXPECT_EQ(decode(map, hex("03 00")), KELO_BEVE_OK);
  EXPECT_TRUE(map.empty());

  /* Bits 5-7 of the header are not looked at; bytes after the map neither. */
  EXPECT_EQ(decode(map, hex("E3 04 04 61 18 FF FF 07")), KELO_BEVE_OK);
  EXPECT_EQ(map.size(), 1u);

  /* A count in the widest field. */
  qo::map wide;
  EXPECT_EQ(decode(wide, hex("03 07 00 00 00 00 00 00 00 04 61 08")), KELO_BEVE_OK);
  EXPECT_EQ(wide.size(), 1u);
}

TEST(BeveDecode, LaterKeyReplacesEarlierAndOtherEntriesStay)
{
  qo::map map;
  map["a"] = std::uint32_t{ 1 };
  map["k"] = std::string("old");
  map["z"] = true;
  // Two entries, both under "k": the uint32 1, then the string "ne". Neither "a" nor "z" is on the
  // wire, so they survive only if decoding merges into the map instead of clearing it.
  ASSERT_EQ(decode(map, hex("03 08 04 6B 51 01 00 00 00 04 6B 02 08 6E 65")), KELO_BEVE_OK);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_TRUE(qo::value_equal(map["k"], std::string("ne")));
  EXPECT_TRUE(qo::value_equal(map["a"], std::uint32_t{ 1 }));
  EXPECT_TRUE(qo::value_equal(map["z"], true));
}

TEST(BeveDecode, EmptyValueComesBackEmpty)
{
  qo::map map;
  ASSERT_EQ(decode(map, hex("03 04 04 6B 00")), KELO_BEVE_OK);
  // The count comes first because the subscript below creates a missing key.
  ASSERT_EQ(map.count("k"), 1u);
  EXPECT_EQ(map["k"].index(), qo::EMPTY);
}

/* ---- reader: what fails ------------------------------------------------ */

TEST(BeveDecode, Failures)
{
  struct Case
  {
    const char *what;
    bytes input;
    const char *error;
  };
  // Conversion has limits even with a tag: a floating-point value does not become an integer, a
  // byte comes only from a byte, and a pair does not take three elements. Index 17 is one past the
  // string's 16. For the 2^48 cases, the field 03 00 00 00 00 00 04 00 is 2^50 + 3, and shifting
  // by two gives exactly 2^48, which is readable but names no alternative; starting with 07 it
  // gives 2^48 + 1.
  const Case cases[] = {
    { "no input", {}, "no_read_input" },
    { "object with signed-integer keys", hex("0B 00"), "syntax_error" },
    { "object with unsigned-integer keys", hex("13 00"), "syntax_error" },
    { "not an object", hex("02 00"), "syntax_error" },
    { "header only", hex("03"), "unexpected_end" },
    { "count without entries", hex("03 04"), "unexpected_end" },
    { "count larger than the input", hex("03 FC 00 00"), "unexpected_end" },
    { "truncated count field", hex("03 01"), "unexpected_end" },
    { "key runs past the end", hex("03 04 08 6B"), "unexpected_end" },
    { "key without value", hex("03 04 04 6B"), "unexpected_end" },
    { "truncated uint32", single(hex("51 01 00")), "unexpected_end" },
    { "truncated string", single(hex("02 08 61")), "unexpected_end" },
    { "truncated array", single(hex("4C 08 01 00 00 00")), "unexpected_end" },
    { "unknown header", single(hex("07")), "no_matching_variant_type" },
    { "boolean form 0x28 untagged", single(hex("28")), "no_matching_variant_type" },
    { "typed array of five", single(hex("0C 14 01 02 03 04 05")), "no_matching_variant_type" },
    { "float16 array", single(hex("24 04 00 3C")), "no_matching_variant_type" },
    { "bool typed array", single(hex("1C 04 01")), "no_matching_variant_type" },
    { "tagged index 17", single(hex("0E 44 00")), "no_matching_variant_type" },
    { "tagged index missing", single(hex("0E")), "unexpected_end" },
    { "tagged value missing", single(hex("0E 20")), "unexpected_end" },
    { "tagged uint32 from string", single(hex("0E 20 02 00")), "syntax_error" },
    { "tagged int32 from double", single(hex("0E 14 61 00 00 00 00 00 00 F0 3F")), "syntax_error" },
    { "tagged byte from uint16", single(hex("0E 08 31 01 00")), "syntax_error" },
    { "tagged boolean from 0x00", single(hex("0E 04 00")), "syntax_error" },
    { "tagged empty from false", single(hex("0E 00 08")), "syntax_error" },
    { "tagged pair of three", single(hex("0E 28 0C 0C 01 02 03")), "syntax_error" },
    { "tagged truncated int64", single(hex("0E 18 69 01")), "unexpected_end" },
    { "tagged int32 pair from float32", single(concat(hex("0E 28 44 04"), le(1.0f))),
      "syntax_error" },
    { "tagged uint32 quad from doubles", single(concat(hex("0E 34 64 04"), le(1.0))),
      "syntax_error" },
    /* A padding length of the element width or more fails its own attempt;
     * with no other attempt left the value matches nothing. */
    { "aligned int32, 4 padding bytes", single(hex("5C 4C 04 04 00 00 00 00 01 00 00 00")),
      "no_matching_variant_type" },
    { "aligned double, 8 padding bytes",
      single(concat(hex("5C 64 04 08 00 00 00 00 00 00 00 00"), le(1.0))),
      "no_matching_variant_type" },
    { "aligned int16, 2 padding bytes", single(hex("5C 2C 04 02 00 00 05 00")),
      "no_matching_variant_type" },
    { "aligned int8, 1 padding byte", single(hex("5C 0C 04 01 00 05")),
      "no_matching_variant_type" },
    { "tagged aligned pair, 4 padding bytes",
      single(hex("0E 28 5C 4C 04 04 00 00 00 00 01 00 00 00")), "syntax_error" },
    { "aligned, nothing after 0x5C", single(hex("5C")), "unexpected_end" },
    /* A wide field may hold up to 2^48; above that it is refused. */
    { "tagged index 2^48", single(hex("0E 03 00 00 00 00 00 04 00 00")),
      "no_matching_variant_type" },
    { "tagged index 2^48 + 1", single(hex("0E 07 00 00 00 00 00 04 00 00")), "unexpected_end" },
    { "key length above 2^48", hex("03 04 FF FF FF FF FF FF FF FF"), "unexpected_end" },
  };
  for (const Case &c : cases) {
    qo::map map;
    // EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(name(decode(map, c.input)), c.error) << c.what;
  }
}

TEST(BeveDecode, EveryTruncationFailsCleanly)
{
  qo::map map;
  map["buffer.access"] = std::uint32_t{ 2 };
  map["name"] = std::string("stream");
  map["resolution"] = std::array<std::uint32_t, 2>{ 1920, 1080 };
  map["scale"] = std::array<double, 4>{ 1, 2, 3, 4 };
  map["zz"] = std::int64_t{ -5 };
  bytes wire = encode(map);
  // The count at the front promises five entries, so every shorter prefix lacks something: part of
  // a length, a key, a header or a payload. No cut may pass as a smaller map or be reported as a
  // wrong type.
  for (std::size_t n = 0; n < wire.size(); n++) {
    qo::map partial;
    int r = decode(partial, bytes(wire.begin(), wire.begin() + n));
    EXPECT_EQ(name(r), n == 0 ? "no_read_input" : "unexpected_end") << n;
  }
}

TEST(BeveDecode, FailureKeepsWhatWasDecodedBefore)
{
  qo::map map;
  // Two entries are announced: "a" with true, then "b" with the unknown header 07. The first is
  // stored before the second is read.
  EXPECT_EQ(decode(map, hex("03 08 04 61 18 04 62 07")), KELO_BEVE_NO_MATCHING_VARIANT_TYPE);
  EXPECT_EQ(map.size(), 1u) << "the key whose value failed stays out";
  EXPECT_TRUE(qo::value_equal(map["a"], true));
  /* A key cut off before its value is no entry either. */
  qo::map cut;
  EXPECT_EQ(decode(cut, hex("03 04 04 61")), KELO_BEVE_UNEXPECTED_END);
  EXPECT_TRUE(cut.empty());
}

/* A string is deduced after sixteen failed one-byte attempts; a converted
 * array after the whole strict pass and the scalar half of the second. */
TEST(BeveDecode, FailedAttemptsAreBoundedByTheAllowance)
{
  bytes string_entry = single(hex("02 04 78"));
  qo::map map;
  // Spending the whole allowance already fails: sixteen failed attempts need an allowance of 17.
  // The same edge shows below, where 29 bytes spent need 30.
  EXPECT_EQ(kelo_beve_decode_with_allowance(map, string_entry.data(), string_entry.size(), 16),
            KELO_BEVE_EXCEEDED_MAX_RECURSIVE_DEPTH);
  EXPECT_EQ(kelo_beve_decode_with_allowance(map, string_entry.data(), string_entry.size(), 17),
            KELO_BEVE_OK);

  /* 17 strict attempts + 10 scalar ones, then the pair attempt reads the
   * header and the count of three before the quad attempt succeeds. */
  bytes converted = single(hex("0C 0C 01 02 03"));
  EXPECT_EQ(kelo_beve_decode_with_allowance(map, converted.data(), converted.size(), 29),
            KELO_BEVE_EXCEEDED_MAX_RECURSIVE_DEPTH);
  EXPECT_EQ(kelo_beve_decode_with_allowance(map, converted.data(), converted.size(), 30),
            KELO_BEVE_OK);

  /* Without an explicit budget the allowance is max(8 x input, 1 MiB) + 2.
   * An entry "00 0C 00" (empty key, int8 array of nothing) spends 27 bytes:
   * 38836 of them fit in 1 MiB + 2, one more does not. */
  for (std::size_t count : { 38836u, 38837u }) {
    // The four bytes after the header are placeholders for the count. For 38836 the field is 38836
    // << 2 | 2, or 0x25ED2, stored as D2 5E 02 00.
    bytes input = hex("03 02 00 00 00");
    std::uint32_t field = static_cast<std::uint32_t>(count << 2 | 2);
    std::memcpy(input.data() + 1, &field, sizeof field);
    // 38836 entries spend 1048572 bytes, under the 1048578 allowed; one more brings it to 1048599.
    // Eight times the input stays below 1 MiB here, so the fixed minimum applies.
    for (std::size_t i = 0; i < count; i++)
      input.insert(input.end(), { 0x00, 0x0C, 0x00 });
    qo::map empty_keys;
    EXPECT_EQ(name(decode(empty_keys, input)),
              count == 38836 ? "none" : "exceeded_max_recursive_depth");
  }

  /* Above 1 MiB the allowance grows with the input: these entries spend 4
   * bytes of it per byte of input, 2.4 MB in all. */
  bytes many = hex("03 02 00 04 00"); /* 65536 entries: 36 bytes of failed attempts each */
  const bytes entry = hex("04 00 5C 0C 0C 00 01 02 03");
  for (std::size_t i = 0; i < 65536; i++) {
    many.insert(many.end(), entry.begin(), entry.end());
    // The second byte of the entry just appended is its key letter. Letters repeat after 26
    // entries, so the map ends with 26 keys although 65536 entries are decoded.
    many[many.size() - entry.size() + 1] = static_cast<std::uint8_t>('a' + i % 26);
  }
  qo::map big;
  // The input has 589829 bytes and allows about 4.7 MB of failed attempts; 1 MiB alone would stop
  // it.
  EXPECT_EQ(decode(big, many), KELO_BEVE_OK);
  EXPECT_EQ(big.size(), 26u);
}

TEST(BeveErrorName, NamesEveryCode)
{
  EXPECT_EQ(name(KELO_BEVE_OK), "none");
  EXPECT_EQ(name(KELO_BEVE_NO_READ_INPUT), "no_read_input");
  EXPECT_EQ(name(KELO_BEVE_EXCEEDED_MAX_RECURSIVE_DEPTH), "exceeded_max_recursive_depth");
  EXPECT_EQ(name(KELO_BEVE_UNEXPECTED_END), "unexpected_end");
  EXPECT_EQ(name(KELO_BEVE_SYNTAX_ERROR), "syntax_error");
  EXPECT_EQ(name(KELO_BEVE_NO_MATCHING_VARIANT_TYPE), "no_matching_variant_type");
  // These codes are passed as plain numbers. 71 still has a name and 72 does not, which fixes the
  // upper end; a negative code must also give "unknown".
  EXPECT_EQ(name(1), "version_mismatch");
  EXPECT_EQ(name(50), "get_wrong_type");
  EXPECT_EQ(name(71), "exceeded_max_expansion");
  EXPECT_EQ(name(72), "unknown");
  EXPECT_EQ(name(-1), "unknown");
}

} // namespace
