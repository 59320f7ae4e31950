/* The layout of every raw format at a size whose rows are no multiple of 4
 * or 16 bytes, the sizes and formats it refuses, and the service drawing
 * exactly the bytes the layout names. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "kelo-enums.h"
#include "kelo-raw-layout.h"
#include "sim-pattern.h"

namespace {

// Both are even, as NV12 requires, and half of 18 gives it 9 rows in its second plane. The numbers
// in CASES are worked out by hand for this size, so a change here means redoing them.
constexpr std::uint32_t W = 30, H = 18;

struct Case
{
  const char *name;
  std::uint32_t format;
  const char *subformat;
  const char *laid_out; /* the subformat the layout names */
  std::uint32_t n_planes;
  // Entries from n_planes on are zero-filled by the initializers and never compared.
  std::size_t offset[KELO_RAW_MAX_PLANES];
  std::uint32_t stride[KELO_RAW_MAX_PLANES];
  std::uint32_t rows[KELO_RAW_MAX_PLANES];
  std::size_t size;
};

// NV12, worked: 30 * 18 = 540 bytes put the second plane at offset 540, and its 30 * 9 = 270 bytes
// bring the size to 810.
const Case CASES[] = {
  { "NV12", KELO_FORMAT_YUV, "NV12", "NV12", 2, { 0, 540 }, { 30, 30 }, { 18, 9 }, 810 },
  { "YuvDefault", KELO_FORMAT_YUV, nullptr, "NV12", 2, { 0, 540 }, { 30, 30 }, { 18, 9 }, 810 },
  { "Y800", KELO_FORMAT_YUV, "Y800", "Y800", 1, { 0 }, { 30 }, { 18 }, 540 },
  { "RGBA", KELO_FORMAT_RGBA, nullptr, nullptr, 1, { 0 }, { 120 }, { 18 }, 2160 },
  { "RGB", KELO_FORMAT_RGB, nullptr, nullptr, 1, { 0 }, { 90 }, { 18 }, 1620 },
  /* R, then G, then B. */
  { "PlanarRGB",
    KELO_FORMAT_PLANAR_RGB,
    nullptr,
    nullptr,
    3,
    { 0, 540, 1080 },
    { 30, 30, 30 },
    { 18, 18, 18 },
    1620 },
};

// The plain TESTs below share this name but not this class. The parameterized tests run as
// Formats/Layout, so a filter of Layout.* selects only the plain ones.
class Layout : public testing::TestWithParam<Case>
{
};

TEST_P(Layout, PlanesFollowOneAnotherUnpadded)
{
  const Case &c = GetParam();
  KeloRawLayout l;
  std::string why;
  ASSERT_TRUE(kelo_raw_layout_make(c.format, c.subformat, W, H, &l, &why)) << why;
  // EXPECT_STREQ takes two null pointers as equal, so a null laid_out demands that the layout name
  // no subformat.
  EXPECT_STREQ(l.subformat, c.laid_out);
  ASSERT_EQ(l.n_planes, c.n_planes);
  for (std::uint32_t p = 0; p < c.n_planes; p++) {
    SCOPED_TRACE("plane " + std::to_string(p));
    EXPECT_EQ(l.offset[p], c.offset[p]);
    EXPECT_EQ(l.stride[p], c.stride[p]);
    EXPECT_EQ(l.rows[p], c.rows[p]);
  }
  EXPECT_EQ(l.size, c.size);
}

/* The service's image is the layout's: its drawing writes every byte of
 * the layout's size and nothing after it. */
TEST_P(Layout, ServiceDrawsExactlyTheLayout)
{
  const Case &c = GetParam();
  SimLayout drawn;
  std::string why;
  ASSERT_TRUE(sim_layout_make(c.format, c.subformat, W, H, &drawn, &why)) << why;
  // Fatal, because the buffers are sized from c.size while the drawing follows drawn: a larger
  // drawn.size could run past them.
  ASSERT_EQ(drawn.size, c.size);
  constexpr std::size_t GUARD = 64;
  // A byte the drawing skips keeps 0x00 in one buffer and 0xFF in the other. With one buffer, a
  // skipped byte would look like one drawn with the fill's value.
  std::vector<std::uint8_t> zeros(c.size + GUARD, 0x00), ones(c.size + GUARD, 0xFF);
  // Both fills take the same second argument, since the comparison needs identical drawings.
  sim_pattern_fill(drawn, 5, zeros.data());
  sim_pattern_fill(drawn, 5, ones.data());
  for (std::size_t i = 0; i < c.size; i++)
    ASSERT_EQ(zeros[i], ones[i]) << "byte " << i << " of the image is not drawn";
  for (std::size_t i = c.size; i < c.size + GUARD; i++)
    ASSERT_TRUE(zeros[i] == 0x00 && ones[i] == 0xFF) << "byte " << i << " after the image";
}

