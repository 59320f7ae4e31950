/* map-test.cpp: KeloMap through the exported interface of the shared
 * object: typed access, the store rule, ordering, comparison, filtering,
 * merging, conversion to and from GVariant and the text dump. */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <kelostream.h>

#include "map-capture.h"

/* Value structures compare by their bytes: they hold nothing but val. */
static bool
operator==(KeloPair32i a, KeloPair32i b)
{
  // Comparing bytes is exact here because the members are integers with no padding between them.
  return !std::memcmp(&a, &b, sizeof a);
}
// These operators stand outside the unnamed namespace, beside the global types they compare, so
// that the answer() template below finds them through its argument types.
static bool
operator==(KeloPair32u a, KeloPair32u b)
{
  return !std::memcmp(&a, &b, sizeof a);
}
static bool
operator==(KeloQuad32i a, KeloQuad32i b)
{
  return !std::memcmp(&a, &b, sizeof a);
}
static bool
operator==(KeloQuad32u a, KeloQuad32u b)
{
  return !std::memcmp(&a, &b, sizeof a);
}

namespace {

using Setter = void (*)(KeloMap *, const gchar *);

/* One key per alternative that a public setter can produce. */
struct Stored
{
  // Also names the expected results in the tables further down, so renaming a key means changing
  // those too.
  const char *key;
  Setter set;
};

// The values are picked to reveal a wrong reading: signed types hold negative numbers, and the
// unsigned 32-bit one holds its maximum, which a signed reading would turn into -1. None of them
// equals a default that the getter table passes.
const Stored one_of_each[] = {
  { "b", [](KeloMap *m, const gchar *k) { kelo_map_set_boolean(m, k, TRUE); } },
  { "y", [](KeloMap *m, const gchar *k) { kelo_map_set_byte(m, k, 5); } },
  { "d", [](KeloMap *m, const gchar *k) { kelo_map_set_double(m, k, 1.5); } },
  { "n", [](KeloMap *m, const gchar *k) { kelo_map_set_int16(m, k, -2); } },
  { "i", [](KeloMap *m, const gchar *k) { kelo_map_set_int32(m, k, -3); } },
  { "x", [](KeloMap *m, const gchar *k) { kelo_map_set_int64(m, k, -4); } },
  { "q", [](KeloMap *m, const gchar *k) { kelo_map_set_uint16(m, k, 6); } },
  { "u", [](KeloMap *m, const gchar *k) { kelo_map_set_uint32(m, k, 0xffffffffu); } },
  { "t", [](KeloMap *m, const gchar *k) { kelo_map_set_uint64(m, k, 8); } },
  { "pi",
    [](KeloMap *m, const gchar *k) {
      kelo_map_set_pair32i(m, k, { { -1, 2 } });
    } },
  { "qi",
    [](KeloMap *m, const gchar *k) {
      kelo_map_set_quad32i(m, k, { { 1, -2, 3, -4 } });
    } },
  { "pu",
    [](KeloMap *m, const gchar *k) {
      kelo_map_set_pair32u(m, k, { { 1920, 1080 } });
    } },
  { "qu",
    [](KeloMap *m, const gchar *k) {
      kelo_map_set_quad32u(m, k, { { 1, 2, 3, 4 } });
    } },
  { "qd",
    [](KeloMap *m, const gchar *k) {
      const gdouble v[4] = { 0.5, -1.0, 2.0, 4.25 };
      kelo_map_set_doublex4(m, k, v);
    } },
  { "s", [](KeloMap *m, const gchar *k) { kelo_map_set_string(m, k, "Y800"); } },
};

KeloMap *
map_of_each()
{
  // The keys in the table are distinct, so the map has as many entries as the table has rows. The
  // caller owns the map.
  KeloMap *m = kelo_map_new();
  for (const Stored &s : one_of_each)
    s.set(m, s.key);
  return m;
}

/* A getter answers 1 when it returned the stored value, 0 when it returned
 * the default, -1 for anything else. */
struct Getter
{
  const char *name;
  // The key in one_of_each whose value this getter must return; on any other key it must give its
  // default.
  const char *accepts;
  // Has no captures, so the stored value and the default are written into each probe and must
  // match the setter table.
  int (*probe)(const KeloMap *, const gchar *);
};

template <typename T>
int
answer(T got, T stored, T def)
{
  // The stored value and the default have to differ, or the answer 0 could never be given.
  return got == stored ? 1 : got == def ? 0 : -1;
}

// Takes over @got and frees it. Passing the expected arrays by reference lets the compiler deduce
// their length, so the two always have the same number of elements.
template <typename T, std::size_t N>
int
array_answer(T *got, const T (&stored)[N], const T (&def)[N])
{
  // NULL counts as a wrong answer, because the probes pass a default and the getter must then
  // return an array.
  int r = !got                                       ? -1
          : !std::memcmp(got, stored, sizeof stored) ? 1
          : !std::memcmp(got, def, sizeof def)       ? 0
                                                     : -1;
  g_free(got);
  return r;
}

const Getter getters[] = {
  { "boolean", "b",
    [](const KeloMap *m, const gchar *k) {
      // Compared with TRUE itself, so another nonzero value gives -1 instead of passing as true.
      gboolean got = kelo_map_get_boolean(m, k, FALSE);
      return got == TRUE ? 1 : got == FALSE ? 0 : -1;
    } },
  { "byte", "y",
    [](const KeloMap *m, const gchar *k) {
      return answer<guint8>(kelo_map_get_byte(m, k, 99), 5, 99);
    } },
  { "int16", "n",
    [](const KeloMap *m, const gchar *k) {
      return answer<gint16>(kelo_map_get_int16(m, k, 99), -2, 99);
    } },
  { "int32", "i",
    [](const KeloMap *m, const gchar *k) {
      return answer<gint32>(kelo_map_get_int32(m, k, 99), -3, 99);
    } },
  { "int64", "x",
    [](const KeloMap *m, const gchar *k) {
      return answer<gint64>(kelo_map_get_int64(m, k, 99), -4, 99);
    } },
  { "uint16", "q",
    [](const KeloMap *m, const gchar *k) {
      return answer<guint16>(kelo_map_get_uint16(m, k, 99), 6, 99);
    } },
  { "uint32", "u",
    [](const KeloMap *m, const gchar *k) {
      return answer<guint32>(kelo_map_get_uint32(m, k, 99), 0xffffffffu, 99);
    } },
  { "uint64", "t",
    [](const KeloMap *m, const gchar *k) {
      return answer<guint64>(kelo_map_get_uint64(m, k, 99), 8, 99);
    } },
  { "pair32i", "pi",
    [](const KeloMap *m, const gchar *k) {
      KeloPair32i def = { { 7, 7 } };
      return answer(kelo_map_get_pair32i(m, k, def), KeloPair32i{ { -1, 2 } }, def);
    } },
  { "quad32i", "qi",
    [](const KeloMap *m, const gchar *k) {
      KeloQuad32i def = { { 7, 7, 7, 7 } };
      return answer(kelo_map_get_quad32i(m, k, def), KeloQuad32i{ { 1, -2, 3, -4 } }, def);
    } },
  { "pair32u", "pu",
    [](const KeloMap *m, const gchar *k) {
      KeloPair32u def = { { 7, 7 } };
      return answer(kelo_map_get_pair32u(m, k, def), KeloPair32u{ { 1920, 1080 } }, def);
    } },
  { "quad32u", "qu",
    [](const KeloMap *m, const gchar *k) {
      KeloQuad32u def = { { 7, 7, 7, 7 } };
      return answer(kelo_map_get_quad32u(m, k, def), KeloQuad32u{ { 1, 2, 3, 4 } }, def);
    } },
  { "uint32x2", "pu",
    [](const KeloMap *m, const gchar *k) {
      // Reads the key that the pair32u setter wrote: the array getter and the structure getter
      // share one stored type.
      const guint32 def[2] = { 7, 7 }, stored[2] = { 1920, 1080 };
      return array_answer(kelo_map_get_uint32x2(m, k, def), stored, def);
    } },
  { "uint32x4", "qu",
    [](const KeloMap *m, const gchar *k) {
      const guint32 def[4] = { 7, 7, 7, 7 }, stored[4] = { 1, 2, 3, 4 };
      return array_answer(kelo_map_get_uint32x4(m, k, def), stored, def);
    } },
  { "doublex4", "qd",
    [](const KeloMap *m, const gchar *k) {
      const gdouble def[4] = { 7, 7, 7, 7 }, stored[4] = { 0.5, -1.0, 2.0, 4.25 };
      return array_answer(kelo_map_get_doublex4(m, k, def), stored, def);
    } },
  { "string", "s",
    [](const KeloMap *m, const gchar *k) {
      static const char def[] = "def";
      gsize n = 0;
      const gchar *got = kelo_map_get_string(m, k, &n, def);
      // The address tells whether the default itself came back and not a copy of it; its length 3
      // must be reported too.
      if (got == def)
        return n == 3 ? 0 : -1;
      return std::strcmp(got, "Y800") == 0 && n == 4 ? 1 : -1;
    } },
};

// Tries 16 getters on 15 keys. get_double is left out because it converts some other types and has
// a test of its own.
TEST(MapGet, ReturnsTheStoredValueOnlyForItsOwnType)
{
  g_autoptr(KeloMap) m = map_of_each();
  // Guards the loops below: two rows with the same key would replace one another and make the
  // table's expectations meaningless.
  ASSERT_EQ(kelo_map_size(m), G_N_ELEMENTS(one_of_each));
  for (const Getter &g : getters) {
    for (const Stored &s : one_of_each)
      EXPECT_EQ(g.probe(m, s.key), std::strcmp(g.accepts, s.key) == 0 ? 1 : 0)
          << "get_" << g.name << " on key " << s.key;
    EXPECT_EQ(g.probe(m, "missing"), 0) << "get_" << g.name;
  }
}

// Types of up to 32 bits fit a double exactly and are converted. The 64-bit integers are not, even
// when the number is small: -4 and 8 both give the default. Arrays and strings give the default as
// well.
TEST(MapGetDouble, ConvertsNarrowIntegersOnly)
{
  g_autoptr(KeloMap) m = map_of_each();
  const struct
  {
    const char *key;
    double expected;
  } cases[] = {
    { "d", 1.5 },  { "b", 1.0 },        { "y", 5.0 },          { "n", -2.0 },
    { "q", 6.0 },  { "i", -3.0 },       { "u", 4294967295.0 }, /* unsigned stays unsigned */
    { "x", 0.25 }, { "t", 0.25 },       { "pi", 0.25 },        { "qd", 0.25 },
    { "s", 0.25 }, { "missing", 0.25 },
  };
  for (const auto &c : cases)
    EXPECT_EQ(kelo_map_get_double(m, c.key, 0.25), c.expected) << c.key;

  // A stored FALSE must read as 0.0, which tells it from a missing key, where 0.25 would come
  // back.
  kelo_map_set_boolean(m, "f", FALSE);
  EXPECT_EQ(kelo_map_get_double(m, "f", 0.25), 0.0);
}

TEST(MapSet, BooleanIsStoredAndDefaultedAsZeroOrOne)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  // The 5 is reduced to 1 on storing, which the double getter confirms by reading 1.0. The default
  // 7 is reduced in the same way on reading.
  kelo_map_set_boolean(m, "b", 5);
  EXPECT_EQ(kelo_map_get_boolean(m, "b", FALSE), 1);
  EXPECT_EQ(kelo_map_get_boolean(m, "missing", 7), 1);
  EXPECT_EQ(kelo_map_get_double(m, "b", 0.0), 1.0);
}

