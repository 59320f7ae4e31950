/* sim-memfd.cpp: sealed memory files. */
#include "sim-memfd.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>

#include <gio/gio.h>

// Makes a memory file, sizing it before sealing because ftruncate to a new length fails once the
// length is sealed.
KeloFd
sim_memfd_new(const char *name, std::size_t size, GError **error)
{
  // F_SEAL_WRITE is left out, so the contents stay writable.
  constexpr int seals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  // Without MFD_ALLOW_SEALING, F_ADD_SEALS would fail with EPERM.
  KeloFd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  const char *step = "memfd_create";
  if (fd.valid()) {
    step = "ftruncate";
    if (ftruncate(fd.get(), (off_t)size) == 0) {
      step = "sealing";
      if (fcntl(fd.get(), F_ADD_SEALS, seals) == 0
          && (fcntl(fd.get(), F_GET_SEALS) & seals) == seals)
        return fd;
    }
  }
  // Copied before the calls below can overwrite errno.
  int e = errno;
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "%s: %s failed: %s", name, step,
              g_strerror(e));
  return KeloFd();
}
