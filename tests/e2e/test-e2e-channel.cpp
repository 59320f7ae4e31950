/* test-e2e-channel.cpp: channel lookup, queries, settings and the TREL
 * channel table against kelo-sim, under the device of e2e.conf: plain
 * channels 0-2, view0 (id 3), view1 (id 4), warp0 (id 5), inputs 1 and 2
 * (ids 6 and 7). */
#include "e2e.h"

#include <vector>

using namespace e2e;

namespace {

// Turns the result of a channel lookup into ids, kept in list order because the tests compare
// order too. It consumes the list and the reference held by each element, so a lookup can be
// passed in directly and its result must not be used afterwards. A NULL list gives an empty
// vector.
std::vector<guint>
ids_of(GList *list)
{
  std::vector<guint> ids;
  for (GList *l = list; l; l = l->next)
    ids.push_back(kelo_channel_get_id(static_cast<KeloChannel *>(l->data)));
  g_list_free_full(list, g_object_unref);
  return ids;
}

TEST(ChannelLookup, AllAndFilteredInIdOrder)
{
  // One Error serves many calls, since out() clears the previous error before handing out the
  // pointer.
  Error err;
  EXPECT_EQ(ids_of(kelo_channel_get_all(err.out())), (std::vector<guint>{ 0, 1, 2 }));
  EXPECT_EQ(err.e, nullptr);

  const struct
  {
    const char *key;
    // 0 means the filter gets no source key at all; with source 2 the views 3 and 4 narrow down to
    // 4.
    guint32 source;
    std::vector<guint> ids;
  } cases[] = {
    { "view", 0, { 3, 4 } },
    { "view", 2, { 4 } },
    { "warp", 0, { 5 } },
    { "input", 0, { 6, 7 } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " source " + std::to_string(c.source));
    Ref<KeloMap> filter(kelo_map_new());
    kelo_map_set_string(filter.get(), "key", c.key);
    if (c.source)
      kelo_map_set_uint32(filter.get(), "source", c.source);
    EXPECT_EQ(ids_of(kelo_channel_get_filtered(filter.get(), err.out())), c.ids);
    EXPECT_EQ(err.e, nullptr) << err.text();
  }
}

TEST(ChannelLookup, DescriptionsNameKindAndNumber)
{
  Error err;
  Ref<KeloMap> desc(kelo_map_new());
  // The number counts within its kind and is not a channel id: virtual 1 is the second view, which
  // has id 4.
  kelo_map_set_uint32(desc.get(), "virtual", 1);
  Ref<KeloChannel> view(kelo_channel_get_ex(desc.get(), err.out()));
  ASSERT_TRUE(view) << err.text();
  EXPECT_EQ(kelo_channel_get_id(view.get()), 4u);

  Ref<KeloMap> missing(kelo_map_new());
  kelo_map_set_uint32(missing.get(), "warp", 9);
  EXPECT_EQ(kelo_channel_get_ex(missing.get(), err.out()), nullptr);
  EXPECT_NE(err.e, nullptr);
}

TEST(ChannelQuery, InfoResolutionsAndProfiles)
{
  Error err;
  Ref<KeloChannel> ch(kelo_channel_get(2, err.out()));
  Ref<KeloMap> info(kelo_channel_get_info(ch.get(), err.out()));
  ASSERT_TRUE(info) << err.text();
  // The defaults 99 and 0 differ from the expected 2, so a missing key cannot pass.
  EXPECT_EQ(kelo_map_get_uint32(info.get(), "id", 99), 2u);
  EXPECT_EQ(kelo_map_get_uint32(info.get(), "source", 0), 2u);

  // Both sizes are 4:3 (1280 / 4 = 320 and 320 * 3 = 960), so that filter keeps them and 16:9
  // keeps none. No match still gives a set, with count 0, not NULL.
  const struct
  {
    const char *aspect;
    std::vector<std::pair<guint, guint>> want;
  } cases[] = {
    { nullptr, { { 1280, 960 }, { 640, 480 } } },
    { "4:3", { { 1280, 960 }, { 640, 480 } } },
    { "16:9", {} },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.aspect ? c.aspect : "no filter");
    Ref<KeloMap> filter(kelo_map_new());
    if (c.aspect)
      kelo_map_set_string(filter.get(), "aspect.ratio", c.aspect);
    KeloResolutionSet *set = kelo_channel_get_resolutions(ch.get(), filter.get(), err.out());
    ASSERT_NE(set, nullptr) << err.text();
    std::vector<std::pair<guint, guint>> got;
    for (gsize i = 0; i < set->count; i++)
      got.emplace_back(set->resolutions[i].width, set->resolutions[i].height);
    EXPECT_EQ(got, c.want);
    // Holds in the first case too, where the map went in empty: the call itself adds the identity.
    EXPECT_TRUE(kelo_map_contains(filter.get(), "identity"));
    g_free(set);
  }