// A key has one value of one type. Storing another type replaces both, so the getter for the old
// type then gives its default.
TEST(MapSet, ReplacesTheValueAndTypeOfAnExistingKey)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  kelo_map_set_string(m, "k", "abc");
  kelo_map_set_uint32(m, "k", 1);
  EXPECT_EQ(kelo_map_size(m), 1u);
  EXPECT_EQ(kelo_map_get_uint32(m, "k", 0), 1u);
  // Starts at 99 so that the write can be seen: the size must become 1, the length of the default,
  // and not keep the old string's 3.
  gsize n = 99;
  EXPECT_STREQ(kelo_map_get_string(m, "k", &n, "d"), "d");
  EXPECT_EQ(n, 1u);

  kelo_map_set_string(m, "k", "again");
  EXPECT_STREQ(kelo_map_get_string(m, "k", nullptr, nullptr), "again");
  EXPECT_EQ(kelo_map_get_uint32(m, "k", 0), 0u);
}

TEST(MapGetString, DefaultsAndSizes)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  gsize n = 99;
  // A NULL default is allowed and is reported with size 0.
  EXPECT_EQ(kelo_map_get_string(m, "missing", &n, nullptr), nullptr);
  EXPECT_EQ(n, 0u);
  static const char def[] = "default";
  EXPECT_EQ(kelo_map_get_string(m, "missing", &n, def), def);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(kelo_map_dup_string(m, "missing", nullptr), nullptr);

  // A stored empty string is a value: the getter returns it with size 0 and does not fall back to
  // the default.
  kelo_map_set_string(m, "e", "");
  EXPECT_STREQ(kelo_map_get_string(m, "e", &n, def), "");
  EXPECT_EQ(n, 0u);

  kelo_map_set_string(m, "s", "value");
  g_autofree gchar *dup = kelo_map_dup_string(m, "s", def);
  EXPECT_STREQ(dup, "value");
  // The duplicate must be separate memory, since its owner frees it while the map keeps its own
  // string. The same goes for a duplicated default, checked below.
  EXPECT_NE(dup, kelo_map_get_string(m, "s", nullptr, nullptr));
  g_autofree gchar *dup_def = kelo_map_dup_string(m, "missing", def);
  EXPECT_STREQ(dup_def, def);
  EXPECT_NE(dup_def, def);
}

