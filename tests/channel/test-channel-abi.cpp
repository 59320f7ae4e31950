/* test-channel-abi.cpp: the channel type and the lookups that need no
 * service, through the shared object as an application sees them. */
#include <gtest/gtest.h>

#include "kelostream.h"

namespace {

TEST(ChannelAbi, TypeIsAPlainGObjectNamedKeloChannel)
{
  GType type = kelo_channel_get_type();
  EXPECT_STREQ(g_type_name(type), "KeloChannel");
  EXPECT_EQ(g_type_parent(type), G_TYPE_OBJECT);
}

TEST(ChannelAbi, PlainChannelsNeedNoService)
{
  GError *error = nullptr;
  KeloChannel *three = kelo_channel_get(3, &error);
  ASSERT_NE(three, nullptr);
  EXPECT_TRUE(KELO_IS_CHANNEL(three));
  EXPECT_EQ(kelo_channel_get_id(three), 3u);
  g_object_unref(three);

  KeloMap *desc = kelo_map_new();
  kelo_map_set_uint32(desc, "channel", 12);
  KeloChannel *twelve = kelo_channel_get_ex(desc, &error);
  ASSERT_NE(twelve, nullptr);
  EXPECT_EQ(kelo_channel_get_id(twelve), 12u);
  g_object_unref(twelve);
  g_object_unref(desc);
  EXPECT_EQ(error, nullptr);
}

} // namespace
