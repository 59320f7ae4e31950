/* kelo-raw-layout.cpp: the planes of each raw format, as one table. */
#include "kelo-raw-layout.h"

#include <cstring>

#include "kelo-enums.h"

namespace {

/* A plane's row is pixel_bytes * width bytes; it has height / height_div
 * rows. */
struct PlaneRule
{
  std::uint32_t pixel_bytes;
  std::uint32_t height_div;
};

struct FormatRule
{
  std::uint32_t format;
  const char *subformat; /* NULL: any */
  std::uint32_t n_planes;
  PlaneRule planes[KELO_RAW_MAX_PLANES];
  bool even_sides;
};

/* The first YUV entry is what YUV without a subformat means. */
constexpr FormatRule RULES[] = {
  { KELO_FORMAT_YUV, "NV12", 2, { { 1, 1 }, { 1, 2 } }, true },
  { KELO_FORMAT_YUV, "Y800", 1, { { 1, 1 } }, false },
  { KELO_FORMAT_RGBA, nullptr, 1, { { 4, 1 } }, false },
  { KELO_FORMAT_RGB, nullptr, 1, { { 3, 1 } }, false },
  { KELO_FORMAT_PLANAR_RGB, nullptr, 3, { { 1, 1 }, { 1, 1 }, { 1, 1 } }, false },
};

constexpr bool
rules_fit()
{
  // The loop stops at n_planes because the unused trailing planes are zero-filled, and their
  // height_div of 0 would fail the check.
  for (const FormatRule &r : RULES)
    for (std::uint32_t p = 0; p < r.n_planes; p++)
      if (r.planes[p].pixel_bytes > KELO_RAW_MAX_PIXEL_BYTES || r.planes[p].height_div == 0)
        return false;
  return true;
}
static_assert(rules_fit(), "a plane wider than KELO_RAW_MAX_PIXEL_BYTES per pixel");

// A NULL subformat on either side counts as a match, so table order decides which YUV entry
// answers a request without one, and RGBA asked for with "NV12" still finds its rule.
const FormatRule *
find_rule(std::uint32_t format, const char *subformat, std::string *why)
{
  bool raw = false;
  for (const FormatRule &r : RULES) {
    if (r.format != format)
      continue;
    raw = true;
    if (!r.subformat || !subformat || !std::strcmp(r.subformat, subformat))
      return &r;
  }
  // Once a format has matched, only a non-NULL subformat gets here, so the message can be built
  // from it.
  if (raw)
    *why = std::string("Unsupported subformat '") + subformat + "'";
  else
    *why = "Unsupported format " + std::to_string(format);
  return nullptr;
}

} // namespace

bool
kelo_raw_layout_make(std::uint32_t format, const char *subformat, std::uint32_t width,
                     std::uint32_t height, KeloRawLayout *out, std::string *why)
{
  const FormatRule *rule = find_rule(format, subformat, why);
  if (!rule)
    return false;
  if (rule->even_sides && (width % 2 || height % 2)) {
    *why = std::string(rule->subformat) + " needs an even width and height";
    return false;
  }
  // One bound serves every format: 1073741823 * 4 = 4294967292 still fits the 32-bit stride.
  if (width > UINT32_MAX / KELO_RAW_MAX_PIXEL_BYTES) {
    *why = "Image width " + std::to_string(width) + " is too large";
    return false;
  }
  // Filled locally, so a false return leaves *out as it was.
  KeloRawLayout l;
  l.subformat = rule->subformat;
  l.n_planes = rule->n_planes;
  for (std::uint32_t p = 0; p < rule->n_planes; p++) {
    l.stride[p] = rule->planes[p].pixel_bytes * width;
    l.rows[p] = height / rule->planes[p].height_div;
    // The size so far is where the next plane starts. NV12 at 640 x 480: Y at 0 with 480 rows, UV
    // at 307200 with 240 rows, size 460800.
    l.offset[p] = l.size;
    l.size += static_cast<std::size_t>(l.stride[p]) * l.rows[p];
  }
  *out = l;
  return true;
}