TEST(MapGetString, PointerSurvivesChangesToOtherKeys)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  // Too long for an inline buffer, so the pointer leads to memory that only a change to this entry
  // should release.
  kelo_map_set_string(m, "m.key", "a value longer than any small-string buffer");
  const gchar *p = kelo_map_get_string(m, "m.key", nullptr, nullptr);
  // The first letters run from a to z, so new keys land on both sides of "m.key"; the number keeps
  // all 500 distinct. A container that moved its entries while growing would fail the address
  // check after the loop.
  for (int i = 0; i < 500; i++) {
    g_autofree gchar *key = g_strdup_printf("%c.%d", 'a' + i % 26, i);
    kelo_map_set_string(m, key, key);
  }
  // Removing a neighbour and changing another's type must leave the pointer valid too. Both keys
  // exist: they were made for i = 0 and i = 1.
  kelo_map_remove(m, "a.0");
  kelo_map_set_uint32(m, "b.1", 3);
  EXPECT_EQ(kelo_map_get_string(m, "m.key", nullptr, nullptr), p);
  EXPECT_STREQ(p, "a value longer than any small-string buffer");
}

TEST(MapArrays, NullArgumentsAndDefaults)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  // A NULL array stores zeros, it does not skip the store or remove the key. The defaults of 9
  // below would show a missing entry.
  kelo_map_set_uint32x2(m, "p", nullptr);
  kelo_map_set_uint32x4(m, "q", nullptr);
  kelo_map_set_doublex4(m, "d", nullptr);
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_TRUE((kelo_map_get_pair32u(m, "p", { { 9, 9 } }) == KeloPair32u{ { 0, 0 } }));
  EXPECT_TRUE((kelo_map_get_quad32u(m, "q", { { 9, 9, 9, 9 } }) == KeloQuad32u{ { 0, 0, 0, 0 } }));
  // With a NULL default, a non-null result proves that the entry exists.
  g_autofree gdouble *d = kelo_map_get_doublex4(m, "d", nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d[0] == 0.0 && d[1] == 0.0 && d[2] == 0.0 && d[3] == 0.0);

  // A missing key with a NULL default gives NULL, not an array of zeros.
  EXPECT_EQ(kelo_map_get_uint32x2(m, "missing", nullptr), nullptr);
  EXPECT_EQ(kelo_map_get_uint32x4(m, "missing", nullptr), nullptr);
  EXPECT_EQ(kelo_map_get_doublex4(m, "missing", nullptr), nullptr);

  /* The two views of the pair and quad alternatives read each other. */
  const guint32 pair[2] = { 1920, 1080 }, quad[4] = { 1, 2, 3, 4 };
  kelo_map_set_uint32x2(m, "p", pair);
  kelo_map_set_uint32x4(m, "q", quad);
  EXPECT_TRUE((kelo_map_get_pair32u(m, "p", { { 9, 9 } }) == KeloPair32u{ { 1920, 1080 } }));
  EXPECT_TRUE((kelo_map_get_quad32u(m, "q", { { 9, 9, 9, 9 } }) == KeloQuad32u{ { 1, 2, 3, 4 } }));
  // The same two numbers read as signed give the default: the signed and unsigned pairs are
  // different types.
  EXPECT_TRUE((kelo_map_get_pair32i(m, "p", { { 9, 9 } }) == KeloPair32i{ { 9, 9 } }));
}

TEST(MapOrder, KeysIterateInUnsignedByteOrder)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  /* "\xc3\xa9" starts with a byte above 0x7f: it sorts last only when
   * bytes compare unsigned. */
  for (const char *key : { "b", "\xc3\xa9", "ab", "a", "B", "" })
    kelo_map_set_byte(m, key, 1);
  std::string text = capture_stdout([&] { kelo_map_dump(m); });
  // The longest keys have 2 bytes, so the empty key gets two dashes and "B" gets one. The last key
  // is one character but two bytes and gets none: the width counts bytes.
  EXPECT_EQ(text, "''--: <byte 0x01>\n"
                  "'B'-: <byte 0x01>\n"
                  "'a'-: <byte 0x01>\n"
                  "'ab': <byte 0x01>\n"
                  "'b'-: <byte 0x01>\n"
                  "'\xc3\xa9': <byte 0x01>\n");
  // The empty string is a valid key, not a missing one.
  EXPECT_TRUE(kelo_map_contains(m, ""));
}

TEST(MapContains, ListsAndRemoval)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  kelo_map_set_uint32(m, "a", 1);
  kelo_map_set_uint32(m, "ab", 2);
  kelo_map_set_uint32(m, "c", 3);

  EXPECT_TRUE(kelo_map_contains(m, "ab"));
  EXPECT_FALSE(kelo_map_contains(m, "b"));
  // An empty list asks for nothing, so the answer is TRUE.
  EXPECT_TRUE(kelo_map_contains_va(m, (const char *)nullptr));
  EXPECT_TRUE(kelo_map_contains_va(m, "a", "ab", "c", nullptr));
  // The missing key sits between two present ones, so a check of just the first or last name would
  // not do.
  EXPECT_FALSE(kelo_map_contains_va(m, "a", "missing", "c", nullptr));
  const gchar *none[] = { nullptr };
  const gchar *all[] = { "c", "a", nullptr };
  const gchar *some[] = { "c", "x", "a", nullptr };
  EXPECT_TRUE(kelo_map_contains_strv(m, none));
  EXPECT_TRUE(kelo_map_contains_strv(m, all));
  EXPECT_FALSE(kelo_map_contains_strv(m, some));

  // Removing a key that is not there changes nothing.
  kelo_map_remove(m, "missing");
  EXPECT_EQ(kelo_map_size(m), 3u);
  kelo_map_remove(m, "ab");
  EXPECT_FALSE(kelo_map_contains(m, "ab"));
  EXPECT_TRUE(kelo_map_contains(m, "a"));

  kelo_map_set_uint32(m, "d", 4);
  // The map holds "a", "c" and "d" here. Only "a" is found, which leaves two.
  kelo_map_remove_va(m, "a", "missing", nullptr);
  EXPECT_EQ(kelo_map_size(m), 2u);
  // "c" is listed twice; the second time it is already gone, which must be harmless.
  const gchar *rest[] = { "c", "d", "c", nullptr };
  kelo_map_remove_strv(m, rest);
  EXPECT_TRUE(kelo_map_empty(m));
}

