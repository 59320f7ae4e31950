/* sim-pattern.cpp: the images kelo-sim draws, and the moving test pattern. */
#include "sim-pattern.h"

#include <cstring>
#include <vector>

#include "kelo-enums.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/* Longest row: the widest pixel at the largest width. */
constexpr std::size_t MAX_ROW = KELO_RAW_MAX_PIXEL_BYTES * SIM_MAX_SIDE;

/* How far apart the ramps of two planes start. */
constexpr std::uint32_t PLANE_STEP = 64;

/* The head of plane 0: the sequence number and its complement, a u32 each. */
constexpr std::size_t SEQ_BYTES = 2 * sizeof(std::uint32_t);

/* ramp[i] = i mod 256, long enough that any row is one copy out of it. */
struct Ramp
{
  std::uint8_t bytes[256 + MAX_ROW];
  Ramp()
  {
    for (std::size_t i = 0; i < sizeof bytes; i++)
      bytes[i] = static_cast<std::uint8_t>(i);
  }
};

const std::uint8_t *
ramp_at(std::uint32_t start)
{
  static const Ramp ramp;
  return ramp.bytes + (start & 0xFF);
}

void
put_u32(std::uint8_t *p, std::uint32_t v)
{
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t
get_u32(const std::uint8_t *p)
{
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

/* The frame type that frames of a raw format carry. */
std::uint32_t
frame_type_of(std::uint32_t format)
{
  switch (format) {
    case KELO_FORMAT_YUV:
      return KELO_FRAME_TYPE_YUV;
    case KELO_FORMAT_RGBA:
      return KELO_FRAME_TYPE_RGBA;
    case KELO_FORMAT_RGB:
      return KELO_FRAME_TYPE_RGB;
    case KELO_FORMAT_PLANAR_RGB:
      return KELO_FRAME_TYPE_RGBP;
    default:
      return KELO_FRAME_TYPE_NONE;
  }
}

} // namespace

bool
sim_layout_is_raw(std::uint32_t format)
{
  KeloRawLayout l;
  std::string why;
  return kelo_raw_layout_make(format, nullptr, SIM_MIN_SIDE, SIM_MIN_SIDE, &l, &why);
}

bool
sim_layout_make(std::uint32_t format, const char *subformat, std::uint32_t width,
                std::uint32_t height, SimLayout *out, std::string *why)
{
  if (width < SIM_MIN_SIDE || height < SIM_MIN_SIDE || width > SIM_MAX_SIDE
      || height > SIM_MAX_SIDE) {
    *why = "Invalid resolution " + std::to_string(width) + "x" + std::to_string(height);
    return false;
  }
  SimLayout l;
  if (!kelo_raw_layout_make(format, subformat, width, height, &l, why))
    return false;
  l.format = format;
  l.width = width;
  l.height = height;
  l.frame_type = frame_type_of(format);
  *out = std::move(l);
  return true;
}

namespace {

/* Images from this size on are written past the caches: the client reads
 * a frame long after it was drawn, if at all, and a store that first reads
 * the line it fills costs twice the memory traffic. Smaller images stay in
 * the cache, where the client finds them. */
constexpr std::size_t STREAM_FROM = 256 * 1024;

#if defined(__SSE2__)
/* Copies @n bytes from @src to @dst with stores that bypass the caches
 * wherever @dst is 16-byte aligned. */
void
copy_streaming(std::uint8_t *dst, const std::uint8_t *src, std::size_t n)
{
  std::size_t head = (16 - (reinterpret_cast<std::uintptr_t>(dst) & 15)) & 15;
  if (head > n)
    head = n;
  std::memcpy(dst, src, head);
  dst += head;
  src += head;
  n -= head;
  for (; n >= 64; n -= 64, dst += 64, src += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 48));
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst), a);
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst + 48), d);
  }
  for (; n >= 16; n -= 16, dst += 16, src += 16)
    _mm_stream_si128(reinterpret_cast<__m128i *>(dst),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(src)));
  std::memcpy(dst, src, n);
}
#endif

} // namespace

void
sim_pattern_fill(const SimLayout &layout, std::uint32_t seq, std::uint8_t *dst)
{
  bool streaming = layout.size >= STREAM_FROM;
  for (std::uint32_t p = 0; p < layout.n_planes; p++) {
    std::uint8_t *row = dst + layout.offset[p];
    for (std::uint32_t y = 0; y < layout.rows[p]; y++, row += layout.stride[p]) {
      const std::uint8_t *src = ramp_at(y + PLANE_STEP * p + seq);
#if defined(__SSE2__)
      if (streaming) {
        copy_streaming(row, src, layout.stride[p]);
        continue;
      }
#endif
      std::memcpy(row, src, layout.stride[p]);
    }
  }
#if defined(__SSE2__)
  /* The frame is handed over after this: its streamed stores come first. */
  if (streaming)
    _mm_sfence();
#else
  (void)streaming;
#endif
  put_u32(dst, seq);
  put_u32(dst + sizeof(std::uint32_t), ~seq);
}

