/* sim-buffer-pool.cpp: the buffers of a kelo-sim stream. */
#include "sim-buffer-pool.h"

#include <sys/mman.h>

#include <cerrno>
#include <string>

#include "sim-error.h"
#include "sim-memfd.h"

// Fills the pool's table from two sides: allocate makes and maps shared memfd buffers, bring adds
// or refreshes the application's. A buffer's slot is its index in buffers_, and that number is
// what waits in the free line. The free flag and the place in line must therefore change together.
bool
SimBufferPool::allocate(std::uint32_t count, std::uint64_t capacity, GError **error)
{
  buffers_.resize(count);
  for (std::uint32_t i = 0; i < count; i++) {
    SimBuffer &b = buffers_[i];
    b.slot = i;
    b.capacity = capacity;
    GError *e = nullptr;
    b.fd = sim_memfd_new("kelo-sim-frame", capacity, &e);
    if (!b.fd.valid()) {
      std::string why = e->message;
      g_error_free(e);
      return sim_refuse(error, KELO_ERROR_NO_RESOURCES, "Buffer memory: " + why);
    }
    void *p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd.get(), 0);
    if (p == MAP_FAILED)
      return sim_refuse(error, KELO_ERROR_NO_RESOURCES,
                        std::string("Buffer mapping: ") + g_strerror(errno));
    b.map = KeloMapping(p, capacity);
    free_.push_back(i);
  }
  return true;
}

void
SimBufferPool::clear()
{
  buffers_.clear();
}

void
SimBufferPool::bring(const KeloStreamVeskData &rec, std::uint64_t capacity, KeloFd fd)
{
  for (auto &b : buffers_)
    if (b.client_made && b.handle == rec.handle) {
      b.fd = std::move(fd);
      b.offset = rec.offset;
      b.capacity = capacity;
      b.opaque = rec.opaque;
      // A buffer already in line is not queued again, or its slot would be drawn into twice.
      if (!b.free) {
        b.free = true;
        free_.push_back(b.slot);
      }
      return;
    }
  // With 64 buffers held, a new handle is dropped without an error.
  if (buffers_.size() >= SIM_MAX_BUFFERS)
    return;
  SimBuffer b;
  b.slot = (std::uint32_t)buffers_.size();
  b.client_made = true;
  b.fd = std::move(fd);
  b.offset = rec.offset;
  b.capacity = capacity;
  b.handle = rec.handle;
  b.opaque = rec.opaque;
  buffers_.push_back(std::move(b));
  free_.push_back(buffers_.back().slot);
}

void
SimBufferPool::reclaim()
{
  // Buffers a client is still filling stay out; the others queue in slot order.
  for (auto &b : buffers_)
    if (!b.free && !b.filling) {
      b.free = true;
      free_.push_back(b.slot);
    }
}