TEST(MapObject, NullMapsCloneSwapAndClear)
{
  // Size, emptiness and cloning accept NULL as an empty map. The clone is a real, empty object and
  // not NULL.
  EXPECT_EQ(kelo_map_size(nullptr), 0u);
  EXPECT_TRUE(kelo_map_empty(nullptr));
  g_autoptr(KeloMap) from_null = kelo_map_clone(nullptr);
  ASSERT_TRUE(KELO_IS_MAP(from_null));
  EXPECT_TRUE(kelo_map_empty(from_null));
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(from_null), "KeloMap");
  EXPECT_EQ(g_type_parent(KELO_TYPE_MAP), G_TYPE_OBJECT);

  g_autoptr(KeloMap) a = map_of_each();
  g_autoptr(KeloMap) copy = kelo_map_clone(a);
  EXPECT_TRUE(kelo_map_equals(a, copy));
  // Different addresses show that the clone has its own string, so the change to the original
  // below does not reach it.
  EXPECT_NE(kelo_map_get_string(a, "s", nullptr, nullptr),
            kelo_map_get_string(copy, "s", nullptr, nullptr));
  kelo_map_set_string(a, "s", "changed");
  EXPECT_STREQ(kelo_map_get_string(copy, "s", nullptr, nullptr), "Y800");

  g_autoptr(KeloMap) b = kelo_map_new();
  kelo_map_set_uint32(b, "only-b", 1);
  // Follows the string through the swap: the pointer stays good, but the entry then belongs to the
  // other map.
  const gchar *p = kelo_map_get_string(a, "s", nullptr, nullptr);
  kelo_map_swap(a, b);
  EXPECT_EQ(kelo_map_size(a), 1u);
  EXPECT_TRUE(kelo_map_contains(a, "only-b"));
  EXPECT_EQ(kelo_map_size(b), G_N_ELEMENTS(one_of_each));
  /* Entries moved with their storage: nothing was copied. */
  EXPECT_EQ(kelo_map_get_string(b, "s", nullptr, nullptr), p);

  // Swapping a map with itself must keep its entries and their addresses.
  kelo_map_swap(b, b);
  EXPECT_EQ(kelo_map_size(b), G_N_ELEMENTS(one_of_each));
  EXPECT_EQ(kelo_map_get_string(b, "s", nullptr, nullptr), p);

  kelo_map_clear(b);
  EXPECT_TRUE(kelo_map_empty(b));
  EXPECT_FALSE(kelo_map_contains(b, "s"));
}

TEST(MapGetVariant, EachTypeAndTheDefault)
{
  g_autoptr(KeloMap) m = map_of_each();
  // The text is GVariant's own with types annotated. Booleans, 32-bit signed integers, doubles and
  // strings need no prefix there, and in an array just the first element carries one.
  const struct
  {
    const char *key, *text;
  } cases[] = {
    { "b", "true" },
    { "y", "byte 0x05" },
    { "d", "1.5" },
    { "n", "int16 -2" },
    { "i", "-3" },
    { "x", "int64 -4" },
    { "q", "uint16 6" },
    { "u", "uint32 4294967295" },
    { "t", "uint64 8" },
    { "pi", "[-1, 2]" },
    { "qi", "[1, -2, 3, -4]" },
    { "pu", "[uint32 1920, 1080]" },
    { "qu", "[uint32 1, 2, 3, 4]" },
    { "qd", "[0.5, -1.0, 2.0, 4.25]" },
    { "s", "'Y800'" },
  };
  for (const auto &c : cases) {
    // Held in a plain pointer first, because the floating state has to be checked before the
    // reference is sunk.
    GVariant *v = kelo_map_get_variant(m, c.key, nullptr);
    ASSERT_NE(v, nullptr) << c.key;
    EXPECT_TRUE(g_variant_is_floating(v)) << c.key;
    g_autoptr(GVariant) owned = g_variant_ref_sink(v);
    g_autofree gchar *text = g_variant_print(owned, TRUE);
    EXPECT_STREQ(text, c.text) << c.key;
  }

  // Sunk before use, so this test owns it. The getter must return this very object and not a copy.
  g_autoptr(GVariant) def = g_variant_ref_sink(g_variant_new_uint32(1));
  EXPECT_EQ(kelo_map_get_variant(m, "missing", def), def);
  EXPECT_FALSE(g_variant_is_floating(def));
  EXPECT_EQ(kelo_map_get_variant(m, "missing", nullptr), nullptr);
}

TEST(MapGetVariant, InvalidUtf8BecomesReplacementCharacters)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  // The byte 0xff cannot occur in UTF-8. The literal is split so that the "b" is not read as part
  // of the hex escape.
  kelo_map_set_string(m, "s",
                      "a\xff"
                      "b");
  kelo_map_set_uint32(m, "k\xfe", 1);
  g_autoptr(GVariant) v = g_variant_ref_sink(kelo_map_get_variant(m, "s", nullptr));
  EXPECT_STREQ(g_variant_get_string(v, nullptr), "a\xef\xbf\xbd"
                                                 "b");

  g_autoptr(GVariant) dict = g_variant_ref_sink(kelo_map_to_variant(m));
  // The key is converted like a string value, so the dictionary has to be searched by the replaced
  // name.
  g_autoptr(GVariant) k = g_variant_lookup_value(dict, "k\xef\xbf\xbd", G_VARIANT_TYPE_UINT32);
  EXPECT_NE(k, nullptr);
  std::string text = capture_stdout([&] { kelo_map_dump(m); });
  // The dump writes the key's bytes as stored but takes the value from its GVariant form, so 0xfe
  // stays while the 0xff in the value has become U+FFFD. The longer key has 2 bytes, hence one
  // dash after 's'.
  EXPECT_EQ(text, "'k\xfe': <uint32 1>\n'"
                  "s'-: <'a\xef\xbf\xbd"
                  "b'>\n");
}

/* Sets a value by a table row; NULL leaves the key missing. */
struct Compare
{
  const char *what;
  Setter lhs, rhs;
  // Equality holds in both directions; "updates" has one: whether taking the right side's value
  // would change the left side.
  bool equals, updates;
};

