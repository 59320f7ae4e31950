/* test-stream-alloc.cpp: the encoder adjustments write one message each and
 * allocate nothing. malloc is replaced in this program to count. */
#include <atomic>
#include <cstdlib>

#include <malloc.h>

#include "kelo-vesk.h"
#include "stream-test.h"

/* Under the sanitizers the allocator is theirs: nothing is replaced and
 * nothing counted. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define COUNTS_ALLOCATIONS 0
#else
#define COUNTS_ALLOCATIONS 1
#endif

#if COUNTS_ALLOCATIONS
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);
}
#endif

namespace {

/* Counted on the thread that asks for it only: the service's threads go
 * on allocating meanwhile. */
thread_local bool counting = false;
thread_local unsigned allocations = 0;

inline void
count()
{
  if (counting)
    allocations++;
}

} // namespace

#if COUNTS_ALLOCATIONS
extern "C" {

void *
malloc(size_t size)
{
  count();
  return __libc_malloc(size);
}

void *
calloc(size_t n, size_t size)
{
  count();
  return __libc_calloc(n, size);
}

void *
realloc(void *p, size_t size)
{
  count();
  return __libc_realloc(p, size);
}

void *
memalign(size_t alignment, size_t size)
{
  count();
  return __libc_memalign(alignment, size);
}

int
posix_memalign(void **out, size_t alignment, size_t size)
{
  count();
  void *p = __libc_memalign(alignment, size);
  if (!p)
    return ENOMEM;
  *out = p;
  return 0;
}

void *
aligned_alloc(size_t alignment, size_t size)
{
  count();
  return __libc_memalign(alignment, size);
}

void
free(void *p)
{
  __libc_free(p);
}

} // extern "C"
#endif

using namespace stream_test;

namespace {

using StreamAllocations = StreamTest;

TEST_F(StreamAllocations, CounterSeesAllocations)
{
  if (!COUNTS_ALLOCATIONS)
    GTEST_SKIP() << "allocations are not counted under the sanitizers";
  counting = true;
  allocations = 0;
  void *p = g_malloc(16);
  counting = false;
  g_free(p);
  EXPECT_EQ(allocations, 1u);
}

TEST_F(StreamAllocations, EncoderAdjustmentsAllocateNothing)
{
  if (!COUNTS_ALLOCATIONS)
    GTEST_SKIP() << "allocations are not counted under the sanitizers";
  g_autoptr(KeloMap) settings = kelo_map_new();
  kelo_map_set_uint32(settings, "intent", KELO_INTENT_CONTROL);
  g_autoptr(KeloStream) stream = create(settings, sockets(1));
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(peer().receive(0).header.type, KELO_MSG_GET_INFO);

  GError *error = nullptr;
  counting = true;
  allocations = 0;
  const bool ok = kelo_stream_set_framerate(stream, 30.0, &error)
                  && kelo_stream_set_gop_length(stream, 60, &error)
                  && kelo_stream_set_bitrate(stream, 2000000, &error)
                  && kelo_stream_set_qp(stream, 28, &error);
  counting = false;
  ASSERT_TRUE(ok) << error->message;
  EXPECT_EQ(allocations, 0u);

  for (guint32 type :
       { KELO_MSG_SET_FRAMERATE, KELO_MSG_SET_GOP_LENGTH, KELO_MSG_SET_BITRATE, KELO_MSG_SET_QP })
    EXPECT_EQ(peer().receive(0).header.type, type);
  EXPECT_TRUE(peer().idle(0));
}

} // namespace
