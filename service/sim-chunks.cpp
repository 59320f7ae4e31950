/* sim-chunks.cpp: frames split into chunks of their own areas. */
#include "sim-chunks.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "kelo-vesk.h"

namespace {

// Cuts a frame into equal pieces, each copied into its own area behind a header. make() fixes the
// count and the area size for the largest frame; piece(), scatter() and describe() share
// per_chunk()'s rounding up, so the sizes reported match the bytes copied.
std::uint64_t
per_chunk(std::uint64_t size, std::uint32_t count)
{
  return (size + count - 1) / count;
}

} // namespace

SimChunks
SimChunks::make(std::uint32_t count, std::uint64_t max_size)
{
  SimChunks c;
  // At least 1, because per_chunk() divides by it.
  c.count = std::clamp<std::uint32_t>(count, 1, SIM_MAX_CHUNKS);
  std::uint64_t page = (std::uint64_t)sysconf(_SC_PAGESIZE);
  std::uint64_t bytes = SIM_CHUNK_HEADER + per_chunk(max_size, c.count);
  c.area = (bytes + page - 1) / page * page;
  return c;
}

std::uint32_t
SimChunks::piece(std::uint32_t size, std::uint32_t i) const
{
  std::uint64_t each = per_chunk(size, count);
  std::uint64_t start = each * i;
  // With 4 chunks, 5 bytes give pieces of 2, 2, 1 and 0.
  return i < count && start < size ? (std::uint32_t)std::min<std::uint64_t>(each, size - start) : 0;
}

void
SimChunks::scatter(const std::uint8_t *src, std::uint32_t size, std::uint8_t *dst) const
{
  std::uint64_t each = per_chunk(size, count);
  for (std::uint32_t i = 0; i < count; i++)
    if (std::uint32_t n = piece(size, i))
      std::memcpy(dst + area * i + SIM_CHUNK_HEADER, src + each * i, n);
}

void
SimChunks::describe(std::uint32_t size, KeloStreamVeskData *rec) const
{
  rec->stride = (std::uint32_t)area;
  // Runs past count so that unused entries are set to 0.
  for (std::uint32_t i = 0; i < SIM_MAX_CHUNKS; i++) {
    rec->chunk_size[i] = piece(size, i);
    rec->chunk_offset[i] = rec->chunk_size[i] ? (std::uint16_t)SIM_CHUNK_HEADER : 0;
  }
}