// In each row "updates" is true when the right side has a value that is not equal to the left's.
// So "u32 5 / missing" is neither equal nor an update, while NaN over NaN is an update, because
// NaN never equals itself.
const Compare compares[] = {
  { "both missing", nullptr, nullptr, true, false },
  { "u32 5 / i32 5", [](KeloMap *m, const gchar *k) { kelo_map_set_uint32(m, k, 5); },
    [](KeloMap *m, const gchar *k) { kelo_map_set_int32(m, k, 5); }, false, true },
  { "u32 5 / u32 5", [](KeloMap *m, const gchar *k) { kelo_map_set_uint32(m, k, 5); },
    [](KeloMap *m, const gchar *k) { kelo_map_set_uint32(m, k, 5); }, true, false },
  { "u32 5 / u32 6", [](KeloMap *m, const gchar *k) { kelo_map_set_uint32(m, k, 5); },
    [](KeloMap *m, const gchar *k) { kelo_map_set_uint32(m, k, 6); }, false, true },
  { "missing / u32 5", nullptr, [](KeloMap *m, const gchar *k) { kelo_map_set_uint32(m, k, 5); },
    false, true },
  { "u32 5 / missing", [](KeloMap *m, const gchar *k) { kelo_map_set_uint32(m, k, 5); }, nullptr,
    false, false },
  { "NaN / NaN", [](KeloMap *m, const gchar *k) { kelo_map_set_double(m, k, NAN); },
    [](KeloMap *m, const gchar *k) { kelo_map_set_double(m, k, NAN); }, false, true },
  { "0.0 / -0.0", [](KeloMap *m, const gchar *k) { kelo_map_set_double(m, k, 0.0); },
    [](KeloMap *m, const gchar *k) { kelo_map_set_double(m, k, -0.0); }, true, false },
  { "\"ab\" / \"ab\"", [](KeloMap *m, const gchar *k) { kelo_map_set_string(m, k, "ab"); },
    [](KeloMap *m, const gchar *k) { kelo_map_set_string(m, k, "ab"); }, true, false },
  { "\"ab\" / \"abc\"", [](KeloMap *m, const gchar *k) { kelo_map_set_string(m, k, "ab"); },
    [](KeloMap *m, const gchar *k) { kelo_map_set_string(m, k, "abc"); }, false, true },
  { "pair / other pair",
    [](KeloMap *m, const gchar *k) {
      kelo_map_set_pair32u(m, k, { { 1, 2 } });
    },
    [](KeloMap *m, const gchar *k) {
      kelo_map_set_pair32u(m, k, { { 1, 3 } });
    },
    false, true },
  { "pair32u / pair32i",
    [](KeloMap *m, const gchar *k) {
      // Holds the same numbers as the signed pair on the right, so only the type tells them apart.
      kelo_map_set_pair32u(m, k, { { 1, 2 } });
    },
    [](KeloMap *m, const gchar *k) {
      kelo_map_set_pair32i(m, k, { { 1, 2 } });
    },
    false, true },
  { "quad of NaN / same",
    [](KeloMap *m, const gchar *k) {
      // The NaN sits in the middle of otherwise equal elements. A comparison of raw bytes would
      // call the two arrays equal; one element by element does not.
      const gdouble v[4] = { 1, NAN, 2, 3 };
      kelo_map_set_doublex4(m, k, v);
    },
    [](KeloMap *m, const gchar *k) {
      const gdouble v[4] = { 1, NAN, 2, 3 };
      kelo_map_set_doublex4(m, k, v);
    },
    false, true },
};

TEST(MapCompare, EntryEqualsEntryUpdatesAndWholeMaps)
{
  for (const Compare &c : compares) {
    g_autoptr(KeloMap) lhs = kelo_map_new();
    g_autoptr(KeloMap) rhs = kelo_map_new();
    // Both sides share this entry, so the whole-map results depend on "k" alone and the list
    // comparisons have one key that always matches.
    kelo_map_set_uint32(lhs, "same", 1);
    kelo_map_set_uint32(rhs, "same", 1);
    if (c.lhs)
      c.lhs(lhs, "k");
    if (c.rhs)
      c.rhs(rhs, "k");
    EXPECT_EQ(kelo_map_entry_equals(lhs, rhs, "k"), c.equals) << c.what;
    EXPECT_EQ(kelo_map_entry_equals(rhs, lhs, "k"), c.equals) << c.what;
    EXPECT_EQ(kelo_map_entry_updates(lhs, rhs, "k"), c.updates) << c.what;
    // With "k" on one side only, the maps also differ in size, so the whole-map result agrees with
    // the one for the entry.
    EXPECT_EQ(kelo_map_equals(lhs, rhs), c.equals) << c.what;
    EXPECT_EQ(kelo_map_equals_va(lhs, rhs, "same", "k", nullptr), c.equals) << c.what;
    // The same list turned round: the difference must be found whether it comes first or last.
    EXPECT_EQ(kelo_map_equals_va(lhs, rhs, "k", "same", nullptr), c.equals) << c.what;
    const gchar *names[] = { "k", "same", nullptr };
    EXPECT_EQ(kelo_map_equals_strv(lhs, rhs, names), c.equals) << c.what;
  }
}

TEST(MapCompare, WholeMapsAndEmptyLists)
{
  g_autoptr(KeloMap) a = kelo_map_new();
  g_autoptr(KeloMap) b = kelo_map_new();
  EXPECT_TRUE(kelo_map_equals(a, b));

  kelo_map_set_uint32(a, "k", 1);
  EXPECT_TRUE(kelo_map_equals(a, a));
  EXPECT_FALSE(kelo_map_equals(a, b));
  kelo_map_set_uint32(b, "j", 1);
  EXPECT_FALSE(kelo_map_equals(a, b)); /* same size and value, other key */
  kelo_map_remove(b, "j");
  kelo_map_set_uint32(b, "k\xff", 1);
  EXPECT_FALSE(kelo_map_equals(a, b)); /* a key that extends the other */

  // The maps differ, yet no key is named, so nothing is compared and the result is TRUE.
  EXPECT_TRUE(kelo_map_equals_va(a, b, (const char *)nullptr));
  const gchar *none[] = { nullptr };
  EXPECT_TRUE(kelo_map_equals_strv(a, b, none));

  // Rules out a shortcut that calls a map equal to itself by address: the NaN inside must still be
  // compared.
  kelo_map_set_double(a, "nan", NAN);
  EXPECT_FALSE(kelo_map_equals(a, a));
}

