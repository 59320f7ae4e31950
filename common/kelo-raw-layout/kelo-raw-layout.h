/* kelo-raw-layout.h: where the planes of a raw image lie in its buffer, the
 * one rule that the service draws by and that clients describe frames by.
 *
 * An image is one to three planes, stored one after another from offset 0
 * with nothing between them and nothing after the last. Each plane is rows
 * of the same length, its stride, with no padding at the end of a row: the
 * stride is the plane's bytes per pixel times the width, whatever the width.
 *
 * Planes by format ("format" value, "subformat"):
 *   KELO_FORMAT_YUV "Y800"   Y: width bytes per row, height rows
 *   KELO_FORMAT_YUV "NV12"   Y as Y800, then UV interleaved: width bytes per
 *                            row, height / 2 rows; width and height even
 *   KELO_FORMAT_RGBA         one plane, 4 * width bytes per row (R, G, B, A)
 *   KELO_FORMAT_RGB          one plane, 3 * width bytes per row (R, G, B)
 *   KELO_FORMAT_PLANAR_RGB   three planes of width bytes per row, height
 *                            rows each: R, then G, then B
 *
 * YUV without a subformat is NV12; the subformat means nothing to the other
 * formats. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::uint32_t KELO_RAW_MAX_PLANES = 3;

/* The most bytes one pixel takes in a plane (RGBA's four). */
inline constexpr std::uint32_t KELO_RAW_MAX_PIXEL_BYTES = 4;

/* Plane numbers, in the order the planes are stored. */
enum : std::uint32_t
{
  KELO_RAW_PLANE_Y = 0,
  KELO_RAW_PLANE_UV = 1,
  KELO_RAW_PLANE_R = 0,
  KELO_RAW_PLANE_G = 1,
  KELO_RAW_PLANE_B = 2,
};

struct KeloRawLayout
{
  const char *subformat = nullptr; /* YUV's, named even when none was asked; else NULL */
  std::uint32_t n_planes = 0;
  std::uint32_t stride[KELO_RAW_MAX_PLANES] = {}; /* bytes from one row to the next */
  std::uint32_t rows[KELO_RAW_MAX_PLANES] = {};
  std::size_t offset[KELO_RAW_MAX_PLANES] = {}; /* of the plane's first byte */
  std::size_t size = 0;                         /* bytes of one image */
};

/* Fills @out with the layout of a @width x @height image of @format and
 * @subformat (NULL for none). FALSE with the reason in @why for a format
 * that is not raw, a subformat of YUV other than "NV12" and "Y800", or an
 * NV12 image of an odd side. */
bool kelo_raw_layout_make(std::uint32_t format, const char *subformat, std::uint32_t width,
                          std::uint32_t height, KeloRawLayout *out, std::string *why);
