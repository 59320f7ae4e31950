/* test-channel-name.cpp: channel names, the lookup by name, and the reader
 * of a channel's offer, against the stand-in service. */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelo-channel-name.h"
#include "kelo-channel-offer.h"
#include "kelo-test-bus.h"
#include "kelo-test-channels.h"
#include "kelo-test-service.h"

namespace {

using kelo_test::Channels;
namespace name = kelo_channel_name;

/* Every name a user may type, with what it takes apart into, and the texts
 * that name no channel. */
TEST(ChannelName, FormatAndParse)
{
  struct Named
  {
    const char *text;
    const char *type; /* as the service's information says it */
    std::uint32_t number;
  };
  const Named named[] = {
    { "0", "channel", 0 },    { "12", "channel", 12 }, { "4294967294", "channel", 4294967294u },
    { "view0", "view", 0 },   { "warp1", "warp", 1 },  { "input1", "input", 1 },
    { "view31", "view", 31 },
  };
  for (const Named &n : named) {
    EXPECT_EQ(name::format(n.type, n.number), n.text);
    name::Parsed p;
    ASSERT_TRUE(name::parse(n.text, &p)) << n.text;
    EXPECT_STREQ(p.kind ? p.kind : "channel", n.type) << n.text;
    EXPECT_EQ(p.number, n.number) << n.text;
  }

  const char *const refused[] = {
    "",
    "view",
    "03",
    "view01",
    "00",
    /* KELO_CHANNEL_ID_UNKNOWN and above */
    "4294967295",
    "99999999999999999999",
    "-1",
    "+1",
    " 1",
    "1 ",
    "0x1",
    "left",
    "View0",
    "virtual0",
    "view0x",
    "viewinput1",
    "channel0",
  };
  for (const char *text : refused) {
    name::Parsed p{ "kept", 7 };
    EXPECT_FALSE(name::parse(text, &p)) << "'" << text << "'";
    EXPECT_STREQ(p.kind, "kept") << text;
  }
}

/* A channel is named by its number, not by its device-wide id nor by the
 * label the service gives it. */
TEST(ChannelName, OfInfo)
{
  g_autoptr(KeloMap) plain = kelo_map_new();
  kelo_map_set_string(plain, "type", "channel");
  kelo_map_set_uint32(plain, "number", 2);
  kelo_map_set_string(plain, "name", "front door");
  EXPECT_EQ(name::of(plain, 7), "2");

  g_autoptr(KeloMap) view = kelo_map_new();
  kelo_map_set_string(view, "type", "view");
  kelo_map_set_uint32(view, "number", 1);
  EXPECT_EQ(name::of(view, 4), "view1");

  /* A service that says neither: a plain channel, called by its id. */
  g_autoptr(KeloMap) bare = kelo_map_new();
  EXPECT_EQ(name::of(bare, 3), "3");
  EXPECT_EQ(name::of(nullptr, 5), "5");
}

TEST(ChannelName, Join)
{
  struct Case
  {
    std::vector<std::string> names;
    const char *joined;
  };
  const Case cases[] = {
    { {}, "" },
    { { "0" }, "0" },
    { { "0", "1" }, "0, 1" },
    { { "2", "0", "3", "1", "view0" }, "0–3, view0" },
    { { "view1", "0", "1", "2", "5", "7", "8", "9", "input1" }, "0–2, 5, 7–9, view1, input1" },
    { { "warp0", "view0" }, "warp0, view0" },
  };
  for (const Case &c : cases)
    EXPECT_EQ(name::join(c.names), c.joined);
}

std::string
info(const char *type, guint number, guint id, const char *extra = "")
{
  return std::string("{'type': <'") + type + "'>, 'number': <uint32 " + std::to_string(number)
         + ">, 'id': <uint32 " + std::to_string(id) + ">" + extra + "}";
}

class ChannelByName : public ::testing::Test
{
protected:
  kelo_test::Service service;
  Channels channels{ service };

