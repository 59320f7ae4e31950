/* ivf-writer.cpp: IVF file and frame headers, and a writer on a descriptor. */
#include "ivf-writer.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <unistd.h>

#include <glib.h>

namespace {

// Serialises IVF headers byte by byte and streams frames to a borrowed descriptor. The put helpers
// shift values out low byte first, so the result is little-endian on any host, and write_all()
// carries headers and payloads to the descriptor. The writer has to be used in order: start() sets
// the descriptor that write_frame() and finish() insist on, write_frame() counts the frames, and
// finish() stores that count and lets the descriptor go.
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

void
put64(std::uint8_t *p, std::uint64_t v)
{
  for (int i = 0; i < 8; i++)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

/* Writes all of @n bytes; short writes to pipes are resumed. */
bool
write_all(int fd, const std::uint8_t *p, std::size_t n, std::string *why)
{
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      *why = std::string("Failed to write IVF data: ") + g_strerror(w < 0 ? errno : EIO);
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

} // namespace

std::array<std::uint8_t, IVF_FILE_HEADER_SIZE>
ivf_file_header(const char fourcc[4], std::uint16_t width, std::uint16_t height,
                std::uint32_t timebase_num, std::uint32_t timebase_den, std::uint32_t frames)
{
  std::array<std::uint8_t, IVF_FILE_HEADER_SIZE> h{};
  std::memcpy(h.data(), "DKIF", 4);
  put16(h.data() + 4, 0);
  put16(h.data() + 6, IVF_FILE_HEADER_SIZE);
  std::memcpy(h.data() + 8, fourcc, 4);
  put16(h.data() + 12, width);
  put16(h.data() + 14, height);
  /* The header stores the rate: denominator of the time base first. */
  put32(h.data() + 16, timebase_den);
  // A time base of 1/30 is thus stored as 30, then 1.
  put32(h.data() + 20, timebase_num);
  put32(h.data() + 24, frames);
  return h;
}

std::array<std::uint8_t, IVF_FRAME_HEADER_SIZE>
ivf_frame_header(std::uint32_t size, std::uint64_t pts)
{
  std::array<std::uint8_t, IVF_FRAME_HEADER_SIZE> h{};
  put32(h.data(), size);
  put64(h.data() + 4, pts);
  return h;
}

bool
IvfWriter::start(int fd, const char fourcc[4], std::uint16_t width, std::uint16_t height,
                 std::uint32_t timebase_num, std::uint32_t timebase_den, std::string *why)
{
  auto h = ivf_file_header(fourcc, width, height, timebase_num, timebase_den, 0);
  if (!write_all(fd, h.data(), h.size(), why))
    return false;
  fd_ = fd;
  frames_ = 0;
  return true;
}

bool
IvfWriter::write_frame(const std::uint8_t *data, std::size_t size, std::uint64_t pts,
                       std::string *why)
{
  if (fd_ < 0) {
    *why = "IVF writer not started";
    return false;
  }
  // The frame header has 32 bits for the size; a larger one would be cut there and readers would
  // miss the next frame.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    *why = "IVF frame too large";
    return false;
  }
  auto h = ivf_frame_header(static_cast<std::uint32_t>(size), pts);
  if (!write_all(fd_, h.data(), h.size(), why) || !write_all(fd_, data, size, why))
    return false;
  // Counted after both writes, so a frame cut short is not part of the total.
  frames_++;
  return true;
}

bool
IvfWriter::finish(std::string *why)
{
  if (fd_ < 0) {
    *why = "IVF writer not started";
    return false;
  }
  std::uint8_t count[4];
  put32(count, frames_);
  /* A pipe cannot seek: its reader has to count. */
  if (::lseek(fd_, 0, SEEK_CUR) >= 0 && ::pwrite(fd_, count, 4, 24) != 4) {
    *why = std::string("Failed to write IVF frame count: ") + g_strerror(errno);
    return false;
  }
  fd_ = -1;
  return true;
}