TEST(MapFilter, PrefixAndLists)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  // "image" and "imaged" come close to the prefix "image." without starting with it, and "imag" is
  // shorter still.
  for (const char *key : { "image", "image.fit", "image.a", "imaged", "imag", "a", "z" })
    kelo_map_set_string(m, key, key);

  g_autoptr(KeloMap) image = kelo_map_filter_prefix(m, "image.");
  EXPECT_EQ(kelo_map_size(image), 2u);
  EXPECT_TRUE(kelo_map_contains_va(image, "image.fit", "image.a", nullptr));
  EXPECT_STREQ(kelo_map_get_string(image, "image.a", nullptr, nullptr), "image.a");

  // Every key starts with the empty string, so this filter returns a full copy. A NULL prefix is
  // different and gives NULL instead of a map.
  g_autoptr(KeloMap) all = kelo_map_filter_prefix(m, "");
  EXPECT_TRUE(kelo_map_equals(all, m));
  EXPECT_EQ(kelo_map_filter_prefix(m, nullptr), nullptr);
  // Sorts after "z", the last key, so a search for the start of the range runs into the end of the
  // map.
  g_autoptr(KeloMap) none = kelo_map_filter_prefix(m, "zz");
  EXPECT_TRUE(kelo_map_empty(none));

  // "z" is named twice and "missing" has no entry, so four names give two entries.
  g_autoptr(KeloMap) picked = kelo_map_filter_va(m, "z", "missing", "a", "z", nullptr);
  EXPECT_EQ(kelo_map_size(picked), 2u);
  EXPECT_TRUE(kelo_map_contains_va(picked, "a", "z", nullptr));

  const gchar *names[] = { "imag", "missing", nullptr };
  g_autoptr(KeloMap) from_strv = kelo_map_filter_strv(m, names);
  EXPECT_EQ(kelo_map_size(from_strv), 1u);
  EXPECT_STREQ(kelo_map_get_string(from_strv, "imag", nullptr, nullptr), "imag");
  const gchar *empty[] = { nullptr };
  // An empty list gives a new empty map, not NULL and not the source.
  g_autoptr(KeloMap) nothing = kelo_map_filter_strv(m, empty);
  EXPECT_TRUE(kelo_map_empty(nothing));
  EXPECT_NE(nothing, m);
}

TEST(MapMerge, OtherWinsAndOwnKeysStay)
{
  g_autoptr(KeloMap) a = kelo_map_new();
  g_autoptr(KeloMap) b = kelo_map_new();
  kelo_map_set_string(a, "k", "from a");
  kelo_map_set_uint32(a, "only-a", 1);
  kelo_map_set_uint32(b, "k", 2);
  kelo_map_set_string(b, "only-b", "b");
  // "k" takes both the value and the type from the other map: the string becomes the number 2.
  // With one key unique to each side that makes three entries, and the other map keeps its two.
  kelo_map_merge(a, b);
  EXPECT_EQ(kelo_map_size(a), 3u);
  EXPECT_TRUE(kelo_map_entry_equals(a, b, "k"));
  EXPECT_TRUE(kelo_map_entry_equals(a, b, "only-b"));
  EXPECT_EQ(kelo_map_get_uint32(a, "only-a", 0), 1u);
  EXPECT_EQ(kelo_map_size(b), 2u);

  // Merging a map into itself reads and writes the same container; the entries must come through
  // unchanged in number.
  kelo_map_merge(a, a);
  EXPECT_EQ(kelo_map_size(a), 3u);
}

TEST(MapCopyValue, CopiesIntoTheSameMap)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  kelo_map_set_string(m, "a", "x");
  kelo_map_set_uint32(m, "b", 3);
  // The target held a number and becomes a string: the copy carries the type along.
  kelo_map_copy_value(m, "a", "b");
  EXPECT_STREQ(kelo_map_get_string(m, "b", nullptr, nullptr), "x");
  EXPECT_STREQ(kelo_map_get_string(m, "a", nullptr, nullptr), "x");

  kelo_map_copy_value(m, "a", "new");
  // Source and target are the same entry here, so the string must outlive being assigned to
  // itself.
  kelo_map_copy_value(m, "a", "a");
  // A missing source does not remove the target: "b" keeps the "x" it got earlier.
  kelo_map_copy_value(m, "missing", "b");
  EXPECT_EQ(kelo_map_size(m), 3u);
  EXPECT_STREQ(kelo_map_get_string(m, "new", nullptr, nullptr), "x");
  EXPECT_STREQ(kelo_map_get_string(m, "a", nullptr, nullptr), "x");
  EXPECT_STREQ(kelo_map_get_string(m, "b", nullptr, nullptr), "x");
}

/* A new full reference to the value that @text describes. */
GVariant *
parse(const char *text)
{
  GVariant *v = g_variant_parse(nullptr, text, nullptr, nullptr, nullptr);
  // An EXPECT and not an ASSERT, because an ASSERT returns without a value and this function has
  // to return one.
  EXPECT_NE(v, nullptr) << text;
  return v;
}

TEST(MapVariant, RoundTripKeepsEveryAlternative)
{
  g_autoptr(KeloMap) m = map_of_each();
  GVariant *v = kelo_map_to_variant(m);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(g_variant_is_floating(v));
  g_autoptr(GVariant) dict = g_variant_ref_sink(v);
  EXPECT_STREQ(g_variant_get_type_string(dict), "a{sv}");
  EXPECT_EQ(g_variant_n_children(dict), G_N_ELEMENTS(one_of_each));
  // Comparing maps instead of text proves that types survive too: an int32 that came back as
  // uint32 would not be equal.
  g_autoptr(KeloMap) back = kelo_map_new_from_variant(dict);
  EXPECT_TRUE(kelo_map_equals(m, back));

  /* The array of two doubles has no setter; it comes only from outside. */
  g_autoptr(GVariant) pd = parse("{'pd': <[0.5, 2.0]>}");
  g_autoptr(KeloMap) with_pd = kelo_map_new_from_variant(pd);
  g_autoptr(GVariant) again = g_variant_ref_sink(kelo_map_to_variant(with_pd));
  // No public getter is at hand for this type, so it is checked by converting back and comparing
  // the two dictionaries.
  EXPECT_TRUE(g_variant_equal(pd, again));

  // NULL gives NULL, whereas an empty map gives a dictionary without entries that still has the
  // type "a{sv}".
  EXPECT_EQ(kelo_map_to_variant(nullptr), nullptr);
  g_autoptr(KeloMap) empty = kelo_map_new();
  g_autoptr(GVariant) none = g_variant_ref_sink(kelo_map_to_variant(empty));
  EXPECT_STREQ(g_variant_get_type_string(none), "a{sv}");
  EXPECT_EQ(g_variant_n_children(none), 0u);
}

