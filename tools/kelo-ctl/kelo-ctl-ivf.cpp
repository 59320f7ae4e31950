/* kelo-ctl-ivf.cpp: IVF file and frame headers, all fields little-endian. */
#include "kelo-ctl-container.h"

#include <cstring>

namespace {

// Builds the file header and the per-frame header of an IVF file in buffers the caller supplies,
// byte by byte, so the result is the same on a big-endian host.
void
put16(std::uint8_t *p, std::uint16_t v)
{
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void
put32(std::uint8_t *p, std::uint32_t v)
{
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

void
kelo_ctl_ivf_file_header(std::uint8_t out[KELO_CTL_IVF_HEADER_SIZE], const char fourcc[4],
                         std::uint16_t width, std::uint16_t height, std::uint32_t rate,
                         std::uint32_t scale, std::uint32_t frames)
{
  // Clears the bytes past the last field written, which start at offset 28.
  std::memset(out, 0, KELO_CTL_IVF_HEADER_SIZE);
  std::memcpy(out, "DKIF", 4);
  put16(out + 4, 0); /* version */
  put16(out + 6, KELO_CTL_IVF_HEADER_SIZE);
  std::memcpy(out + 8, fourcc, 4);
  put16(out + 12, width);
  put16(out + 14, height);
  put32(out + 16, rate);
  put32(out + 20, scale);
  put32(out + 24, frames);
}

void
kelo_ctl_ivf_frame_header(std::uint8_t out[KELO_CTL_IVF_FRAME_HEADER_SIZE], std::uint32_t size,
                          std::uint64_t pts)
{
  put32(out, size);
  // Low word first keeps all eight bytes little-endian: pts 0x100000002 gives 02 00 00 00 01 00 00
  // 00.
  put32(out + 4, static_cast<std::uint32_t>(pts));
  put32(out + 8, static_cast<std::uint32_t>(pts >> 32));
}
