/* test-serve-page.cpp: what the live-view page and scripts read from
 * kelo-serve: snapshots encoded by the device, the channels as they are
 * now rather than at start-up, and URLs for the host the client asked
 * for. Runs under "kelo-sim run --config serve.conf"; KELO_SERVE names the
 * program. */
#include "serve-client.h"

#include <json-glib/json-glib.h>
#include <kelostream.h>

#include <cstdlib>
#include <cstring>
#include <thread>

using namespace serve_test;

namespace {

constexpr int WAIT_S = 10;

class Page : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { loopback_up(); }
  void SetUp() override
  {
    const char *exe = std::getenv("KELO_SERVE");
    ASSERT_NE(exe, nullptr) << "KELO_SERVE must name kelo-serve";
    ASSERT_TRUE(server.start(exe));
  }

  /* Channel @name of /api/channels, asked with @host; NULL when the
   * answer is not a list holding it. */
  JsonObject *channel(const char *name, const std::string &host = "127.0.0.1")
  {
    Response r = http_request(server.http_port, "GET", "/api/channels", { "Host: " + host });
    EXPECT_EQ(r.status, 200) << r.body;
    parser = json_parser_new();
    if (!json_parser_load_from_data(parser, r.body.data(), r.body.size(), nullptr))
      return nullptr;
    JsonObject *root = json_node_get_object(json_parser_get_root(parser));
    JsonArray *list = json_object_get_array_member(root, "channels");
    for (guint i = 0; i < json_array_get_length(list); i++) {
      JsonObject *c = json_array_get_object_element(list, i);
      if (!std::strcmp(json_object_get_string_member(c, "name"), name))
        return c;
    }
    return nullptr;
  }
  void TearDown() override
  {
    g_clear_object(&parser);
    EXPECT_EQ(server.stop(), 0) << "kelo-serve did not end cleanly: " << server.log();
  }

  Server server;
  JsonParser *parser = nullptr;
};

struct Size
{
  unsigned width = 0, height = 0;
  bool operator==(const Size &) const = default;
};

/* The size in a JPEG's start-of-frame segment. */
Size
jpeg_size(const std::string &b)
{
  if (b.compare(0, 2, "\xff\xd8"))
    return {};
  for (std::size_t i = 2; i + 9 < b.size();) {
    auto at
        = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(b[k])); };
    if (at(i) != 0xff)
      return {};
    unsigned marker = at(i + 1), length = at(i + 2) << 8 | at(i + 3);
    if (marker >= 0xc0 && marker <= 0xc3)
      return { at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6) };
    i += 2 + length;
  }
  return {};
}

/* The size in an AVIF's image spatial extents ("ispe") property, after a
 * file type box naming AVIF. */
Size
avif_size(const std::string &b)
{
  if (b.compare(4, 8, "ftypavif"))
    return {};
  std::size_t i = b.find("ispe");
  if (i == std::string::npos || i + 16 > b.size())
    return {};
  auto u32 = [&](std::size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[k])) << 24
           | static_cast<unsigned char>(b[k + 1]) << 16 | static_cast<unsigned char>(b[k + 2]) << 8
           | static_cast<unsigned char>(b[k + 3]);
  };
  return { u32(i + 8), u32(i + 12) };
}

TEST_F(Page, SnapshotsAreImagesOfTheSizeAsked)
{
  struct Case
  {
    const char *path;
    const char *type;
    Size size;
  };
  const Case cases[] = {
    { "/snapshot/0.jpg", "image/jpeg", { 640, 360 } },
    { "/snapshot/0.jpg?resolution=320x180", "image/jpeg", { 320, 180 } },
    { "/snapshot/view0.jpg?resolution=320x180", "image/jpeg", { 320, 180 } },
    { "/snapshot/1.avif", "image/avif", { 320, 240 } },
    { "/snapshot/0.avif?resolution=320x180", "image/avif", { 320, 180 } },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Response r = http_get(server.http_port, c.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers["content-type"], c.type);
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
    Size got = std::strcmp(c.type, "image/avif") ? jpeg_size(r.body) : avif_size(r.body);
    EXPECT_EQ(got, c.size) << got.width << "x" << got.height;
  }
  EXPECT_EQ(service_stream_count(), 0) << "a snapshot's stream ends with it";
}

