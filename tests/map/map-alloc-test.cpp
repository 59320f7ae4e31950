/* map-alloc-test.cpp: what the map allocates, counted by replacing the C
 * allocator in this program, and what it does when allocation fails. */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include <kelostream.h>

#include "kelo-test-alloc.h"

namespace {

/* A settings map of the usual shape. */
KeloMap *
settings()
{
  // Builds 16 entries: twelve numbers, two strings, a boolean and a pair. The caller owns the
  // returned map.
  KeloMap *m = kelo_map_new();
  const char *keys[] = { "buffer.access", "buffer.count",      "buffer.strategy", "channel",
                         "format",        "framerate",         "height",          "intent",
                         "rotation",      "socket.timeout_ms", "width",           "zoom" };
  guint32 v = 1;
  for (const char *key : keys)
    kelo_map_set_uint32(m, key, v++);
  kelo_map_set_string(m, "subformat", "Y800 plane");
  // Key (35 characters) and value (25) are both too long for the inline buffer of std::string, so
  // a lookup or getter that built a temporary string from them would show up in the count.
  kelo_map_set_string(m, "a.long.string.key.beyond.small.size", "a value beyond small size");
  kelo_map_set_boolean(m, "socket.blocking", TRUE);
  kelo_map_set_pair32u(m, "resolution", { { 1920, 1080 } });
  return m;
}

class MapAllocation : public ::testing::Test
{
protected:
  void SetUp() override
  {
    // Skipping in SetUp also keeps the test body from running, so no count is compared when the
    // counter is not in place.
    if (!kelo_test::allocations_counted)
      GTEST_SKIP() << "the sanitizer owns the allocator";
  }

  /* The number of allocations that @fn makes. */
  template <typename F> long count(F &&fn) { return long(kelo_test::allocations_in(fn)); }
};

TEST_F(MapAllocation, GettersAndComparisonsAllocateNothing)
{
  g_autoptr(KeloMap) m = settings();
  g_autoptr(KeloMap) other = settings();
  // Takes in the result of each call, so that none of them is left without a use.
  guint64 sink = 0;
  const gchar *names[] = { "format", "a.long.string.key.beyond.small.size", "missing", nullptr };
  // Both maps are built before this point and the assertions come after it, so neither is part of
  // the count.
  long n = count([&] {
    for (const char *key : { "socket.timeout_ms", "a.long.string.key.beyond.small.size",
                             "subformat", "resolution", "socket.blocking", "missing", "" }) {
      gsize size = 0;
      sink += kelo_map_contains(m, key);
      sink += kelo_map_get_boolean(m, key, FALSE) + kelo_map_get_byte(m, key, 0);
      sink += kelo_map_get_int16(m, key, 0) + kelo_map_get_uint16(m, key, 0);
      sink += kelo_map_get_int32(m, key, 0) + kelo_map_get_uint32(m, key, 0);
      sink += kelo_map_get_int64(m, key, 0) + kelo_map_get_uint64(m, key, 0);
      sink += static_cast<guint64>(kelo_map_get_double(m, key, 0));
      sink += kelo_map_get_pair32i(m, key, {}).val[0] + kelo_map_get_pair32u(m, key, {}).val[1];
      sink += kelo_map_get_quad32i(m, key, {}).val[2] + kelo_map_get_quad32u(m, key, {}).val[3];
      sink += reinterpret_cast<guintptr>(kelo_map_get_string(m, key, &size, "d")) + size;
      // The key is "missing" on purpose: for a stored key this getter builds a new GVariant, which
      // would allocate.
      sink += reinterpret_cast<guintptr>(kelo_map_get_variant(m, "missing", nullptr));
      sink += kelo_map_entry_equals(m, other, key) + kelo_map_entry_updates(m, other, key);
    }
    sink += kelo_map_contains_va(m, "format", "subformat", "missing", nullptr);
    sink += kelo_map_contains_strv(m, names);
    sink += kelo_map_equals(m, other) + kelo_map_equals_strv(m, other, names);
    sink += kelo_map_equals_va(m, other, "format", "missing", nullptr);
    sink += kelo_map_size(m) + kelo_map_empty(m);
  });
  EXPECT_EQ(n, 0);
  EXPECT_NE(sink, 0u);
}

TEST_F(MapAllocation, TheCounterSeesTheLibrarysAllocations)
{
  /* Without this the test above could pass with a blind counter. */
  g_autoptr(KeloMap) m = settings();
  // A new entry needs memory for itself and for its long key. The check is "more than zero", since
  // the exact number is the library's own affair.
  EXPECT_GT(count([&] { kelo_map_set_uint32(m, "a.key.longer.than.small.strings", 1); }), 0);
  EXPECT_GT(count([&] { g_free(kelo_map_dup_string(m, "subformat", nullptr)); }), 0);
}

TEST_F(MapAllocation, ReplacingAValueBuildsNothing)
{
  g_autoptr(KeloMap) m = settings();
  // Covers a number over a number, a number over a string, and a removal. The first key has 17
  // characters, so turning it into a std::string for the lookup would allocate with a 15-character
  // inline buffer.
  EXPECT_EQ(count([&] {
              kelo_map_set_uint32(m, "socket.timeout_ms", 9);
              kelo_map_set_uint32(m, "subformat", 9);
              kelo_map_remove(m, "a.long.string.key.beyond.small.size");
            }),
            0);
}

using MapAllocationDeathTest = MapAllocation;

TEST_F(MapAllocationDeathTest, StoringWithoutMemoryEndsTheProcess)
{
  /* Each case turns failure on just before the store it checks. */
  const struct
  {
    // Only labels the case in a failure message.
    const char *what;
    void (*store)(KeloMap *m);
  } cases[] = {
    { "set_string",
      [](KeloMap *m) {
        kelo_test::refuse_allocations(true);
        kelo_map_set_string(m, "k", "a value longer than small strings hold");
      } },
    { "set_uint32",
      [](KeloMap *m) {
        kelo_test::refuse_allocations(true);
        kelo_map_set_uint32(m, "a.new.key", 1);
      } },
    { "merge",
      [](KeloMap *m) {
        // The second map must be filled while memory is still available; otherwise its own store
        // would end the process with the same message and the merge would never be reached.
        KeloMap *other = kelo_map_new();
        kelo_map_set_uint32(other, "a.new.key.from.the.other.map", 1);
        kelo_test::refuse_allocations(true);
        kelo_map_merge(m, other);
      } },
    { "copy_value",
      [](KeloMap *m) {
        kelo_test::refuse_allocations(true);
        kelo_map_copy_value(m, "subformat", "a.new.key");
      } },
  };
  for (const auto &c : cases) {
    // The block runs in a child process, so the abort and the refused allocations do not touch
    // this one. If the store returns, the child exits with 0 after "survived", which fails the
    // signal check. The pattern is anchored at both ends: the message must be all that reaches
    // standard error, and it names kelo_map_set in the merge and copy cases too.
    EXPECT_EXIT(
        {
          KeloMap *m = settings();
          c.store(m);
          kelo_test::refuse_allocations(false);
          std::fputs("survived\n", stderr);
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "^<2>kelo_map_set: Out of memory\n$")
        << c.what;
  }
}

} // namespace
