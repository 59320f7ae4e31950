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

} // namespace