bool
sim_pattern_check(const SimLayout &layout, const std::uint8_t *src, std::size_t size,
                  std::uint32_t *seq)
{
  if (size < layout.size || layout.n_planes == 0)
    return false;
  std::uint32_t s = get_u32(src);
  if (get_u32(src + sizeof(std::uint32_t)) != ~s)
    return false;
  for (std::uint32_t p = 0; p < layout.n_planes; p++) {
    const std::uint8_t *row = src + layout.offset[p];
    for (std::uint32_t y = 0; y < layout.rows[p]; y++, row += layout.stride[p]) {
      std::size_t skip = (p == 0 && y == 0) ? SEQ_BYTES : 0;
      if (std::memcmp(row + skip, ramp_at(y + PLANE_STEP * p + s) + skip, layout.stride[p] - skip))
        return false;
    }
  }
  *seq = s;
  return true;
}

namespace {

/* One plane as drawn through a view: byte b of row y holds
 * column[b] + row[y] (mod 256), since the crop, rotation and mirroring each
 * move a pixel's column and row apart from one another. */
struct ViewTerms
{
  std::vector<std::uint8_t> column;
  std::vector<std::uint8_t> row;
};

ViewTerms
view_terms(const SimLayout &l, const SimView &v, std::uint32_t p, std::uint32_t seq)
{
  /* The plane's grid of pixels: a subsampled plane has fewer rows and as
   * many fewer columns, and its pixels the rest of its stride. */
  std::uint32_t sub = l.height / l.rows[p];
  std::uint64_t w = l.width / sub, h = l.rows[p];
  std::uint32_t bpp = static_cast<std::uint32_t>(l.stride[p] / w);
  bool turned = v.rotation == 90 || v.rotation == 270;
  /* The unturned picture, in the plane's pixels. */
  std::uint64_t up = turned ? h : w, vp = turned ? w : h;
  /* The point of the pattern that column u and row v of the unturned
   * picture show; the whole input spans the picture. */
  auto scene_x
      = [&](std::uint64_t u) { return (v.crop[0] * up + u * v.crop[2]) / v.input_width * bpp; };
  auto scene_y = [&](std::uint64_t r) { return (v.crop[1] * vp + r * v.crop[3]) / v.input_height; };

  ViewTerms t;
  t.column.resize(l.stride[p]);
  for (std::uint64_t x = 0; x < w; x++) {
    std::uint64_t m = v.mirror ? w - 1 - x : x;
    std::uint64_t term = v.rotation == 0     ? scene_x(m)
                         : v.rotation == 90  ? scene_y(vp - 1 - m)
                         : v.rotation == 180 ? scene_x(up - 1 - m)
                                             : scene_y(m);
    for (std::uint32_t c = 0; c < bpp; c++)
      t.column[x * bpp + c] = static_cast<std::uint8_t>(term + c);
  }
  t.row.resize(h);
  for (std::uint64_t y = 0; y < h; y++) {
    std::uint64_t term = v.rotation == 0     ? scene_y(y)
                         : v.rotation == 90  ? scene_x(y)
                         : v.rotation == 180 ? scene_y(vp - 1 - y)
                                             : scene_x(up - 1 - y);
    t.row[y] = static_cast<std::uint8_t>(term + PLANE_STEP * p + seq);
  }
  return t;
}

/* A view that draws the plain pattern, or one that names no input. */
bool
draws_plainly(const SimView &view)
{
  return view.identity() || view.input_width == 0 || view.input_height == 0;
}

} // namespace

void
sim_pattern_fill(const SimLayout &layout, const SimView &view, std::uint32_t seq, std::uint8_t *dst)
{
  if (draws_plainly(view)) {
    sim_pattern_fill(layout, seq, dst);
    return;
  }
  for (std::uint32_t p = 0; p < layout.n_planes; p++) {
    ViewTerms t = view_terms(layout, view, p, seq);
    std::uint8_t *row = dst + layout.offset[p];
    for (std::uint32_t y = 0; y < layout.rows[p]; y++, row += layout.stride[p]) {
      std::uint8_t add = t.row[y];
      for (std::uint32_t b = 0; b < layout.stride[p]; b++)
        row[b] = static_cast<std::uint8_t>(t.column[b] + add);
    }
  }
  put_u32(dst, seq);
  put_u32(dst + sizeof(std::uint32_t), ~seq);
}

bool
sim_pattern_check(const SimLayout &layout, const SimView &view, const std::uint8_t *src,
                  std::size_t size, std::uint32_t *seq)
{
  if (draws_plainly(view))
    return sim_pattern_check(layout, src, size, seq);
  if (size < layout.size || layout.n_planes == 0)
    return false;
  std::uint32_t s = get_u32(src);
  if (get_u32(src + sizeof(std::uint32_t)) != ~s)
    return false;
  std::vector<std::uint8_t> want;
  for (std::uint32_t p = 0; p < layout.n_planes; p++) {
    ViewTerms t = view_terms(layout, view, p, s);
    want.resize(layout.stride[p]);
    const std::uint8_t *row = src + layout.offset[p];
    for (std::uint32_t y = 0; y < layout.rows[p]; y++, row += layout.stride[p]) {
      for (std::uint32_t b = 0; b < layout.stride[p]; b++)
        want[b] = static_cast<std::uint8_t>(t.column[b] + t.row[y]);
      std::size_t skip = (p == 0 && y == 0) ? SEQ_BYTES : 0;
      if (std::memcmp(row + skip, want.data() + skip, layout.stride[p] - skip))
        return false;
    }
  }
  *seq = s;
  return true;
}
