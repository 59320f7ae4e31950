/* map-alloc-test.cpp: what the map allocates, counted by interposing the
 * C allocator in this program, and what it does when allocation fails. */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include <kelostream.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MAP_ALLOC_INTERPOSED 0
#else
#define MAP_ALLOC_INTERPOSED 1
#endif

namespace {

std::atomic<bool> counting{ false };
std::atomic<bool> failing{ false };
std::atomic<long> allocations{ 0 };

/* Counts while counting is on; refuses every request while failing is on.
 * Unused where a sanitizer owns the allocator. */
[[maybe_unused]] bool
refuse()
{
  if (counting.load(std::memory_order_relaxed))
    allocations.fetch_add(1, std::memory_order_relaxed);
  return failing.load(std::memory_order_relaxed);
}

} // namespace

#if MAP_ALLOC_INTERPOSED
/* Every allocation of the process, the shared object's operator new and
 * g_malloc included, comes through these. */
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);

void *
malloc(size_t size)
{
  return refuse() ? nullptr : __libc_malloc(size);
}

void *
calloc(size_t n, size_t size)
{
  return refuse() ? nullptr : __libc_calloc(n, size);
}

void *
realloc(void *p, size_t size)
{
  return refuse() ? nullptr : __libc_realloc(p, size);
}

void *
memalign(size_t alignment, size_t size)
{
  return refuse() ? nullptr : __libc_memalign(alignment, size);
}

void *
aligned_alloc(size_t alignment, size_t size)
{
  return memalign(alignment, size);
}

int
posix_memalign(void **out, size_t alignment, size_t size)
{
  void *p = memalign(alignment, size);
  if (!p)
    return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace {

/* A settings map of the usual shape. */
KeloMap *
settings()
{
  KeloMap *m = kelo_map_new();
  const char *keys[] = { "buffer.access", "buffer.count",      "buffer.strategy", "channel",
                         "format",        "framerate",         "height",          "intent",
                         "rotation",      "socket.timeout_ms", "width",           "zoom" };
  guint32 v = 1;
  for (const char *key : keys)
    kelo_map_set_uint32(m, key, v++);
  kelo_map_set_string(m, "subformat", "Y800 plane");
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
    if (!MAP_ALLOC_INTERPOSED)
      GTEST_SKIP() << "the sanitizer owns the allocator";
  }

  /* The number of allocations that @fn makes. */
  template <typename F> long count(F &&fn)
  {
    allocations = 0;
    counting = true;
    fn();
    counting = false;
    return allocations.load();
  }
};

TEST_F(MapAllocation, GettersAndComparisonsAllocateNothing)
{
  g_autoptr(KeloMap) m = settings();
  g_autoptr(KeloMap) other = settings();
  guint64 sink = 0;
  const gchar *names[] = { "format", "a.long.string.key.beyond.small.size", "missing", nullptr };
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
  EXPECT_GT(count([&] { kelo_map_set_uint32(m, "a.key.longer.than.small.strings", 1); }), 0);
  EXPECT_GT(count([&] { g_free(kelo_map_dup_string(m, "subformat", nullptr)); }), 0);
}

TEST_F(MapAllocation, ReplacingAValueBuildsNothing)
{
  g_autoptr(KeloMap) m = settings();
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
    const char *what;
    void (*store)(KeloMap *m);
  } cases[] = {
    { "set_string",
      [](KeloMap *m) {
        failing = true;
        kelo_map_set_string(m, "k", "a value longer than small strings hold");
      } },
    { "set_uint32",
      [](KeloMap *m) {
        failing = true;
        kelo_map_set_uint32(m, "a.new.key", 1);
      } },
    { "merge",
      [](KeloMap *m) {
        KeloMap *other = kelo_map_new();
        kelo_map_set_uint32(other, "a.new.key.from.the.other.map", 1);
        failing = true;
        kelo_map_merge(m, other);
      } },
    { "copy_value",
      [](KeloMap *m) {
        failing = true;
        kelo_map_copy_value(m, "subformat", "a.new.key");
      } },
  };
  for (const auto &c : cases) {
    EXPECT_EXIT(
        {
          KeloMap *m = settings();
          c.store(m);
          failing = false;
          std::fputs("survived\n", stderr);
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "^<2>kelo_map_set: Out of memory\n$")
        << c.what;
  }
}

} // namespace