TEST_F(Page, ARefusedSnapshotSaysWhy)
{
  struct Case
  {
    const char *path;
    int status;
    const char *body;
  };
  const Case cases[] = {
    { "/snapshot/bogus.jpg", 404, "no channel 'bogus'; channels: 0, 1, view0, input1, input2\n" },
    { "/snapshot/0.jpg?resolution=1x1", 400,
      "resolution '1x1' is not offered by channel 0 for jpeg (offered: 640x360, 320x180)\n" },
    { "/snapshot/0.gif", 404, "no image type 'gif'; types: jpg, avif\n" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Response r = http_get(server.http_port, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

/* A user changes the channel through the service while kelo-serve runs:
 * the list says so at once, not what it read at start-up. */
TEST_F(Page, TheChannelListIsCurrent)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(KeloChannel) c0 = kelo_channel_get(0, &error);
  ASSERT_NE(c0, nullptr) << error->message;
  JsonObject *before = channel("0");
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(json_object_get_double_member(before, "framerate"), 30);

  ASSERT_TRUE(kelo_channel_set_framerate(c0, 10, &error)) << error->message;
  g_autoptr(KeloMap) crop = kelo_map_new();
  kelo_map_set_quad32u(crop, "crop", KeloQuad32u{ { 16, 8, 320, 180 } });
  ASSERT_TRUE(kelo_channel_set_settings(c0, crop, &error)) << error->message;

  /* Facts may be shown for a quarter of a second after they were read. */
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  JsonObject *after = channel("0");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(json_object_get_double_member(after, "framerate"), 10);
  JsonObject *rect = json_object_get_object_member(after, "crop");
  EXPECT_EQ(json_object_get_int_member(rect, "x"), 16);
  EXPECT_EQ(json_object_get_int_member(rect, "y"), 8);
  EXPECT_EQ(json_object_get_int_member(rect, "width"), 320);
  EXPECT_EQ(json_object_get_int_member(rect, "height"), 180);

  kelo_map_set_quad32u(crop, "crop", KeloQuad32u{ { 0, 0, 640, 360 } });
  EXPECT_TRUE(kelo_channel_set_settings(c0, crop, &error)) << error->message;
  EXPECT_TRUE(kelo_channel_set_framerate(c0, 30, &error)) << error->message;
}

TEST_F(Page, URLsNameTheHostTheClientAsked)
{
  struct Case
  {
    const char *host;
    std::string rtsp; /* the channel's H.264 URL */
    std::string snapshot;
  };
  const std::string rtsp_port = std::to_string(server.rtsp_port);
  const std::string bound = "127.0.0.1:" + std::to_string(server.http_port);
  const Case cases[] = {
    { "camera.local:8080", "rtsp://camera.local:" + rtsp_port + "/channel/0/h264",
      "http://camera.local:8080/snapshot/0.jpg" },
    { "[fe80::1]", "rtsp://[fe80::1]:" + rtsp_port + "/channel/0/h264",
      "http://[fe80::1]/snapshot/0.jpg" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    JsonObject *ch = channel("0", c.host);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(json_object_get_string_member(json_object_get_object_member(ch, "rtsp"), "h264"),
              c.rtsp);
    EXPECT_EQ(json_object_get_string_member(json_object_get_object_member(ch, "snapshot"), "jpeg"),
              c.snapshot);
  }

  /* A Host header that is no host and port goes into no URL: libsoup
   * refuses some itself, the rest get the bound address. */
  int reached = 0;
  for (const char *hostile :
       { "evil.example/\"><b>", "user@camera.local", "camera.local:99999", "-x.y", "a_b" }) {
    SCOPED_TRACE(hostile);
    Response r = http_request(server.http_port, "GET", "/api/channels",
                              { std::string("Host: ") + hostile });
    if (r.status == 400)
      continue;
    reached++;
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"rtsp://127.0.0.1:" + rtsp_port + "/channel/0/h264\""),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("\"http://" + bound + "/snapshot/0.jpg\""), std::string::npos);
  }
  EXPECT_GT(reached, 0) << "libsoup refused every hostile header: none reached kelo-serve";
}

TEST_F(Page, ThePageSaysWhenItsChannelIsMissing)
{
  Response page = http_get(server.http_port, "/?channel=0");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(http_get(server.http_port, "/?channel=bogus").status, 404);
  /* What the page loads is built in, and names no other server: the
   * device has no internet. */
  for (const char *path : { "/", "/page/page.js", "/page/page.css" }) {
    SCOPED_TRACE(path);
    Response r = http_get(server.http_port, path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("http:"), std::string::npos);
    EXPECT_EQ(r.body.find("https:"), std::string::npos);
  }
  EXPECT_EQ(http_get(server.http_port, "/page/../serve-page.cpp").status, 404);
  EXPECT_EQ(http_get(server.http_port, "/page/missing.js").status, 404);
}

} // namespace
