/* test-channel-lookup.cpp: obtaining channels by number, by description,
 * all of them and filtered, against the stand-in service. */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channel-test-util.h"
#include "kelo-error.h"
#include "kelo-test-bus.h"
#include "kelo-test-channels.h"
#include "kelo-test-service.h"

namespace {

using kelo_test::Channels;
using Listing = std::vector<std::pair<guint, std::string>>;

// Publishes channels with chosen ids and sources, looks them up through the library, and compares
// both the channels returned and the requests the service recorded. info() builds the text of a
// channel's "info" dictionary, which is where ids and sources of views, warps and inputs come
// from, while plain channels get their id from the path. The tests go from whole listings and
// filters to single lookups by description or number. Requests are cleared after publishing, so
// that only those made by the lookup are counted.
std::string
info(guint id, guint source = 0)
{
  std::string text = "{'id': <uint32 " + std::to_string(id) + ">";
  // A source of 0 is left out, so the channel reports none: info(30) gives {'id': <uint32 30>},
  // while info(11, 1) gives {'id': <uint32 11>, 'source': <uint32 1>}.
  if (source)
    text += ", 'source': <uint32 " + std::to_string(source) + ">";
  return text + "}";
}

class ChannelLookup : public ::testing::Test
{
protected:
  kelo_test::Service service;
  // Must stay below service, which its initializer uses; members are built in the order they are
  // declared.
  Channels channels{ service };

  /* Plain channels 0-2 (added out of order), two views, a warp and an
   * input. */
  void publish_device()
  {
    for (const char *n : { "2", "0", "1" })
      channels.add({ n, info(guint(std::stoul(n)), 1) });
    // The view ids run against the view names, view0 having 11 and view1 having 10, so sorting by
    // name and sorting by id give different lists.
    channels.add({ "view0", info(11, 1) });
    channels.add({ "view1", info(10, 2) });
    channels.add({ "warp0", info(20, 2) });
    channels.add({ "input0", info(30) });
    channels.clear_requests();
  }

  // Builds a filter with the given function and runs the lookup. The filter is released on return,
  // while the ChannelList owns the result and unrefs its channels.
  ChannelList filtered(const std::function<void(KeloMap *)> &fill, GError **error)
  {
    g_autoptr(KeloMap) filter = kelo_map_new();
    fill(filter);
    return ChannelList(kelo_channel_get_filtered(filter, error));
  }
};

TEST_F(ChannelLookup, GetAllListsPlainChannelsSortedInOneRequest)
{
  publish_device();
  GError *error = nullptr;
  ChannelList list(kelo_channel_get_all(&error));
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(
      describe(list.get()),
      (Listing{ { 0, channel_path("0") }, { 1, channel_path("1") }, { 2, channel_path("2") } }));
  // One request is enough because the ids are read from the object paths in that reply.
  EXPECT_EQ(channels.requests(), std::vector<std::string>{ "GetManagedObjects" });
  /* Channels found without "key" are never asked for their source. */
  for (GList *l = list.get(); l; l = l->next)
    EXPECT_EQ(static_cast<KeloChannel *>(l->data)->source, 0u);
}

TEST_F(ChannelLookup, FilterByKeyReadsEachInfoAndSortsByItsId)
{
  publish_device();
  channels.add({ "view9", "" }); /* its info cannot be read: left out */
  channels.clear_requests();

  GError *error = nullptr;
  ChannelList views = filtered([](KeloMap *f) { kelo_map_set_string(f, "key", "view"); }, &error);
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(describe(views.get()),
            (Listing{ { 10, channel_path("view1") }, { 11, channel_path("view0") } }));
  // The first view in the list is view1, whose info says source 2, so the source was read together
  // with the id.
  EXPECT_EQ(static_cast<KeloChannel *>(views->data)->source, 2u);
  std::vector<std::string> requests = channels.requests();
  // Sorted so that the check does not depend on the order of the requests. The three reads are for
  // view0, view1 and view9: the unreadable one costs a request but adds neither a channel nor an
  // error.
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests,
            (std::vector<std::string>{ "Get info", "Get info", "Get info", "GetManagedObjects" }));

