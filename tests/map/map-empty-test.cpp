/* map-empty-test.cpp: empty values, which only the library itself can put
 * into a map (by decoding or by copying), and the internal constructors. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kelo-map-private.h"
#include "map-capture.h"

namespace {

void
set_empty(KeloMap *m, const char *key)
{
  // Goes around the public setters and writes to the container itself. The subscript adds the key
  // when it is missing and replaces the value when it is there.
  kelo_map_qo(m)[key] = qo::value{};
}

// An empty value takes part in presence, size, cloning and comparison, yet each getter called here
// treats it as a missing key.
TEST(MapEmptyValue, CountsAsPresentButReadsAsDefault)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  set_empty(m, "e");
  EXPECT_TRUE(kelo_map_contains(m, "e"));
  EXPECT_EQ(kelo_map_size(m), 1u);
  EXPECT_EQ(kelo_map_get_uint32(m, "e", 7), 7u);
  EXPECT_EQ(kelo_map_get_double(m, "e", 0.5), 0.5);
  // The default 3 comes back as TRUE, because the boolean getter reduces its default to 0 or 1.
  EXPECT_EQ(kelo_map_get_boolean(m, "e", 3), TRUE);
  gsize n = 9;
  EXPECT_STREQ(kelo_map_get_string(m, "e", &n, "d"), "d");
  // The size is that of the default "d", written over the 9 put there beforehand.
  EXPECT_EQ(n, 1u);
  GVariant *def = g_variant_new_uint32(1);
  EXPECT_EQ(kelo_map_get_variant(m, "e", def), def);
  // The getter returned the floating default without taking a reference, so sinking it here and
  // dropping that one reference frees it.
  g_variant_unref(g_variant_ref_sink(def));

  g_autoptr(KeloMap) copy = kelo_map_clone(m);
  EXPECT_TRUE(kelo_map_contains(copy, "e"));
  EXPECT_TRUE(kelo_map_equals(m, copy));
}

// Comparison by key looks at values, and a missing key counts as an empty one. Comparison of whole
// maps also looks at which keys exist: one entry against none is a difference.
TEST(MapEmptyValue, MissingMatchesEmptyOnlyEntryByEntry)
{
  g_autoptr(KeloMap) with = kelo_map_new();
  g_autoptr(KeloMap) without = kelo_map_new();
  set_empty(with, "k");

  EXPECT_TRUE(kelo_map_entry_equals(with, without, "k"));
  EXPECT_TRUE(kelo_map_entry_equals(without, with, "k"));
  EXPECT_TRUE(kelo_map_equals_va(with, without, "k", nullptr));
  const gchar *names[] = { "k", nullptr };
  EXPECT_TRUE(kelo_map_equals_strv(with, without, names));
  EXPECT_FALSE(kelo_map_equals(with, without));

  /* An empty value never updates, whether the target lacks the key or
   * holds a real value; a real value updates an empty one. */
  EXPECT_FALSE(kelo_map_entry_updates(without, with, "k"));
  g_autoptr(KeloMap) real = kelo_map_new();
  kelo_map_set_uint32(real, "k", 1);
  EXPECT_FALSE(kelo_map_entry_updates(real, with, "k"));
  EXPECT_TRUE(kelo_map_entry_updates(with, real, "k"));
  EXPECT_FALSE(kelo_map_entry_equals(with, real, "k"));

  g_autoptr(KeloMap) also = kelo_map_new();
  set_empty(also, "k");
  EXPECT_TRUE(kelo_map_equals(with, also));
}

TEST(MapEmptyValue, FiltersMergeAndCopy)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  set_empty(m, "a.empty");
  kelo_map_set_uint32(m, "a.value", 1);

  // The prefix filter takes entries as they are, empty or not, while the two list filters below
  // leave an empty value out as if its key were missing.
  g_autoptr(KeloMap) prefixed = kelo_map_filter_prefix(m, "a.");
  EXPECT_EQ(kelo_map_size(prefixed), 2u);
  EXPECT_TRUE(kelo_map_contains(prefixed, "a.empty"));

  g_autoptr(KeloMap) listed = kelo_map_filter_va(m, "a.empty", "a.value", nullptr);
  EXPECT_EQ(kelo_map_size(listed), 1u);
  EXPECT_FALSE(kelo_map_contains(listed, "a.empty"));
  const gchar *names[] = { "a.empty", nullptr };
  g_autoptr(KeloMap) from_strv = kelo_map_filter_strv(m, names);
  EXPECT_TRUE(kelo_map_empty(from_strv));

  // An empty source makes the copy do nothing: "a.value" keeps its 1 and "a.new" is not created.
  kelo_map_copy_value(m, "a.empty", "a.value");
  EXPECT_EQ(kelo_map_get_uint32(m, "a.value", 0), 1u);
  kelo_map_copy_value(m, "a.empty", "a.new");
  EXPECT_FALSE(kelo_map_contains(m, "a.new"));

  /* Merging stores the empty value over a real one. */
  g_autoptr(KeloMap) target = kelo_map_new();
  kelo_map_set_string(target, "a.empty", "real");
  kelo_map_merge(target, m);
  EXPECT_TRUE(kelo_map_contains(target, "a.empty"));
  EXPECT_EQ(kelo_map_get_string(target, "a.empty", nullptr, nullptr), nullptr);
  // After the merge both maps hold the empty "a.empty" and "a.value" = 1, so they are equal
  // although the target began with a real string.
  EXPECT_TRUE(kelo_map_equals(target, m));
}

