/* sim-chunks.h: frames sent in pieces, as a device whose hardware writes
 * each part of a frame into an area of its own. The frame's bytes are split
 * into up to eight chunks of equal size (the last one shorter); chunk i lies
 * in the i-th area of the buffer, the areas a whole number of pages apart,
 * its data after a header of SIM_CHUNK_HEADER bytes. The frame record then
 * names the distance between areas as its stride, and each chunk's size and
 * data offset, so that a client that reads the frame as one span from its
 * first byte reads the headers and gaps too. */
#pragma once

#include <cstdint>

struct KeloStreamVeskData;

/* Bytes before a chunk's data in its area. */
inline constexpr std::uint32_t SIM_CHUNK_HEADER = 64;
/* The entries of a frame record's chunk table. */
inline constexpr std::uint32_t SIM_MAX_CHUNKS = 8;

struct SimChunks
{
  std::uint32_t count = 1; /* 1: the frame is one span */
  std::uint64_t area = 0;  /* bytes from one area to the next */

  /* The areas for frames of at most @max_size bytes in @count pieces. */
  static SimChunks make(std::uint32_t count, std::uint64_t max_size);
  bool split() const { return count > 1; }
  /* Bytes of chunk @i of a frame of @size bytes; 0 past the last. */
  std::uint32_t piece(std::uint32_t size, std::uint32_t i) const;
  /* Bytes of a buffer that holds every area. */
  std::uint64_t capacity() const { return area * count; }
  /* Copies the @size bytes at @src into the areas at @dst. */
  void scatter(const std::uint8_t *src, std::uint32_t size, std::uint8_t *dst) const;
  /* Describes a frame of @size bytes so scattered in @rec's chunk table. */
  void describe(std::uint32_t size, KeloStreamVeskData *rec) const;
};
