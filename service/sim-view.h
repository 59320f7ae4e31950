/* sim-view.h: what part of its input a channel shows, and how it is turned:
 * the crop, rotation and mirroring that a picture of the channel is drawn
 * through, and the table through which the bus changes them while streams
 * draw.
 *
 * A channel's picture is its crop of the input, scaled to the stream's size
 * after rotation (the channel's "image.fit" is "scale": the crop fills the
 * picture, whatever its shape), turned clockwise by the rotation and then
 * mirrored left to right. The pattern lies on the input at the scale at
 * which the whole input would fill the picture, so a stream of the whole
 * input, unturned, shows the pattern of sim-pattern.h at any size, and a
 * crop shows its part of that, enlarged. sim_pattern_fill() draws through
 * a view. */
#pragma once

#include <array>
#include <cstdint>

struct SimConfig;
struct SimChannel;

struct SimView
{
  std::uint32_t input_width = 0; /* the input's largest resolution */
  std::uint32_t input_height = 0;
  std::array<std::uint32_t, 4> crop{}; /* x, y, width, height on the input */
  std::uint32_t rotation = 0;          /* degrees clockwise: 0, 90, 180 or 270 */
  bool mirror = false;

  /* The whole input, unturned: the picture is the plain pattern. */
  bool identity() const;
};

/* The view that @channel of @config starts with: its configured crop of its
 * input, unturned. */
SimView sim_view_of(const SimConfig &config, const SimChannel &channel);