// googletest accepts only letters, digits and underscores in these names, and they must be unique,
// hence "PlanarRGB" without a space.
INSTANTIATE_TEST_SUITE_P(Formats, Layout, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &i) { return i.param.name; });

TEST(Layout, RefusesWhatIsNotLaidOut)
{
  // In the last row, 0x40000000 pixels of 4 bytes make a row of 2^32 bytes, one more than a 32-bit
  // stride can hold.
  const struct
  {
    std::uint32_t format;
    const char *subformat;
    std::uint32_t width, height;
    const char *why;
  } cases[] = {
    { KELO_FORMAT_YUV, "NV12", 31, 18, "NV12 needs an even width and height" },
    { KELO_FORMAT_YUV, nullptr, 30, 17, "NV12 needs an even width and height" },
    { KELO_FORMAT_YUV, "I420", 30, 18, "Unsupported subformat 'I420'" },
    { KELO_FORMAT_RAW, nullptr, 30, 18, "Unsupported format 6" },
    { KELO_FORMAT_H264, nullptr, 30, 18, "Unsupported format 0" },
    { KELO_FORMAT_RGBA, nullptr, 0x40000000, 1, "Image width 1073741824 is too large" },
  };
  for (const auto &c : cases) {
    KeloRawLayout l;
    std::string why;
    EXPECT_FALSE(kelo_raw_layout_make(c.format, c.subformat, c.width, c.height, &l, &why));
    EXPECT_EQ(why, c.why);
    // l starts uninitialized, so the refusing call itself must have set the count to zero.
    EXPECT_EQ(l.n_planes, 0u);
  }
}

} // namespace

namespace {

/* The reference page's example table, "| Format | Plane | Offset | Stride |
 * Rows |", is the rule's own answer for its size: a change of the rule
 * shows there. */
TEST(Layout, TheReferencePageSaysWhatTheRuleDoes)
{
  const char *page = g_getenv("KELO_RAW_FRAMES_PAGE");
  ASSERT_NE(page, nullptr);
  g_autofree gchar *text = nullptr;
  ASSERT_TRUE(g_file_get_contents(page, &text, nullptr, nullptr)) << page;
  const char *example = std::strstr(text, "## An example: 640 × 360");
  ASSERT_NE(example, nullptr);

  struct Named
  {
    const char *name;
    std::uint32_t format;
    const char *subformat;
  };
  const Named formats[] = { { "Y800", KELO_FORMAT_YUV, "Y800" },
                            { "NV12", KELO_FORMAT_YUV, "NV12" },
                            { "RGBA", KELO_FORMAT_RGBA, nullptr },
                            { "RGB", KELO_FORMAT_RGB, nullptr },
                            { "planar RGB", KELO_FORMAT_PLANAR_RGB, nullptr } };
  // Counts the rows seen per format, which is also the next plane's index: the page must list a
  // format's planes in order.
  std::uint32_t plane_of[G_N_ELEMENTS(formats)] = {};
  unsigned rows_read = 0;
  g_auto(GStrv) lines = g_strsplit(example, "\n", -1);
  for (gchar **line = lines; *line; line++) {
    g_auto(GStrv) cells = g_strsplit(*line, "|", -1);
    // Five cells between six bars split into seven pieces, the outer two being the text outside
    // the bars. Heading rows pass too, but match no format name.
    if (g_strv_length(cells) != 7)
      continue;
    for (gsize f = 0; f < G_N_ELEMENTS(formats); f++) {
      if (std::string(g_strstrip(cells[1])) != formats[f].name)
        continue;
      KeloRawLayout l;
      std::string why;
      ASSERT_TRUE(
          kelo_raw_layout_make(formats[f].format, formats[f].subformat, 640, 360, &l, &why));
      std::uint32_t p = plane_of[f]++;
      ASSERT_LT(p, l.n_planes) << *line;
      // std::stoull skips leading blanks and stops at the first non-digit, so "230,400" would read
      // as 230: the page must write plain digits.
      EXPECT_EQ(std::stoull(cells[3]), l.offset[p]) << *line;
      EXPECT_EQ(std::stoul(cells[4]), l.stride[p]) << *line;
      EXPECT_EQ(std::stoul(cells[5]), l.rows[p]) << *line;
      rows_read++;
    }
  }
  /* Every plane of every format, and no more. */
  EXPECT_EQ(rows_read, 8u);
  // Names the format whose rows are missing, which the total of 1 + 2 + 1 + 1 + 3 = 8 cannot.
  for (gsize f = 0; f < G_N_ELEMENTS(formats); f++) {
    KeloRawLayout l;
    std::string why;
    ASSERT_TRUE(kelo_raw_layout_make(formats[f].format, formats[f].subformat, 640, 360, &l, &why));
    EXPECT_EQ(plane_of[f], l.n_planes) << formats[f].name;
  }
}

} // namespace