TEST(MapVariant, OnlyDictionariesOfVariantsConvert)
{
  for (const char *text : { "@a{ss} {}", "@as []", "uint32 3", "@a{sv} {}", "{'k': <1>}" }) {
    g_autoptr(GVariant) v = parse(text);
    g_autoptr(KeloMap) m = kelo_map_new_from_variant(v);
    // GLib's own type check is the measure: "a{ss}" is refused although it is an empty dictionary,
    // and an empty "a{sv}" converts to an empty map.
    bool is_dict = g_variant_is_of_type(v, G_VARIANT_TYPE_VARDICT);
    EXPECT_EQ(m != nullptr, is_dict) << text;
    if (m) {
      // Holds here because the only entry in these texts is a plain int32, which converts.
      EXPECT_EQ(kelo_map_size(m), g_variant_n_children(v)) << text;
    }
  }
  EXPECT_EQ(kelo_map_new_from_variant(nullptr), nullptr);

  /* The input is only read: a floating value stays floating. */
  GVariant *floating = g_variant_new_parsed("{'k': <1>}");
  g_autoptr(KeloMap) m = kelo_map_new_from_variant(floating);
  EXPECT_TRUE(g_variant_is_floating(floating));
  // The conversion took no reference, so sinking and dropping one frees the value.
  g_variant_unref(g_variant_ref_sink(floating));
}

TEST(MapVariant, UnsupportedEntriesAreSkipped)
{
  // Covers types the map has no alternative for, and arrays of a known element type with a length
  // other than 2 or 4. An entry that cannot be stored is skipped without failing the whole
  // conversion.
  g_autoptr(GVariant) v = (parse(
      "{'ai3': <[1, 2, 3]>, 'ai0': <@ai []>, 'as': <['x', 'y']>, 'o': <objectpath '/a'>,"
      " 'g': <signature 'u'>, 'h': <handle 1>, 'v': <<uint32 5>>, 'm': <@mu 5>,"
      " 'tuple': <(1, 2)>, 'dict': <{'a': <1>}>, 'ay2': <[byte 1, 2]>, 'ax2': <[int64 1, 2]>,"
      " 'au5': <[uint32 1, 2, 3, 4, 5]>,"
      " 'ok.u': <uint32 1>, 'ok.ai4': <[1, 2, 3, 4]>, 'ok.ad2': <[1.0, 2.0]>,"
      " 'dup': <[uint32 1, 2]>, 'dup': <uint32 9>}"));
  g_autoptr(KeloMap) m = kelo_map_new_from_variant(v);
  ASSERT_NE(m, nullptr);
  // "ok.u", "ok.ai4", "ok.ad2" and "dup". The last is in the input twice, and the later value, 9,
  // wins over the pair.
  EXPECT_EQ(kelo_map_size(m), 4u);
  EXPECT_EQ(kelo_map_get_uint32(m, "ok.u", 0), 1u);
  EXPECT_TRUE(
      (kelo_map_get_quad32i(m, "ok.ai4", { { 0, 0, 0, 0 } }) == KeloQuad32i{ { 1, 2, 3, 4 } }));
  EXPECT_TRUE(kelo_map_contains(m, "ok.ad2"));
  EXPECT_EQ(kelo_map_get_uint32(m, "dup", 0), 9u);
}

std::string
dump_text(const KeloMap *m)
{
  return capture_stdout([&] { kelo_map_dump(m); });
}

/* Checks that a map read from untrusted data is self-consistent: whatever
 * was accepted converts back to a dictionary that reads as the same map
 * (compared as text, since random bytes make NaNs). */
void
expect_consistent(GVariant *v, const std::string &what)
{
  g_autoptr(KeloMap) m = kelo_map_new_from_variant(v);
  ASSERT_NE(m, nullptr) << what;
  // Can be smaller, since unsupported entries are skipped and repeated keys fall together.
  EXPECT_LE(kelo_map_size(m), g_variant_n_children(v)) << what;
  g_autoptr(GVariant) again = g_variant_ref_sink(kelo_map_to_variant(m));
  g_autoptr(KeloMap) back = kelo_map_new_from_variant(again);
  // Whatever the map accepted must convert back without loss, so here the sizes are equal and not
  // merely bounded.
  EXPECT_EQ(kelo_map_size(m), kelo_map_size(back)) << what;
  EXPECT_EQ(dump_text(m), dump_text(back)) << what;
}

/* An "a{sv}" dictionary in untrusted serialised form whose one entry "k"
 * holds @size bytes claimed to be of @type. */
GVariant *
untrusted_entry(const char *type, const void *data, std::size_t size)
{
  // A serialised variant is the value's bytes, a zero byte and the type string. Building it by
  // hand allows a size that does not suit the type, such as 7 bytes for "ai".
  std::string boxed(static_cast<const char *>(data), size);
  boxed += '\0';
  boxed += type;
  g_autoptr(GBytes) inner_bytes = g_bytes_new(boxed.data(), boxed.size());
  GVariant *inner = g_variant_new_from_bytes(G_VARIANT_TYPE_VARIANT, inner_bytes, FALSE);
  GVariant *entry = g_variant_new_dict_entry(g_variant_new_string("k"), inner);
  // Takes over the floating entry, which in turn took over the inner variant, so just the
  // dictionary is left to release.
  g_autoptr(GVariant) dict = g_variant_ref_sink(g_variant_new_array(nullptr, &entry, 1));
  // Copies the bytes, so the result does not depend on the dictionary that is released on return.
  // Reading them again as untrusted makes GLib check the content when it is accessed.
  g_autoptr(GBytes) bytes = g_bytes_new(g_variant_get_data(dict), g_variant_get_size(dict));
  return g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, FALSE));
}

// An array is stored when its bytes make exactly two or four elements, as shown by 8 bytes of "ai"
// and 16 of "au". 12 bytes of "ai" make three elements, 8 of "ad" make one, and 7 or 9 of "ai" are
// no whole number of them.
TEST(MapVariant, ArraysOfTheWrongSizeAreSkipped)
{
  const guint32 words[4] = { 1, 2, 3, 4 };
  const struct
  {
    const char *type;
    std::size_t size;
    bool stored;
  } cases[] = {
    { "ai", 8, true },   { "ai", 7, false },  { "ai", 9, false }, { "ai", 12, false },
    { "au", 16, true },  { "au", 15, false }, { "au", 0, false }, { "ad", 16, true },
    { "ad", 12, false }, { "ad", 8, false },  { "u", 4, true },   { "u", 3, false },
  };
  for (const auto &c : cases) {
    g_autoptr(GVariant) v = untrusted_entry(c.type, words, c.size);
    g_autoptr(KeloMap) m = kelo_map_new_from_variant(v);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kelo_map_contains(m, "k"), c.stored) << c.type << " " << c.size;
    // The second letter selects the integer arrays. For the plain "u" it is the terminating zero,
    // so that type passes by both array checks.
    if (c.stored && c.type[1] == 'i') {
      EXPECT_TRUE((kelo_map_get_pair32i(m, "k", { { 0, 0 } }) == KeloPair32i{ { 1, 2 } }));
    }
    if (c.stored && c.type[1] == 'u') {
      EXPECT_TRUE((kelo_map_get_quad32u(m, "k", {}) == KeloQuad32u{ { 1, 2, 3, 4 } }));
    }
    if (c.type[0] == 'u') {
      // GLib reads a number of the wrong size as 0. The default 9 must come back instead, which
      // shows that the damaged entry was left out and not stored as 0.
      EXPECT_EQ(kelo_map_get_uint32(m, "k", 9), c.stored ? 1u : 9u);
    }
  }
}

