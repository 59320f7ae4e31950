/* sim-pattern.h: the images that kelo-sim draws into raw frames, within its
 * limits, and the moving test pattern they hold.
 *
 * The pattern lets a client prove that it reads the frame it was told about,
 * at the right offset and whole. An image is laid out as kelo-raw-layout.h
 * says. With s the frame's sequence number, byte x of row y of plane p holds
 *
 *     (x + y + 64 * p + s) mod 256
 *
 * a diagonal ramp that moves one step per frame, except that the first eight
 * bytes of plane 0 hold s as a little-endian u32 followed by its bitwise
 * complement, so the full number can be read back and a frame torn between
 * two numbers shows. That is the picture of a channel that shows its whole
 * input unturned; any other is drawn through the channel's view
 * (sim-view.h), which moves each pixel to the point of the input it shows. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kelo-raw-layout.h"
#include "sim-view.h"

/* A stream's frames: the planes of a raw image (none for an encoded format,
 * whose size is then the largest frame) and what the service says of them. */
struct SimLayout : KeloRawLayout
{
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_type = 0; /* the frame type that frames of this layout carry */
};

/* Smallest and largest image sides the service draws. */
inline constexpr std::uint32_t SIM_MIN_SIDE = 16;
inline constexpr std::uint32_t SIM_MAX_SIDE = 4096;

/* Whether @format is a raw one, which the service draws. */
bool sim_layout_is_raw(std::uint32_t format);

/* Fills @out for a raw format; FALSE with a reason in @why when the format,
 * subformat or size cannot be drawn. @subformat may be NULL (YUV then means
 * NV12). */
bool sim_layout_make(std::uint32_t format, const char *subformat, std::uint32_t width,
                     std::uint32_t height, SimLayout *out, std::string *why);

/* Draws the image of sequence number @seq into @dst (layout.size bytes). */
void sim_pattern_fill(const SimLayout &layout, std::uint32_t seq, std::uint8_t *dst);

/* The same through a channel's @view (sim-view.h): byte x of row y of
 * plane p holds (X * b + c + Y + 64 * p + s) mod 256, where the pixel the
 * byte belongs to (component c of b bytes) shows the point (X, Y) of the
 * pattern laid on the input, in the plane's pixels. The sequence number
 * stays in the first eight bytes, unturned. */
void sim_pattern_fill(const SimLayout &layout, const SimView &view, std::uint32_t seq,
                      std::uint8_t *dst);

/* Checks @size bytes at @src against the pattern. Returns true when they
 * hold a whole image of one sequence number, which is stored in @seq. */
bool sim_pattern_check(const SimLayout &layout, const std::uint8_t *src, std::size_t size,
                       std::uint32_t *seq);

/* The same for an image drawn through @view. */
bool sim_pattern_check(const SimLayout &layout, const SimView &view, const std::uint8_t *src,
                       std::size_t size, std::uint32_t *seq);
