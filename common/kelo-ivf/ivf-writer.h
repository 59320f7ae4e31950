/* ivf-writer.h: the IVF container, the plain frame-after-frame file that
 * AV1 tools read: a 32-byte file header, then each frame as a 12-byte
 * header (size, timestamp) and its bytes, all little-endian.
 *
 * IvfWriter writes to a descriptor that it borrows (a file or a pipe). The
 * frame count in the file header is written as 0 and set to the real count
 * by finish() when the descriptor can seek; readers take 0 as unknown.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::size_t IVF_FILE_HEADER_SIZE = 32;
inline constexpr std::size_t IVF_FRAME_HEADER_SIZE = 12;

/* @fourcc such as "AV01"; timestamps count in units of
 * @timebase_num / @timebase_den seconds. */
std::array<std::uint8_t, IVF_FILE_HEADER_SIZE>
ivf_file_header(const char fourcc[4], std::uint16_t width, std::uint16_t height,
                std::uint32_t timebase_num, std::uint32_t timebase_den, std::uint32_t frames);

std::array<std::uint8_t, IVF_FRAME_HEADER_SIZE> ivf_frame_header(std::uint32_t size,
                                                                 std::uint64_t pts);

class IvfWriter
{
public:
  /* Writes the file header to @fd (borrowed: the caller closes it after
   * finish()). False with @why when the write fails. */
  bool start(int fd, const char fourcc[4], std::uint16_t width, std::uint16_t height,
             std::uint32_t timebase_num, std::uint32_t timebase_den, std::string *why);

  bool write_frame(const std::uint8_t *data, std::size_t size, std::uint64_t pts, std::string *why);

  /* Puts the frame count into the file header when @fd seeks. */
  bool finish(std::string *why);

  std::uint32_t frames() const { return frames_; }

private:
  int fd_ = -1;
  std::uint32_t frames_ = 0;
};
