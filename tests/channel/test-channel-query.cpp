/* test-channel-query.cpp: resolutions, info, settings, stream profiles and
 * frame rates of a channel, against the stand-in service. */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "channel-test-util.h"
#include "kelo-bus.h"
#include "kelo-error.h"
#include "kelo-lib.h"
#include "kelo-test-channels.h"
#include "kelo-test-service.h"

namespace {

using kelo_test::Channels;

// Calls the channel functions of the library and compares both ends: what the caller gets back,
// and what the service side recorded of the request. Each test builds its own service and a
// Channels helper on top of it, and SetUp registers channels 0 and 1 before the body runs. Queries
// wait for a reply and are checked at once, while frame-rate changes get none, so those tests
// flush the bus and wait for the service to have seen them.
class ChannelQuery : public ::testing::Test
{
protected:
  // Must stay above channels, whose initialiser takes it: members are built in declaration order
  // and destroyed in reverse.
  kelo_test::Service service;
  Channels channels{ service };

  void SetUp() override
  {
    channels.add({ "0", "{'id': <uint32 0>, 'source': <uint32 1>, 'name': <'front'>}",
                   "{'rotation': <uint32 90>}" });
    channels.add({ "1", "{'id': <uint32 1>}", "@a{sv} {}", true });
  }

  // The comparisons are on exact text, so spacing and quotes count: an identity abc has to print
  // as {'identity': <'abc'>}.
  std::string identity_entry()
  {
    return std::string("{'identity': <'") + kelo_lib_identity() + "'>}";
  }
};

// Takes the pointer by reference so that clearing it also resets the caller's variable, which GLib
// needs to be NULL before the next call. An empty prefix accepts every message.
void
expect_error(GError *&error, int code, const char *prefix)
{
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, KELO_ERROR);
  EXPECT_EQ(error->code, code) << error->message;
  EXPECT_TRUE(g_str_has_prefix(error->message, prefix)) << error->message;
  g_clear_error(&error);
}

TEST_F(ChannelQuery, ResolutionsKeepReplyOrderAndCount)
{
  g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
  // The empty reply comes first: it must give a set with count 0, not NULL, since NULL means
  // failure.
  const std::vector<std::vector<std::pair<guint32, guint32>>> replies
      = { {}, { { 1920, 1080 }, { 1280, 720 }, { 640, 480 } } };

  for (const auto &pairs : replies) {
    SCOPED_TRACE(pairs.size());
    channels.set_resolutions(pairs);
    GError *error = nullptr;
    KeloResolutionSet *set = kelo_channel_get_resolutions(channel, nullptr, &error);
    ASSERT_NE(set, nullptr) << error->message;
    // Fatal on purpose, because the loop runs to set->count and a larger count would read past the
    // end of pairs.
    ASSERT_EQ(set->count, pairs.size());
    for (gsize i = 0; i < set->count; i++) {
      EXPECT_EQ(set->resolutions[i].width, pairs[i].first);
      EXPECT_EQ(set->resolutions[i].height, pairs[i].second);
    }
    g_free(set);
    /* Without a filter the request carries the identity alone. */
    EXPECT_EQ(channels.last_filter(), identity_entry());
  }
}

TEST_F(ChannelQuery, ResolutionFilterGainsTheIdentity)
{
  g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
  g_autoptr(KeloMap) filter = kelo_map_new();
  kelo_map_set_uint32(filter, "format", KELO_FORMAT_JPEG);
  channels.set_resolutions({ { 320, 240 } });

  GError *error = nullptr;
  KeloResolutionSet *set = kelo_channel_get_resolutions(channel, filter, &error);
  ASSERT_NE(set, nullptr) << error->message;
  EXPECT_EQ(set->count, 1u);
  g_free(set);
  // The identity is written into the caller's own map, not into a private copy, so it is still
  // there after the call.
  EXPECT_STREQ(kelo_map_get_string(filter, "identity", nullptr, nullptr), kelo_lib_identity());
  EXPECT_EQ(channels.last_filter(),
            std::string("{'format': <uint32 2>, 'identity': <'") + kelo_lib_identity() + "'>}");
}

TEST_F(ChannelQuery, ResolutionsOfAMissingChannelAreTheServiceError)
{
  g_autoptr(KeloChannel) channel = kelo_channel_get(9, nullptr);
  GError *error = nullptr;
  EXPECT_EQ(kelo_channel_get_resolutions(channel, nullptr, &error), nullptr);
  expect_error(error, KELO_ERROR_DBUS, "");
}

TEST_F(ChannelQuery, InfoAndSettingsAreTheServiceMaps)
{
  g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
  GError *error = nullptr;

  g_autoptr(KeloMap) info = kelo_channel_get_info(channel, &error);
  ASSERT_NE(info, nullptr) << error->message;
  // The default 0 differs from the expected 1, so a missing key fails as well as a wrong value.
  EXPECT_EQ(kelo_map_get_uint32(info, "source", 0), 1u);
  EXPECT_STREQ(kelo_map_get_string(info, "name", nullptr, nullptr), "front");

  g_autoptr(KeloMap) settings = kelo_channel_get_settings(channel, &error);
  ASSERT_NE(settings, nullptr) << error->message;
  EXPECT_EQ(kelo_map_get_uint32(settings, "rotation", 0), 90u);

  kelo_map_set_uint32(settings, "rotation", 180);
  ASSERT_TRUE(kelo_channel_set_settings(channel, settings, &error)) << error->message;
  EXPECT_EQ(channels.settings("0"), "{'rotation': <uint32 180>}");
  /* The caller keeps its map. */
  EXPECT_EQ(kelo_map_get_uint32(settings, "rotation", 0), 180u);
}

