/* sim-pattern.h: image layouts of the raw formats and the moving test
 * pattern that kelo-sim draws into every raw frame.
 *
 * The pattern lets a client prove that it reads the frame it was told about,
 * at the right offset and whole. An image is one to three planes of rows,
 * stored one after another without padding (SimLayout). With s the frame's
 * sequence number, byte x of row y of plane p holds
 *
 *     (x + y + 64 * p + s) mod 256
 *
 * a diagonal ramp that moves one step per frame, except that the first eight
 * bytes of plane 0 hold s as a little-endian u32 followed by its bitwise
 * complement, so the full number can be read back and a frame torn between
 * two numbers shows.
 *
 * Planes by format ("format" value, "subformat"):
 *   3 "Y800"  one plane, width bytes per row, height rows
 *   3 "NV12"  plane 0 as Y800, plane 1 interleaved UV: width bytes, height/2 rows
 *   7 RGBA    one plane, 4 * width bytes per row
 *   8 RGB     one plane, 3 * width bytes per row
 *   9 planar  three planes (R, G, B) of width bytes, height rows each
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct SimLayout
{
  std::uint32_t format = 0;
  std::string subformat; /* "Y800" or "NV12" for format 3, else empty */
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t planes = 0;
  std::uint32_t row_bytes[3] = {};
  std::uint32_t rows[3] = {};
  std::size_t plane_offset[3] = {};
  std::size_t size = 0;         /* bytes of one image */
  std::uint32_t frame_type = 0; /* the frame type that frames of this layout carry */
};

/* Smallest and largest image sides the service draws. */
inline constexpr std::uint32_t SIM_MIN_SIDE = 16;
inline constexpr std::uint32_t SIM_MAX_SIDE = 4096;

/* Fills @out for a raw format; FALSE with a reason in @why when the format,
 * subformat or size cannot be drawn. @subformat may be NULL (format 3 then
 * means NV12). */
bool sim_layout_make(std::uint32_t format, const char *subformat, std::uint32_t width,
                     std::uint32_t height, SimLayout *out, std::string *why);

/* Draws the image of sequence number @seq into @dst (layout.size bytes). */
void sim_pattern_fill(const SimLayout &layout, std::uint32_t seq, std::uint8_t *dst);

/* Checks @size bytes at @src against the pattern. Returns true when they
 * hold a whole image of one sequence number, which is stored in @seq. */
bool sim_pattern_check(const SimLayout &layout, const std::uint8_t *src, std::size_t size,
                       std::uint32_t *seq);