  ChannelList every = filtered([](KeloMap *f) { kelo_map_set_string(f, "key", ""); }, &error);
  ASSERT_EQ(error, nullptr);
  // This filter returns all seven channels of publish_device(), in id order across the different
  // kinds, and view9 is again left out.
  EXPECT_EQ(describe(every.get()), (Listing{ { 0, channel_path("0") },
                                             { 1, channel_path("1") },
                                             { 2, channel_path("2") },
                                             { 10, channel_path("view1") },
                                             { 11, channel_path("view0") },
                                             { 20, channel_path("warp0") },
                                             { 30, channel_path("input0") } }));
}

TEST_F(ChannelLookup, FilterBySourceSkipsOnlyKnownOtherSources)
{
  publish_device();
  GError *error = nullptr;

  /* warp0 has source 2; input0 reports none and passes. */
  ChannelList list = filtered(
      [](KeloMap *f) {
        kelo_map_set_string(f, "key", "");
        kelo_map_set_uint32(f, "source", 2);
      },
      &error);
  ASSERT_EQ(error, nullptr);
  // The three plain channels and view0 report source 1 and drop out. What remains is view1 and
  // warp0 with source 2, and input0 with no source to compare.
  EXPECT_EQ(describe(list.get()), (Listing{ { 10, channel_path("view1") },
                                            { 20, channel_path("warp0") },
                                            { 30, channel_path("input0") } }));

  /* Without "key" the sources are unknown, so nothing is filtered. */
  ChannelList plain = filtered([](KeloMap *f) { kelo_map_set_uint32(f, "source", 2); }, &error);
  ASSERT_EQ(error, nullptr);
  // All three plain channels pass although their info gives source 1, because that info is not
  // read in this kind of listing.
  EXPECT_EQ(g_list_length(plain.get()), 3u);
}

TEST_F(ChannelLookup, EqualIdsKeepReverseReplyOrder)
{
  /* Every path scans as channel 1: characters after the number are not
   * checked. */
  for (const char *n : { "1", "01", "1_b", "001", "1x", "0" })
    channels.add({ n, info(0) });
  // The order of the service's reply is asked for instead of assumed, as it need not be the order
  // in which the channels were added.
  std::vector<std::string> reply_order = channels.listed_paths();

  // Channel 0 sorts first, and the others tie on id 1. If the reply lists 1, 01 and 1_b in that
  // order, they must come back as 1_b, 01, 1.
  std::vector<std::string> expected{ channel_path("0") };
  for (auto it = reply_order.rbegin(); it != reply_order.rend(); ++it)
    if (*it != channel_path("0"))
      expected.push_back(*it);

  GError *error = nullptr;
  ChannelList list(kelo_channel_get_all(&error));
  ASSERT_EQ(error, nullptr);
  std::vector<std::string> paths;
  for (auto &[id, path] : describe(list.get())) {
    EXPECT_EQ(id, path == channel_path("0") ? 0u : 1u) << path;
    paths.push_back(path);
  }
  EXPECT_EQ(paths, expected);
}

// A null GList is the empty list, so the result looks the same as a failure and only the error
// variable tells the two apart.
TEST_F(ChannelLookup, NoChannelsIsAnEmptyListWithoutError)
{
  GError *error = nullptr;
  EXPECT_EQ(kelo_channel_get_all(&error), nullptr);
  EXPECT_EQ(error, nullptr);
}