TEST_F(ChannelQuery, SettingsOfAnotherTypeFailToEnterTheVariant)
{
  g_autoptr(KeloChannel) channel = kelo_channel_get(1, nullptr);
  GError *error = nullptr;
  EXPECT_EQ(kelo_channel_get_settings(channel, &error), nullptr);
  expect_error(error, KELO_ERROR_DBUS, "Failed entering variant: ");

  g_autoptr(KeloMap) settings = kelo_map_new();
  EXPECT_FALSE(kelo_channel_set_settings(channel, settings, &error));
  ASSERT_NE(error, nullptr);
  g_clear_error(&error);
}

TEST_F(ChannelQuery, StreamProfileSendsNameAndFormat)
{
  g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
  GError *error = nullptr;
  g_autoptr(KeloMap) profile
      = kelo_channel_get_stream_profile(channel, "quality", KELO_FORMAT_JPEG, &error);
  ASSERT_NE(profile, nullptr) << error->message;
  EXPECT_STREQ(kelo_map_get_string(profile, "profile", nullptr, nullptr), "quality");
  EXPECT_EQ(kelo_map_get_uint32(profile, "format", 99), guint32(KELO_FORMAT_JPEG));

  /* The service's own code and text arrive unchanged. */
  EXPECT_EQ(kelo_channel_get_stream_profile(channel, "missing", KELO_FORMAT_JPEG, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, 3);
  EXPECT_STREQ(error->message, "No profile 'missing'");
  g_clear_error(&error);
}

TEST_F(ChannelQuery, FrameratesAreQueuedAndArriveInOrder)
{
  g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
  g_autoptr(KeloChannel) missing = kelo_channel_get(42, nullptr);
  GError *error = nullptr;

  /* No answer is awaited, so a channel the service lacks still says TRUE. */
  EXPECT_TRUE(kelo_channel_set_framerate(missing, 15.0, &error));
  EXPECT_TRUE(kelo_channel_set_framerate(missing, 30.0, &error));
  EXPECT_EQ(error, nullptr);

  EXPECT_TRUE(kelo_channel_set_framerate(channel, 12.5, &error));
  EXPECT_TRUE(kelo_channel_set_framerate(channel, 25.0, &error));
  // The setters do not wait for an answer and may leave messages in this thread's queue; the flush
  // pushes them out before the wait below.
  sd_bus_flush(kelo_bus_get(nullptr));
  ASSERT_TRUE(channels.wait_framerates(2));
  std::vector<Channels::Framerate> got = channels.framerates();
  // Exactly two also shows that the requests for channel 42, sent earlier on the same connection,
  // were not recorded.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, channel_path("0"));
  EXPECT_EQ(got[0].fps, 12.5);
  EXPECT_EQ(got[1].fps, 25.0);
}

/* While the bus reads nothing, requests pile up in the thread's write
 * queue; once more than 16 wait, the next request first blocks until the
 * queue is written, so the queue stays bounded. */
TEST_F(ChannelQuery, FramerateFlushesWhenMoreThanSixteenWait)
{
  std::vector<double> sent;
  std::atomic<bool> resumed{ false };
  bool blocked_until_resumed = false;
  // Starts at a value that fails the final check, so a client thread that leaves early cannot
  // pass.
  unsigned queued_after = ~0u;

  /* A thread of its own: its own connection, whose socket buffer is made
   * small so that it fills after a few messages. */
  std::thread client([&] {
    g_autoptr(KeloChannel) channel = kelo_channel_get(0, nullptr);
    g_autoptr(KeloMap) info = kelo_channel_get_info(channel, nullptr);
    ASSERT_NE(info, nullptr); /* the connection is up and authenticated */
    sd_bus *bus = kelo_bus_get(nullptr);
    // Linux raises a request this small to its own minimum, so this asks for the smallest buffer
    // the kernel allows.
    int small = 1;
    ASSERT_EQ(setsockopt(sd_bus_get_fd(bus), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    kelo_test::StalledBus stalled(service);
    uint64_t queued = 0;
    // Stops at the first count above 16; the bound of 100000 only ends the loop if the queue never
    // grows.
    for (int i = 0; i < 100000 && queued <= 16; i++) {
      // The value sent is the number of requests so far, giving 0, 1, 2 and so on, so a lost or
      // reordered message shows in the final comparison.
      ASSERT_TRUE(kelo_channel_set_framerate(channel, sent.size(), nullptr));
      sent.push_back(sent.size());
      sd_bus_get_n_queued_write(bus, &queued);
    }
    ASSERT_GT(queued, 16u);

    std::thread resumer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Set before the bus resumes: a call released by the resume then has to find it true. In the
      // other order the call could return first and read false.
      resumed = true;
      stalled.resume();
    });
    // Until the join no ASSERT may leave this lambda, since destroying a joinable std::thread ends
    // the program. The result is therefore kept in ok and checked afterwards.
    bool ok = kelo_channel_set_framerate(channel, sent.size(), nullptr);
    blocked_until_resumed = resumed;
    sent.push_back(sent.size());
    sd_bus_get_n_queued_write(bus, &queued);
    queued_after = unsigned(queued);
    resumer.join();
    EXPECT_TRUE(ok);
    // Writes out the last message, without which the wait for sent.size() frame rates could fall
    // one short.
    sd_bus_flush(bus);
  });
  client.join();

  EXPECT_TRUE(blocked_until_resumed);
  /* Everything before it was written; at most its own message waits. */
  EXPECT_LE(queued_after, 1u);
  ASSERT_TRUE(channels.wait_framerates(sent.size()));
  std::vector<double> got;
  for (const Channels::Framerate &f : channels.framerates())
    got.push_back(f.fps);
  EXPECT_EQ(got, sent);
}

} // namespace