  /* Plain channels 0-3, whose ids are not their numbers, and one view. */
  void publish_device()
  {
    for (guint n = 0; n < 4; n++)
      channels.add({ std::to_string(n), info("channel", n, 10 + n) });
    channels.add({ "view0", info("view", 0, 20, ", 'name': <'left half'>") });
  }
};

TEST_F(ChannelByName, FindsByNameAndRefusesWithTheNamesThereAre)
{
  publish_device();
  for (const char *text : { "2", "view0" }) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(KeloChannel) channel = name::find(text, &error);
    ASSERT_NE(channel, nullptr) << text << ": " << error->message;
    g_autoptr(KeloMap) got = kelo_channel_get_info(channel, nullptr);
    EXPECT_EQ(name::of(got, kelo_channel_get_id(channel)), text);
  }

  struct Refusal
  {
    const char *text;
    int code;
    const char *message;
  };
  const Refusal refusals[] = {
    { "7", name::NOT_FOUND, "no channel 7; channels: 0–3, view0" },
    { "view3", name::NOT_FOUND, "no channel view3; channels: 0–3, view0" },
    { "03", name::INVALID,
      "invalid channel '03' (a number without leading zeros, viewN, warpN or inputN)" },
    { "left", name::INVALID,
      "invalid channel 'left' (a number without leading zeros, viewN, warpN or inputN)" },
  };
  for (const Refusal &r : refusals) {
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(name::find(r.text, &error), nullptr) << r.text;
    ASSERT_NE(error, nullptr) << r.text;
    EXPECT_TRUE(g_error_matches(error, name::error_quark(), r.code)) << r.text;
    EXPECT_STREQ(error->message, r.message);
  }
}

TEST_F(ChannelByName, RefusalOnADeviceWithoutChannels)
{
  g_autoptr(GError) error = nullptr;
  EXPECT_EQ(name::find("0", &error), nullptr);
  ASSERT_TRUE(g_error_matches(error, name::error_quark(), name::NOT_FOUND));
  EXPECT_STREQ(error->message, "no channel 0; the device has no channels");
}

/* A service that cannot be asked is not a missing channel: the library's
 * error comes through. The bus connection is per thread, so a new one
 * tries the missing bus. */
TEST(ChannelNameNoBus, KeepsTheLibraryError)
{
  kelo_test::point_at_missing_bus();
  std::thread([] {
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(name::find("0", &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, KELO_ERROR, KELO_ERROR_DBUS)) << error->message;
  }).join();
  kelo_test::PrivateBus::shared();
}

TEST_F(ChannelByName, OfferReadsEachFormatAndFailsWhole)
{
  publish_device();
  channels.set_resolutions({ { 640, 360 }, { 320, 180 } });
  g_autoptr(KeloChannel) view = name::find("view0", nullptr);
  ASSERT_NE(view, nullptr);

  const kelo_channel_offer::Format formats[]
      = { { KELO_FORMAT_H264, nullptr }, { KELO_FORMAT_YUV, "NV12" } };
  kelo_channel_offer::Offer offer;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(kelo_channel_offer::read(view, formats, &offer, &error)) << error->message;
  EXPECT_EQ(offer.name, "view0");
  EXPECT_EQ(offer.type, "view");
  EXPECT_EQ(offer.label, "left half");
  /* Unstated frame rates: none, and the highest is the default. */
  EXPECT_EQ(offer.framerate, 0);
  EXPECT_EQ(offer.framerate_max, 0);
  ASSERT_EQ(offer.resolutions.size(), 2u);
  for (const auto &list : offer.resolutions) {
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].width, 640u);
    EXPECT_EQ(list[1].height, 180u);
  }

  /* An empty answer is a format not offered. */
  channels.set_resolutions({});
  ASSERT_TRUE(kelo_channel_offer::read(view, formats, &offer, &error)) << error->message;
  EXPECT_TRUE(offer.resolutions[0].empty() && offer.resolutions[1].empty());

  /* One query the service refuses fails the offer, which stays as it was. */
  channels.set_resolutions({ { 64, 32 } });
  const kelo_channel_offer::Format refused[]
      = { { KELO_FORMAT_H264, nullptr }, { KELO_FORMAT_YUV, "missing" } };
  offer.name = "before";
  EXPECT_FALSE(kelo_channel_offer::read(view, refused, &offer, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message,
               "cannot ask channel view0 for its yuv missing resolutions: No subformat 'missing'");
  EXPECT_EQ(offer.name, "before");
}

} // namespace