  Ref<KeloMap> profile(
      kelo_channel_get_stream_profile(ch.get(), "default", KELO_FORMAT_YUV, err.out()));
  ASSERT_TRUE(profile) << err.text();
  // The zero default makes a missing resolution fail the two checks below.
  KeloPair32u res = kelo_map_get_pair32u(profile.get(), "resolution", KeloPair32u{});
  EXPECT_EQ(res.val[0], 1280u);
  EXPECT_EQ(res.val[1], 720u);
  EXPECT_EQ(kelo_channel_get_stream_profile(ch.get(), "nope", KELO_FORMAT_YUV, err.out()), nullptr);
  EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT)) << err.text();

  /* Frame-rate changes are not answered; the next read shows them. */
  EXPECT_TRUE(kelo_channel_set_framerate(ch.get(), 10.0, err.out())) << err.text();
  Ref<KeloMap> settings(kelo_channel_get_settings(ch.get(), err.out()));
  ASSERT_TRUE(settings) << err.text();
  EXPECT_EQ(kelo_map_get_double(settings.get(), "framerate", 0), 10.0);
}

TEST(ChannelCrop, ReadsTheTableAndFollowsSettings)
{
  Error err;
  Ref<KeloChannel> ch(kelo_channel_get(1, err.out()));
  // Each start value differs from the expected 0, 0, 1280, 720, so an output left unwritten is
  // noticed.
  guint x = 1, y = 1, w = 0, h = 0;
  ASSERT_TRUE(kelo_channel_get_crop(ch.get(), &x, &y, &w, &h, err.out())) << err.text();
  EXPECT_EQ((std::vector<guint>{ x, y, w, h }), (std::vector<guint>{ 0, 0, 1280, 720 }));

  Ref<KeloMap> update(kelo_map_new());
  kelo_map_set_quad32u(update.get(), "crop", KeloQuad32u{ { 16, 8, 640, 360 } });
  ASSERT_TRUE(kelo_channel_set_settings(ch.get(), update.get(), err.out())) << err.text();
  // The same channel object reads again after the change, so this shows that new settings reach
  // the table and not only the settings map.
  ASSERT_TRUE(kelo_channel_get_crop(ch.get(), &x, &y, &w, &h, err.out())) << err.text();
  EXPECT_EQ((std::vector<guint>{ x, y, w, h }), (std::vector<guint>{ 16, 8, 640, 360 }));
  Ref<KeloMap> settings(kelo_channel_get_settings(ch.get(), err.out()));
  KeloQuad32u q = kelo_map_get_quad32u(settings.get(), "crop", KeloQuad32u{});
  // The four values are x, y, width and height, so index 2 is the width.
  EXPECT_EQ(q.val[2], 640u);

  /* A crop that does not fit the table's 16-bit fields is refused. */
  kelo_map_set_quad32u(update.get(), "crop", KeloQuad32u{ { 0, 0, 70000, 10 } });
  // 70000 is above 65535, the largest value a 16-bit field holds.
  EXPECT_FALSE(kelo_channel_set_settings(ch.get(), update.get(), err.out()));
  EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT)) << err.text();

  /* A channel number the device does not have holds no record. */
  Ref<KeloChannel> none(kelo_channel_get(20, err.out()));
  EXPECT_FALSE(kelo_channel_get_crop(none.get(), &x, &y, &w, &h, err.out()));
  EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_INVALID_ARGUMENT)) << err.text();
}

TEST(ChannelCounts, DeviceWideCountsComeFromTheHello)
{
  Error err;
  // A NULL channel selects the counts of the whole device. Each kind is counted apart: 3 plain
  // channels, 2 views, 1 warp and 2 inputs make up the 8 ids from 0 to 7, so channel.count is 3
  // and not 8.
  Ref<KeloMap> counts(kelo_channel_get_info(nullptr, err.out()));
  ASSERT_TRUE(counts) << err.text();
  EXPECT_EQ(kelo_map_get_uint32(counts.get(), "input.count", 0), 2u);
  EXPECT_EQ(kelo_map_get_uint32(counts.get(), "channel.count", 0), 3u);
  EXPECT_EQ(kelo_map_get_uint32(counts.get(), "view.count", 0), 2u);
  EXPECT_EQ(kelo_map_get_uint32(counts.get(), "warp.count", 0), 1u);
}

} // namespace
