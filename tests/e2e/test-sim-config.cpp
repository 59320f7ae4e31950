/* test-sim-config.cpp: the device description of kelo-sim: the embedded
 * device, the documented example file, and files that must be refused. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include <string>

#include "sim-config.h"

namespace {

std::string
write_temp(const std::string &text)
{
  g_autofree char *path = nullptr;
  int fd = g_file_open_tmp("sim-config-XXXXXX.conf", &path, nullptr);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(g_file_set_contents(path, text.c_str(), -1, nullptr));
  return path;
}

TEST(SimConfig, TheEmbeddedDevice)
{
  SimConfig c;
  g_autoptr(GError) e = nullptr;
  ASSERT_TRUE(sim_config_load(nullptr, &c, &e)) << e->message;
  EXPECT_EQ(c.input_count, 1u);
  EXPECT_EQ(c.count(SimChannelKind::PLAIN), 3u);
  EXPECT_EQ(c.count(SimChannelKind::VIEW), 2u);
  EXPECT_EQ(c.count(SimChannelKind::WARP), 0u);
  const SimChannel *v1 = c.by_id(4);
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->path(), "/com/norda/Kelo1/Channels/view1");
  EXPECT_EQ(c.channels.front().resolutions.front().width, 1920u);
  EXPECT_EQ(c.channels.front().resolutions.back().width, 320u);
}

TEST(SimConfig, TheExampleFileLoadsWithItsDocumentedIds)
{
  SimConfig c;
  g_autoptr(GError) e = nullptr;
  ASSERT_TRUE(sim_config_load(SIM_EXAMPLE_CONF, &c, &e)) << e->message;
  EXPECT_EQ(c.input_count, 2u);
  /* Plain 0 and 1, then view0, warp0, input1, input2. */
  const char *paths[] = { "/com/norda/Kelo1/Channels/0",      "/com/norda/Kelo1/Channels/1",
                          "/com/norda/Kelo1/Channels/view0",  "/com/norda/Kelo1/Channels/warp0",
                          "/com/norda/Kelo1/Channels/input1", "/com/norda/Kelo1/Channels/input2" };
  for (guint id = 0; id < G_N_ELEMENTS(paths); id++) {
    const SimChannel *ch = c.by_id(id);
    ASSERT_NE(ch, nullptr) << id;
    EXPECT_EQ(ch->path(), paths[id]);
  }
  EXPECT_EQ(c.by_id(1)->resolutions.size(), 1u);
  EXPECT_EQ(c.by_id(1)->max_framerate, 15.0);
  EXPECT_EQ(c.by_id(3)->crop[0], 240u);
}

TEST(SimConfig, UnusableFilesAreRefusedWithTheGroupAtFault)
{
  const struct
  {
    const char *text;
    const char *says;
  } cases[] = {
    { "[channel 0]\n", "at least one [input N]" },
    { "[input 1]\n[channel 0]\nsource=2\n", "[channel 0]: source names no input" },
    { "[input 1]\n[channel 0]\ncrop=1,2,3\n", "crop must be x,y,width,height" },
    { "[input 1]\n[channel 0]\ncrop=0,0,70000,1\n", "crop values must lie in 0..65535" },
    { "[input 1]\nresolutions=1920by1080\n", "resolutions must look like" },
    { "[input 1]\nframerate=30\n[view 0]\nframerate=60\n", "at most the input's" },
    { "[input 0]\n", "inputs are numbered from 1" },
    { "[camera 1]\n", "unknown group" },
    { "[input 1]\n[channel x]\n", "must end in a number" },
    { "[input 1]\n[channel 40]\n", "below 32" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = write_temp(c.text);
    SimConfig config;
    g_autoptr(GError) e = nullptr;
    EXPECT_FALSE(sim_config_load(path.c_str(), &config, &e));
    ASSERT_NE(e, nullptr);
    EXPECT_NE(std::string(e->message).find(c.says), std::string::npos) << e->message;
    g_unlink(path.c_str());
  }
}

} // namespace
