/* alloc-count.c: kelo-bench-alloc.so, preloaded into the service that the
 * benchmarks start, counts the heap allocations of that process into a
 * shared counter the benchmark reads. KELO_BENCH_ALLOC_FD names an
 * inherited descriptor of at least eight bytes (a memfd); without it the
 * module only passes every call on to the C library's allocator. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *old, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);

static _Atomic uint64_t *counter;

__attribute__((constructor)) static void
open_counter(void)
{
  const char *text = getenv("KELO_BENCH_ALLOC_FD");
  if (!text)
    return;
  void *m = mmap(NULL, sizeof *counter, PROT_READ | PROT_WRITE, MAP_SHARED, atoi(text), 0);
  if (m != MAP_FAILED)
    counter = m;
}

static inline void
count(void)
{
  if (counter)
    atomic_fetch_add_explicit(counter, 1, memory_order_relaxed);
}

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
realloc(void *old, size_t size)
{
  count();
  return __libc_realloc(old, size);
}

void *
memalign(size_t alignment, size_t size)
{
  count();
  return __libc_memalign(alignment, size);
}

void *
aligned_alloc(size_t alignment, size_t size)
{
  count();
  return __libc_memalign(alignment, size);
}

int
posix_memalign(void **out, size_t alignment, size_t size)
{
  if (alignment % sizeof(void *) || (alignment & (alignment - 1)))
    return 22; /* EINVAL */
  count();
  void *p = __libc_memalign(alignment, size);
  if (!p && size)
    return 12; /* ENOMEM */
  *out = p;
  return 0;
}