TEST(MapEmptyValue, LeftOutOfVariantAndDump)
{
  g_autoptr(KeloMap) only_empty = kelo_map_new();
  set_empty(only_empty, "k");
  g_autoptr(GVariant) v = g_variant_ref_sink(kelo_map_to_variant(only_empty));
  EXPECT_STREQ(g_variant_get_type_string(v), "a{sv}");
  EXPECT_EQ(g_variant_n_children(v), 0u);
  EXPECT_EQ(capture_stdout([&] { kelo_map_dump(only_empty); }), "");

  /* The empty entry prints no line but its key still sets the width. */
  g_autoptr(KeloMap) m = kelo_map_new();
  set_empty(m, "longest");
  kelo_map_set_uint32(m, "a", 1);
  // "longest" has 7 bytes and "a" has 1, hence 6 dashes.
  EXPECT_EQ(capture_stdout([&] { kelo_map_dump(m); }), "'a'------: <uint32 1>\n");
}

TEST(MapString, EmbeddedNulBytesConvertToValidVariants)
{
  g_autoptr(KeloMap) m = kelo_map_new();
  // The explicit length keeps the bytes after the NUL; a plain C string would end at "a".
  kelo_map_qo(m)["s"] = std::string("a\0b", 3);
  kelo_map_qo(m)[std::string("k\0", 2)] = std::uint32_t(1);
  gsize n = 0;
  const gchar *p = kelo_map_get_string(m, "s", &n, nullptr);
  EXPECT_EQ(std::string(p, n), std::string("a\0b", 3));

  g_autoptr(GVariant) s = g_variant_ref_sink(kelo_map_get_variant(m, "s", nullptr));
  // A GVariant string cannot hold a NUL, so it turns into U+FFFD, the bytes EF BF BD. The literal
  // is split because a "b" right after \xbd would be read as another hex digit.
  EXPECT_STREQ(g_variant_get_string(s, nullptr), "a\xef\xbf\xbd"
                                                 "b");
  g_autoptr(GVariant) dict = g_variant_ref_sink(kelo_map_to_variant(m));
  EXPECT_EQ(g_variant_n_children(dict), 2u);
  g_autoptr(GVariant) k = g_variant_lookup_value(dict, "k\xef\xbf\xbd", nullptr);
  EXPECT_NE(k, nullptr);
}

TEST(MapInternal, AdoptsAContainerAndReadsUnsignedWidened)
{
  qo::map source;
  source["u32"] = std::uint32_t(70000);
  source["u16"] = std::uint16_t(7);
  source["i32"] = std::int32_t(5);
  source["s"] = std::string("x");
  // Taken before the move, so that the address can be compared with what the new map returns for
  // the same key.
  const std::string *node = &std::get<qo::STRING>(source.find("s")->second);
  g_autoptr(KeloMap) m = kelo_map_new_from_qo(std::move(source));
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(kelo_map_size(m), 4u);
  /* The entries moved, they were not copied. */
  EXPECT_EQ(kelo_map_get_string(m, "s", nullptr, nullptr), node->c_str());

  // 70000 does not fit in 16 bits, so it shows that the 32-bit value is read whole. The signed 5
  // is not converted although it would fit: it gives the default 1, as do the string and the
  // missing key.
  EXPECT_EQ(kelo_map_get_unsigned(m, "u32", 1), 70000u);
  EXPECT_EQ(kelo_map_get_unsigned(m, "u16", 1), 7u);
  EXPECT_EQ(kelo_map_get_unsigned(m, "i32", 1), 1u);
  EXPECT_EQ(kelo_map_get_unsigned(m, "s", 1), 1u);
  EXPECT_EQ(kelo_map_get_unsigned(m, "missing", 1), 1u);
}

TEST(MapInternal, ValueEqualityFollowsTheAlternative)
{
  // Values are equal only when they hold the same alternative and equal contents. Doubles follow
  // the == operator, so 0.0 equals -0.0 and NaN differs from itself; strings compare over their
  // full length, past an embedded NUL.
  const struct
  {
    qo::value a, b;
    bool equal;
  } cases[] = {
    { qo::value{}, qo::value{}, true },
    { qo::value(std::in_place_index<qo::UINT32>, 1u), qo::value(std::in_place_index<qo::INT32>, 1),
      false },
    { qo::value(std::in_place_index<qo::PAIRD>, std::array<double, 2>{ 0.0, 1.0 }),
      qo::value(std::in_place_index<qo::PAIRD>, std::array<double, 2>{ -0.0, 1.0 }), true },
    { qo::value(std::in_place_index<qo::DOUBLE>, __builtin_nan("")),
      qo::value(std::in_place_index<qo::DOUBLE>, __builtin_nan("")), false },
    { qo::value(std::string("a\0b", 3)), qo::value(std::string("a\0c", 3)), false },
    { qo::value(std::string("a\0b", 3)), qo::value(std::string("a\0b", 3)), true },
  };
  for (const auto &c : cases) {
    // Both orders are tried because equality must be symmetric.
    EXPECT_EQ(qo::value_equal(c.a, c.b), c.equal) << qo::alternative_name(c.a.index());
    EXPECT_EQ(qo::value_equal(c.b, c.a), c.equal) << qo::alternative_name(c.a.index());
  }
}

} // namespace