TEST(MapVariant, UntrustedBytesAreReadSafely)
{
  /* Start from a valid serialisation of every convertible type, then damage
   * it: every byte flipped, every length cut, and random bytes. */
  g_autoptr(KeloMap) m = map_of_each();
  kelo_map_set_string(m, "long.string.key", "a string value of some length");
  g_autoptr(GVariant) valid = g_variant_ref_sink(kelo_map_to_variant(m));
  const guint8 *data = static_cast<const guint8 *>(g_variant_get_data(valid));
  // A copy of the valid bytes, so that each round below can start from undamaged data.
  std::vector<guint8> bytes(data, data + g_variant_get_size(valid));

  auto check = [](const std::vector<guint8> &b, const std::string &what) {
    // Copies the bytes, so the variant does not depend on the vector that the caller reuses or
    // drops.
    g_autoptr(GBytes) gb = g_bytes_new(b.data(), b.size());
    g_autoptr(GVariant) v
        = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, gb, FALSE));
    expect_consistent(v, what);
  };

  for (std::size_t i = 0; i < bytes.size(); i++) {
    // Flips the lowest bit, the highest bit and all eight, which moves sizes and offsets a little,
    // a lot, or turns type letters into something else.
    for (guint8 flip : { 0x01, 0x80, 0xff }) {
      std::vector<guint8> damaged = bytes;
      damaged[i] ^= flip;
      check(damaged, "flip " + std::to_string(i));
    }
    // Keeps the first i bytes, so the lengths run from 0 to one short of the whole.
    check(std::vector<guint8>(bytes.begin(), bytes.begin() + i), "cut " + std::to_string(i));
  }

  // A fixed seed gives the same bytes in each run, so the round number in a failure message is
  // enough to repeat it.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    // Lengths run from 0 to 95 bytes.
    std::vector<guint8> random(rng() % 96);
    // About one byte in four is drawn from nine type characters, so that some inputs name a real
    // type and get further than the first check.
    for (guint8 &b : random)
      b = static_cast<guint8>(rng() % 4 ? rng() : "aisudy{}v"[rng() % 9]);
    check(random, "random " + std::to_string(round));
  }

  /* Data from outside need not be aligned. */
  g_autoptr(GVariant) arrays = parse("{'a': <[1, 2]>, 'b': <[1.0, 2.0, 3.0, 4.0]>}");
  // One byte longer than the data, which then starts at offset 1 and so at an odd address.
  // Integers and doubles in it are not aligned for direct access.
  std::vector<guint8> buf(g_variant_get_size(arrays) + 1);
  std::memcpy(buf.data() + 1, g_variant_get_data(arrays), buf.size() - 1);
  // No release function is given, so the buffer must outlive the variant; being declared earlier,
  // it is destroyed later.
  g_autoptr(GVariant) unaligned = g_variant_ref_sink(g_variant_new_from_data(
      G_VARIANT_TYPE_VARDICT, buf.data() + 1, buf.size() - 1, FALSE, nullptr, nullptr));
  g_autoptr(KeloMap) read = kelo_map_new_from_variant(unaligned);
  EXPECT_TRUE((kelo_map_get_pair32i(read, "a", { { 0, 0 } }) == KeloPair32i{ { 1, 2 } }));
  g_autofree gdouble *quad = kelo_map_get_doublex4(read, "b", nullptr);
  ASSERT_NE(quad, nullptr);
  // The last of four doubles shows that the array was read to its end.
  EXPECT_EQ(quad[3], 4.0);
}

TEST(MapDump, PrintsTheTextFormByteForByte)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  kelo_map_set_uint32(m, "format", 3);
  kelo_map_set_string(m, "subformat", "Y800");
  // The key is padded to the longest one: "format" has 6 bytes and "subformat" 9, hence three
  // dashes.
  EXPECT_EQ(capture_stdout([&] { kelo_map_dump(m); }), "'format'---: <uint32 3>\n"
                                                       "'subformat': <'Y800'>\n");

  g_autoptr(KeloMap) all = map_of_each();
  // Lines come in key order and not in the order of the setter table. The longest keys have 2
  // bytes, so the one-letter keys get one dash.
  EXPECT_EQ(capture_stdout([&] { kelo_map_dump(all); }), "'b'-: <true>\n"
                                                         "'d'-: <1.5>\n"
                                                         "'i'-: <-3>\n"
                                                         "'n'-: <int16 -2>\n"
                                                         "'pi': <[-1, 2]>\n"
                                                         "'pu': <[uint32 1920, 1080]>\n"
                                                         "'q'-: <uint16 6>\n"
                                                         "'qd': <[0.5, -1.0, 2.0, 4.25]>\n"
                                                         "'qi': <[1, -2, 3, -4]>\n"
                                                         "'qu': <[uint32 1, 2, 3, 4]>\n"
                                                         "'s'-: <'Y800'>\n"
                                                         "'t'-: <uint64 8>\n"
                                                         "'u'-: <uint32 4294967295>\n"
                                                         "'x'-: <int64 -4>\n"
                                                         "'y'-: <byte 0x05>\n");

  g_autoptr(KeloMap) empty = kelo_map_new();
  EXPECT_EQ(capture_stdout([&] { kelo_map_dump(empty); }), "");

  /* Padding stops at 65 dashes however much longer the longest key is. */
  g_autoptr(KeloMap) wide = kelo_map_new();
  std::string long_key(70, 'k');
  kelo_map_set_boolean(wide, long_key.c_str(), FALSE);
  kelo_map_set_boolean(wide, "", TRUE);
  kelo_map_set_boolean(wide, "kkkk", TRUE);
  // Full padding would take 70 dashes for the empty key and 66 for "kkkk"; both stop at 65, so the
  // colons no longer line up. The long key itself gets none.
  EXPECT_EQ(capture_stdout([&] { kelo_map_dump(wide); }),
            "''" + std::string(65, '-') + ": <true>\n" + "'kkkk'" + std::string(65, '-')
                + ": <true>\n" + "'" + long_key + "': <false>\n");
}

TEST(MapDump, FlushesStandardOutputEvenWhenSilent)
{
  g_autoptr(KeloMap) empty = kelo_map_new();
  /* Left in stdio's buffer, this would only appear if the dump flushes. */
  EXPECT_EQ(capture_stdout([&] {
              // Written without a flush, and the empty map adds no text that could fill the
              // buffer, so the flush has to come from the dump.
              std::fputs("pending", stdout);
              kelo_map_dump(empty);
            }),
            "pending");
}

} // namespace
