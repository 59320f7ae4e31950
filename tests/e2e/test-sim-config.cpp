/* test-sim-config.cpp: the device description of kelo-sim: the embedded
 * device, the documented example file, and files that must be refused. */
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <unistd.h>

#include <string>

#include "sim-config.h"

namespace {

// Checks the loader through its results: a description goes in by path, or as nullptr for the
// embedded device, and a SimConfig or a GError comes out. The tests of good descriptions then look
// channels up by id and compare paths, sizes and limits. The tests that need a file of their own
// get it from write_temp, which creates a unique empty file, closes it and fills it by name. It
// returns a copy of the path, since its own is freed on return, and the caller unlinks the file.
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
  // The message is streamed only when the load fails, so e may stay null on success.
  ASSERT_TRUE(sim_config_load(nullptr, &c, &e)) << e->message;
  EXPECT_EQ(c.input_count, 1u);
  EXPECT_EQ(c.count(SimChannelKind::PLAIN), 3u);
  EXPECT_EQ(c.count(SimChannelKind::VIEW), 2u);
  EXPECT_EQ(c.count(SimChannelKind::WARP), 0u);
  // Ids count through the plain channels first and then the views: with three plain channels, 0 to
  // 2, the views are 3 and 4, so 4 is view1.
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
  // The index in paths is the channel id, so the order of the array is part of what is checked.
  for (guint id = 0; id < G_N_ELEMENTS(paths); id++) {
    const SimChannel *ch = c.by_id(id);
    ASSERT_NE(ch, nullptr) << id;
    EXPECT_EQ(ch->path(), paths[id]);
  }
  EXPECT_EQ(c.by_id(1)->resolutions.size(), 1u);
  EXPECT_EQ(c.by_id(1)->max_framerate, 15.0);
  // Id 3 is warp0, and crop is ordered x, y, width, height, so this is its left edge.
  EXPECT_EQ(c.by_id(3)->crop[0], 240u);
}

/* Each refusal is one line that names the file, the line, the group and
 * the key at fault. */
TEST(SimConfig, UnusableFilesAreRefusedWhereTheyAreWrong)
{
  const struct
  {
    const char *text;
    const char *says; /* after "FILE:" */
  } cases[] = {
    { "[channel 0]\n", "[device]: the device needs at least one [input N]" },
    { "[input 1]\n[channel 0]\nsource=2\n", "3: [channel 0] source: names no input" },
    { "[input 1]\n[channel 0]\ncrop=1,2,3\n", "3: [channel 0] crop: must be x,y,width,height" },
    { "[input 1]\n[channel 0]\ncrop=0,0,70000,1\n", "3: [channel 0] crop: values must lie" },
    { "[input 1]\n[channel 0]\ncrop=1000,0,1920,1080\n",
      "3: [channel 0] crop: must lie inside input 1's 1920x1080" },
    { "[input 1]\nresolutions=1920by1080\n", "2: [input 1] resolutions: must look like" },
    { "[input 1]\nresolutions=640x480\n[view 0]\nresolutions=1280x720\n",
      "4: [view 0] resolutions: 1280x720 is larger than input 1's 640x480" },
    { "[input 1]\nframerate=30\n[view 0]\nframerate=60\n",
      "4: [view 0] framerate: must be at most" },
    { "[input 1]\nframerate=fast\n", "2: [input 1] framerate: must be a number" },
    { "[input 1]\n[channel 0]\nchunks=9\n", "3: [channel 0] chunks: must be a number from 1 to 8" },
    { "[device]\nmax-streams=lots\n[input 1]\n",
      "2: [device] max-streams: 'lots' is not a whole number" },
    { "[device]\nmax-stream=4\n[input 1]\n", "2: [device] max-stream: unknown key" },
    { "[input 1]\n[channel 0]\n\nsorce=1\n", "4: [channel 0] sorce: unknown key" },
    { "[input 1]\n[profile p]\nbuffer-count=0\n", "3: [profile p] buffer-count: must be 1 to 64" },
    { "[device]\nunknown-keys=maybe\n[input 1]\n", "2: [device] unknown-keys: must be refuse" },
    { "[input 0]\n", "1: [input 0]: inputs are numbered from 1" },
    { "[camera 1]\n", "1: [camera 1]: unknown group" },
    { "[input 1]\n[channel x]\n", "2: [channel x]: the group name must end in a number" },
    { "[input 1]\n[channel 40]\n", "below 32" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = write_temp(c.text);
    SimConfig config;
    // Declared inside the loop so that each load starts with a null error, and the last one is
    // freed.
    g_autoptr(GError) e = nullptr;
    EXPECT_FALSE(sim_config_load(path.c_str(), &config, &e));
    ASSERT_NE(e, nullptr);
    std::string message = e->message;
    // A match at position 0 makes this a prefix test: the message must open with the file's path
    // and a colon.
    EXPECT_EQ(message.rfind(path + ":", 0), 0u) << message;
    // Searched for anywhere in the message, so a case may give just a fragment, as "below 32"
    // does.
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    g_unlink(path.c_str());
  }
}

TEST(SimConfig, UnknownRequestKeysMayBeOnlyWarnedAbout)
{
  // The same key with the value "maybe" is refused above.
  std::string path = write_temp("[device]\nunknown-keys=warn\n[input 1]\n");
  SimConfig c;
  g_autoptr(GError) e = nullptr;
  ASSERT_TRUE(sim_config_load(path.c_str(), &c, &e)) << e->message;
  EXPECT_TRUE(c.allow_unknown_keys);
  g_unlink(path.c_str());
}

} // namespace