// Only the bus is started, with no service on it. Callers can treat this as an expected condition,
// unlike a malformed reply, which gives KELO_ERROR_DBUS.
TEST(ChannelLookupFailure, UnreachableServiceIsUnavailableWithTheBusText)
{
  kelo_test::PrivateBus::shared();
  GError *error = nullptr;
  EXPECT_EQ(kelo_channel_get_all(&error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, KELO_ERROR);
  EXPECT_EQ(error->code, KELO_ERROR_UNAVAILABLE);
  EXPECT_TRUE(kelo_error_is_expected(&error));
  /* The D-Bus error's message, not its name. */
  EXPECT_NE(std::string(error->message), "");
  EXPECT_EQ(std::string(error->message).find("org.freedesktop.DBus.Error"), std::string::npos)
      << error->message;
  g_error_free(error);
}

TEST(ChannelLookupFailure, ObjectListOfAnotherTypeIsAnInvalidArray)
{
  kelo_test::Service service;
  service.add_object("/com/norda/Kelo1/Channels", R"(<node>
    <interface name="org.freedesktop.DBus.ObjectManager">
      <method name="GetManagedObjects"><arg type="as" direction="out"/></method>
    </interface></node>)",
                     [](GDBusMethodInvocation *invocation, const char *, GVariant *) {
                       // The reply arrives normally but holds an array of strings in place of the
                       // dictionary of objects, so the failure comes from decoding it. The "^as"
                       // format takes an array of C strings that must end in null.
                       const char *names[] = { "/com/norda/Kelo1/Channels/0", nullptr };
                       g_dbus_method_invocation_return_value(invocation,
                                                             g_variant_new("(^as)", names));
                     });
  GError *error = nullptr;
  EXPECT_EQ(kelo_channel_get_all(&error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, KELO_ERROR_DBUS);
  EXPECT_TRUE(g_str_has_prefix(error->message, "Invalid DBUS array: ")) << error->message;
  g_error_free(error);
}

// One description and its expected outcome. The code selects the branch: 0 means that path, id and
// source are checked, and any other value means that the lookup must fail with it.
struct DescCase
{
  const char *name;
  std::function<void(KeloMap *)> fill;
  /* Success: the channel's path, id and source. */
  std::string path;
  guint id;
  guint source;
  /* Failure: the code and, when not empty, the exact message. */
  int code;
  // Null means that the text is not compared, as for "missing view", where it comes from the
  // service.
  const char *message;
};

TEST_F(ChannelLookup, GetExOverDescriptions)
{
  // The number in a description picks the path, not the id: view 1 means the path ending in view1,
  // whose info then gives id 10. Channel 3 is not published at all, yet its lookup must succeed.
  channels.add({ "view1", info(10, 2) });
  channels.add({ "warp0", info(20, 3) });
  channels.add({ "input2", info(30) });

  const DescCase cases[] = {
    { "plain", [](KeloMap *d) { kelo_map_set_uint32(d, "channel", 3); }, channel_path("3"), 3, 0, 0,
      nullptr },
    { "view", [](KeloMap *d) { kelo_map_set_uint32(d, "view", 1); }, channel_path("view1"), 10, 2,
      0, nullptr },
    { "virtual", [](KeloMap *d) { kelo_map_set_uint32(d, "virtual", 1); }, channel_path("view1"),
      10, 2, 0, nullptr },
    { "warp", [](KeloMap *d) { kelo_map_set_uint32(d, "warp", 0); }, channel_path("warp0"), 20, 3,
      0, nullptr },
    { "input", [](KeloMap *d) { kelo_map_set_uint32(d, "input", 2); }, channel_path("input2"), 30,
      0, 0, nullptr },
    { "two keys",
      [](KeloMap *d) {
        kelo_map_set_uint32(d, "channel", 3);
        kelo_map_set_uint32(d, "view", 1);
      },
      "", 0, 0, KELO_ERROR_INVALID_ARGUMENT, "Description must contain exactly one key" },
    { "empty", [](KeloMap *) {}, "", 0, 0, KELO_ERROR_INVALID_ARGUMENT,
      "Description must contain exactly one key" },
    { "unknown key", [](KeloMap *d) { kelo_map_set_uint32(d, "frame", 1); }, "", 0, 0,
      KELO_ERROR_INVALID_ARGUMENT, "Invalid channel key" },
    { "signed number", [](KeloMap *d) { kelo_map_set_int32(d, "channel", 3); }, "", 0, 0,
      KELO_ERROR_INVALID_ARGUMENT, "Invalid channel key" },
    { "unknown number", [](KeloMap *d) { kelo_map_set_uint32(d, "view", KELO_CHANNEL_ID_UNKNOWN); },
      "", 0, 0, KELO_ERROR_INVALID_ARGUMENT, "Invalid channel key" },
    /* The service does not have view7: its error from reading "info". */
    { "missing view", [](KeloMap *d) { kelo_map_set_uint32(d, "view", 7); }, "", 0, 0,
      KELO_ERROR_DBUS, nullptr },
  };

  for (const DescCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the request count checked at the end of the loop would include those of earlier
    // cases.
    channels.clear_requests();
    g_autoptr(KeloMap) desc = kelo_map_new();
    c.fill(desc);
    GError *error = nullptr;
    KeloChannel *channel = kelo_channel_get_ex(desc, &error);
    if (c.code) {
      EXPECT_EQ(channel, nullptr);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain, KELO_ERROR);
      EXPECT_EQ(error->code, c.code) << error->message;
      if (c.message) {
        EXPECT_STREQ(error->message, c.message);
      }
      g_error_free(error);
      continue;
    }
    ASSERT_NE(channel, nullptr) << error->message;
    EXPECT_EQ(std::string(channel->path), c.path);
    EXPECT_EQ(kelo_channel_get_id(channel), c.id);
    EXPECT_EQ(channel->source, c.source);
    /* A plain channel costs no request, any other one "info" read. */
    EXPECT_EQ(channels.requests().size(), c.path == channel_path("3") ? 0u : 1u);
    g_object_unref(channel);
  }
}

