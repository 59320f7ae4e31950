/* The pattern as drawn reads back whole, for images written through the
 * cache and for those written past it, at any alignment of the image and of
 * its rows, and nothing outside the image is touched. */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelo-enums.h"
#include "sim-pattern.h"

namespace {

struct Case
{
  const char *name;
  std::uint32_t format;
  const char *subformat;
  std::uint32_t width, height;
};

/* Small and large images, rows that are and are not a multiple of 16
 * bytes, one to three planes. */
const Case CASES[] = {
  { "Y800_64x32", KELO_FORMAT_YUV, "Y800", 64, 32 },
  { "NV12_1920x1080", KELO_FORMAT_YUV, "NV12", 1920, 1080 },
  { "RGB_1002x600", KELO_FORMAT_RGB, nullptr, 1002, 600 },
  { "Planar_1001x300", KELO_FORMAT_PLANAR_RGB, nullptr, 1001, 300 },
  { "RGBA_17x16", KELO_FORMAT_RGBA, nullptr, 17, 16 },
};

class Pattern : public testing::TestWithParam<Case>
{
};

TEST_P(Pattern, ReadsBackWholeAtEveryAlignment)
{
  const Case &c = GetParam();
  SimLayout l;
  std::string why;
  ASSERT_TRUE(sim_layout_make(c.format, c.subformat, c.width, c.height, &l, &why)) << why;
  constexpr std::size_t GUARD = 64;
  for (std::size_t shift : { 0, 1, 8, 15 }) {
    SCOPED_TRACE("image at offset " + std::to_string(shift));
    std::vector<std::uint8_t> bytes(l.size + 2 * GUARD + 16, 0xA5);
    std::uint8_t *image = bytes.data() + GUARD + shift;
    for (std::uint32_t seq : { 0u, 1u, 255u, 0xDEADBEEFu }) {
      sim_pattern_fill(l, seq, image);
      std::uint32_t read = 0;
      ASSERT_TRUE(sim_pattern_check(l, image, l.size, &read));
      EXPECT_EQ(read, seq);
    }
    for (std::size_t i = 0; i < GUARD + shift; i++)
      ASSERT_EQ(bytes[i], 0xA5) << "byte " << i << " before the image";
    for (std::size_t i = GUARD + shift + l.size; i < bytes.size(); i++)
      ASSERT_EQ(bytes[i], 0xA5) << "byte " << i << " after the image";
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, Pattern, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

TEST(PatternCheck, RefusesATornImage)
{
  SimLayout l;
  std::string why;
  ASSERT_TRUE(sim_layout_make(KELO_FORMAT_YUV, "NV12", 1920, 1080, &l, &why)) << why;
  std::vector<std::uint8_t> image(l.size);
  sim_pattern_fill(l, 7, image.data());
  std::vector<std::uint8_t> other(l.size);
  sim_pattern_fill(l, 8, other.data());
  /* The last row of the second plane from the next frame. */
  std::copy(other.end() - 1920, other.end(), image.end() - 1920);
  std::uint32_t read = 0;
  EXPECT_FALSE(sim_pattern_check(l, image.data(), l.size, &read));
}

/* A view of a 32x32 input drawn into an RGB image of 16x16, where every
 * transform shows: three bytes a pixel make the pattern differ along x and
 * y, so no turn looks like another. */
SimView
view(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t rotation,
     bool mirror)
{
  SimView v;
  v.input_width = v.input_height = 32;
  v.crop = { x, y, w, h };
  v.rotation = rotation;
  v.mirror = mirror;
  return v;
}

/* Known bytes of the picture through each setting, at frame 0: byte c of
 * the pixel in column x, row y holds 3 X + c + Y, where (X, Y) is the point
 * of the input it shows at the picture's scale (the whole input spans 16
 * pixels). */
TEST(PatternView, EachSettingMovesThePictureAsItSays)
{
  const struct
  {
    const char *what;
    SimView view;
    std::uint8_t at_5_2, at_12_9; /* byte 1 of pixels (5, 2) and (12, 9) */
  } cases[] = {
    /* X = x, Y = y */
    { "the whole input", view(0, 0, 32, 32, 0, false), 3 * 5 + 1 + 2, 3 * 12 + 1 + 9 },
    /* The left half, twice as wide: X = x / 2. */
    { "the left half", view(0, 0, 16, 32, 0, false), 3 * 2 + 1 + 2, 3 * 6 + 1 + 9 },
    /* The right half starts half the picture in: X = 8 + x / 2. */
    { "the right half", view(16, 0, 16, 32, 0, false), 3 * 10 + 1 + 2, 3 * 14 + 1 + 9 },
    /* The bottom-left quarter: X = x / 2, Y = 8 + y / 2. */
    { "the bottom-left quarter", view(0, 16, 16, 16, 0, false), 3 * 2 + 1 + 9, 3 * 6 + 1 + 12 },
    /* Turned clockwise: column x shows row 15 - x, row y column y. */
    { "rotation 90", view(0, 0, 32, 32, 90, false), 3 * 2 + 1 + 10, 3 * 9 + 1 + 3 },
    { "rotation 180", view(0, 0, 32, 32, 180, false), 3 * 10 + 1 + 13, 3 * 3 + 1 + 6 },
    /* Row y shows column 15 - y, column x row x. */
    { "rotation 270", view(0, 0, 32, 32, 270, false), 3 * 13 + 1 + 5, 3 * 6 + 1 + 12 },
    /* Left and right swapped: X = 15 - x. */
    { "mirror", view(0, 0, 32, 32, 0, true), 3 * 10 + 1 + 2, 3 * 3 + 1 + 9 },
    /* Turned, then mirrored: the input's rows become columns, in order. */
    { "rotation 90 and mirror", view(0, 0, 32, 32, 90, true), 3 * 2 + 1 + 5, 3 * 9 + 1 + 12 },
    /* A crop turned: the right half, turned clockwise, fills the picture:
     * row y shows X = 8 + y / 2, column x Y = 15 - x. */
    { "the right half turned", view(16, 0, 16, 32, 90, false), 3 * 9 + 1 + 10, 3 * 12 + 1 + 3 },
  };
  SimLayout l;
  std::string why;
  ASSERT_TRUE(sim_layout_make(KELO_FORMAT_RGB, nullptr, 16, 16, &l, &why)) << why;
  std::vector<std::uint8_t> image(l.size);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sim_pattern_fill(l, c.view, 0, image.data());
    EXPECT_EQ(image[2 * 48 + 5 * 3 + 1], c.at_5_2);
    EXPECT_EQ(image[9 * 48 + 12 * 3 + 1], c.at_12_9);
    /* The other bytes of a pixel follow the first. */
    EXPECT_EQ(image[9 * 48 + 12 * 3 + 2], c.at_12_9 + 1);
    std::uint32_t seq = 1;
    EXPECT_TRUE(sim_pattern_check(l, c.view, image.data(), l.size, &seq));
    EXPECT_EQ(seq, 0u);
    if (!c.view.identity()) {
      EXPECT_FALSE(sim_pattern_check(l, image.data(), l.size, &seq)) << "drawn plainly";
    }
  }
}

/* Through a view, every plane of every raw format reads back whole at its
 * sequence number, and a subsampled plane turns with its image: NV12's
 * chroma pairs stay pairs. */
TEST(PatternView, EveryLayoutReadsBackThroughAView)
{
  SimView turned = view(4, 2, 20, 26, 270, true);
  for (const Case &c : CASES) {
    SCOPED_TRACE(c.name);
    SimLayout l;
    std::string why;
    ASSERT_TRUE(sim_layout_make(c.format, c.subformat, c.width, c.height, &l, &why)) << why;
    std::vector<std::uint8_t> image(l.size);
    sim_pattern_fill(l, turned, 300, image.data());
    std::uint32_t seq = 0;
    EXPECT_TRUE(sim_pattern_check(l, turned, image.data(), l.size, &seq));
    EXPECT_EQ(seq, 300u);
    EXPECT_FALSE(sim_pattern_check(l, view(4, 2, 20, 26, 90, true), image.data(), l.size, &seq));
  }
  SimLayout nv12;
  std::string why;
  ASSERT_TRUE(sim_layout_make(KELO_FORMAT_YUV, "NV12", 16, 16, &nv12, &why)) << why;
  std::vector<std::uint8_t> image(nv12.size);
  sim_pattern_fill(nv12, view(0, 0, 32, 32, 90, false), 0, image.data());
  /* Chroma row 3, pixel 2: U shows chroma column 3 of row 5: 2 * 3 + 5 + 64;
   * V is the byte after. */
  const std::uint8_t *uv = image.data() + nv12.offset[1] + 3 * 16 + 2 * 2;
  EXPECT_EQ(uv[0], 2 * 3 + 5 + 64);
  EXPECT_EQ(uv[1], 2 * 3 + 1 + 5 + 64);
}

} // namespace
