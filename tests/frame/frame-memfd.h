/* frame-memfd.h: shared memory for frame tests, filled with a pattern that
 * tells every byte's position. */
#pragma once

#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace frame_test {

/* The byte at file position @i. */
inline std::uint8_t
pattern(std::uint64_t i)
{
  return (std::uint8_t)(i * 7 + (i >> 8));
}

/* A memfd of @size bytes holding the pattern; the caller closes it. */
inline int
make_memfd(std::size_t size)
{
  int fd = memfd_create("frame-test", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0)
    return -1;
  void *p = mmap(nullptr, size, PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED)
    return -1;
  for (std::size_t i = 0; i < size; i++)
    ((std::uint8_t *)p)[i] = pattern(i);
  munmap(p, size);
  return fd;
}

inline bool
fd_is_open(int fd)
{
  return fcntl(fd, F_GETFD) >= 0;
}

} // namespace frame_test