TEST_F(ChannelLookup, VirtualIsStoredAsViewInTheDescription)
{
  channels.add({ "view1", info(10) });
  g_autoptr(KeloMap) desc = kelo_map_new();
  kelo_map_set_uint32(desc, "virtual", 1);
  g_autoptr(KeloChannel) channel = kelo_channel_get_ex(desc, nullptr);
  ASSERT_NE(channel, nullptr);
  // The lookup writes to the caller's map: it goes in with one key and comes out with two,
  // "virtual" kept and "view" added with the same number.
  EXPECT_EQ(kelo_map_size(desc), 2u);
  EXPECT_EQ(kelo_map_get_uint32(desc, "view", 0), 1u);
  EXPECT_EQ(kelo_map_get_uint32(desc, "virtual", 0), 1u);
}

TEST_F(ChannelLookup, GetMakesNoRequestAndAMissingChannelFailsOnFirstQuery)
{
  channels.add({ "0", info(0) });
  channels.clear_requests();

  GError *error = nullptr;
  g_autoptr(KeloChannel) seven = kelo_channel_get(7, &error);
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(kelo_channel_get_id(seven), 7u);
  // The id is simply the number that was passed in, so the object exists before anyone knows
  // whether the service has such a channel. The info read below is the first to find out.
  EXPECT_TRUE(channels.requests().empty());

  EXPECT_EQ(kelo_channel_get_info(seven, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, KELO_ERROR);
  g_clear_error(&error);

  /* The unknown number itself is looked up, and fails like any missing
   * object. */
  EXPECT_EQ(kelo_channel_get(KELO_CHANNEL_ID_UNKNOWN, &error), nullptr);
  ASSERT_NE(error, nullptr);
  g_clear_error(&error);
  // The last recorded request shows that this number went to the service during kelo_channel_get
  // itself, unlike 7, which caused no request until its info was read.
  EXPECT_EQ(channels.requests().back(), "Get info");
}

} // namespace
