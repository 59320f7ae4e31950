/* test-serve-request.cpp: the strict parser of kelo-serve's URLs, on a
 * catalog of its own: what is accepted becomes numbers, everything else is
 * refused with the status and a reason that quotes client text only in
 * harmless characters. And the Host header, taken for URLs only when it is
 * a host and a port. */
#include "serve-host.h"
#include "serve-request.h"

#include <gtest/gtest.h>

namespace {

ServeCatalog
catalog()
{
  ServeCatalog cat;
  ServeChannel c0;
  c0.id = 0;
  c0.name = "0";
  c0.framerate = c0.framerate_max = 30;
  for (ServeFormat f : serve_formats)
    c0.resolutions[static_cast<int>(f)] = { { 1280, 720 }, { 640, 360 } };
  c0.avif = { { 640, 360 } };
  ServeChannel v0;
  v0.id = 3;
  v0.name = "view0";
  v0.framerate = v0.framerate_max = 15;
  v0.resolutions[static_cast<int>(ServeFormat::Jpeg)] = { { 320, 240 } };
  cat.channels = { c0, v0 };
  return cat;
}

/* A request refused: its status and a part of its reason. */
struct Refusal
{
  const char *path;
  const char *query;
  ServeStatus status;
  const char *reason;
};

TEST(ServeRequest, TakesWhatTheChannelOffers)
{
  ServeCatalog cat = catalog();
  ServeRequest r;
  ASSERT_TRUE(serve_request_parse(cat, "/channel/0/h264", nullptr, &r));
  EXPECT_EQ(r.channel, &cat.channels[0]);
  EXPECT_EQ(r.resolution, (ServeResolution{ 1280, 720 })) << "the default is the first offered";
  EXPECT_EQ(r.framerate, 0u);
  EXPECT_EQ(r.qp, -1);

  ASSERT_TRUE(serve_request_parse(
      cat, "/channel/0/h265",
      "resolution=640x360&framerate=15&bitrate=800&gop-length=60&qp=30&rate-control=vbr", &r));
  EXPECT_EQ(r.format, ServeFormat::H265);
  EXPECT_EQ(r.resolution, (ServeResolution{ 640, 360 }));
  EXPECT_EQ(r.framerate, 15u);
  EXPECT_EQ(r.bitrate, 800u);
  EXPECT_EQ(r.gop_length, 60u);
  EXPECT_EQ(r.qp, 30);
  EXPECT_STREQ(r.rate_control, "vbr");
  ASSERT_TRUE(serve_request_parse(cat, "/channel/0/h264", "profile=main-10", &r));
  EXPECT_EQ(r.profile, "main-10") << "which profiles there are, the media asks the element";

  /* A stream's control part and escaped text are fine. */
  ASSERT_TRUE(serve_request_parse(cat, "/channel/view0/jpeg/stream=0", "resolution=320%78240", &r));
  EXPECT_EQ(r.channel, &cat.channels[1]);
}

TEST(ServeRequest, OneKeyPerStream)
{
  ServeCatalog cat = catalog();
  ServeRequest a, b, c;
  ASSERT_TRUE(serve_request_parse(cat, "/channel/0/h264", "framerate=15&resolution=1280x720", &a));
  ASSERT_TRUE(serve_request_parse(cat, "/channel/0/h264", "resolution=1280x720&framerate=15", &b));
  ASSERT_TRUE(serve_request_parse(cat, "/channel/0/h264", "framerate=15&qp=20", &c));
  EXPECT_EQ(a.key(), b.key()) << "the same stream in another order";
  EXPECT_NE(a.key(), c.key());
  ServeRequest plain, explicit_default, trailing;
  ASSERT_TRUE(serve_request_parse(cat, "/channel/0/h264", nullptr, &plain));
  ASSERT_TRUE(serve_request_parse(cat, "/channel/0/h264", "framerate=30&resolution=1280x720",
                                  &explicit_default));
  ASSERT_TRUE(serve_request_parse(cat, "/channel/0/h264", "framerate=15&", &trailing));
  EXPECT_EQ(plain.key(), explicit_default.key()) << "the defaults given explicitly";
  EXPECT_EQ(trailing.key(), a.key()) << "a trailing '&'";
}

TEST(ServeRequest, RefusesWithTheReason)
{
  const Refusal cases[] = {
    { "/channel/7/h264", nullptr, ServeStatus::NotFound, "no channel '7'; channels: 0, view0" },
    { "/channel/0/vp9", nullptr, ServeStatus::NotFound, "no format 'vp9'" },
    { "/channel/view0/h264", nullptr, ServeStatus::NotFound, "channel view0 does not offer h264" },
    { "/channel/0", nullptr, ServeStatus::NotFound, "no such path" },
    { "/channel/0/h264/x/y", nullptr, ServeStatus::NotFound, "no such path" },
    { "/stream/0/h264", nullptr, ServeStatus::NotFound, "no such path" },
    { "/channel/0/h264", "resolution=1920x1080", ServeStatus::BadRequest,
      "resolution '1920x1080' is not offered by channel 0 for h264 (offered: 1280x720, 640x360)" },
    { "/channel/0/h264", "resolution=640", ServeStatus::BadRequest, "is not WIDTHxHEIGHT" },
    { "/channel/0/h264", "resolution=+640x360", ServeStatus::BadRequest, "is not WIDTHxHEIGHT" },
    { "/channel/0/h264", "framerate=0", ServeStatus::BadRequest, "from 1 to 30" },
    { "/channel/0/h264", "framerate=31", ServeStatus::BadRequest, "from 1 to 30" },
    { "/channel/0/h264", "framerate=7.5", ServeStatus::BadRequest, "'7.5' is not a whole number" },
    { "/channel/0/h264", "bitrate=0", ServeStatus::BadRequest, "from 1 to 1000000" },
    { "/channel/0/h264", "bitrate=99999999999", ServeStatus::BadRequest, "from 1 to 1000000" },
    { "/channel/0/h264", "gop-length=-1", ServeStatus::BadRequest, "gop-length '-1'" },
    { "/channel/0/h264", "qp=52", ServeStatus::BadRequest, "from 0 to 51" },
    { "/channel/0/h264", "rate-control=fast", ServeStatus::BadRequest,
      "one of cbr, vbr, mbr, abr" },
    { "/channel/0/jpeg", "bitrate=100", ServeStatus::BadRequest, "h264 and h265 only" },
    { "/channel/0/jpeg", "profile=main", ServeStatus::BadRequest, "h264 and h265 only" },
    { "/channel/0/h264", "profile=High%20", ServeStatus::BadRequest,
      "profile 'High?' is not a profile name" },
    { "/channel/0/h264", "qp=1&qp=2", ServeStatus::BadRequest, "qp given twice" },
    { "/channel/0/h264", "framerate", ServeStatus::BadRequest, "has no value" },
    { "/channel/0/h264", "framerate=", ServeStatus::BadRequest, "has no value" },
    { "/channel/0/h264", "framerate=+15", ServeStatus::BadRequest, "framerate '+15'" },
    { "/channel/0/h264", "qp=1&&qp=2", ServeStatus::BadRequest, "parameter '' has no value" },
    { "/channel/0/h264", "framerate=1%zz", ServeStatus::BadRequest, "not properly escaped" },
    { "/channel/0/h264", "framerate=1%00", ServeStatus::BadRequest, "not properly escaped" },
    { "/channel/0/h264", "Framerate=15", ServeStatus::BadRequest, "unknown parameter 'Framerate'" },
    /* Client text in a reason: no line breaks, quotes or markup. */
    { "/channel/0/h264", "x%0D%0AInjected:%20yes=1", ServeStatus::BadRequest,
      "unknown parameter 'x??Injected:?yes'" },
    { "/channel/0/h264", "resolution=640x360\"<b>", ServeStatus::BadRequest, "'640x360??b?'" },
  };
  ServeCatalog cat = catalog();
  for (const Refusal &c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + (c.query ? c.query : ""));
    ServeRequest r;
    r.bitrate = 4242;
    ServeVerdict v = serve_request_parse(cat, c.path, c.query, &r);
    EXPECT_EQ(v.status, c.status);
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
    EXPECT_EQ(r.bitrate, 4242u) << "a refused request leaves the output alone";
  }
}

/* What the channel reports is not all: the service's table of settings has
 * the last word, so a channel that claims more than any stream may take
 * still gets a refusal with the table's reason. */
TEST(ServeRequest, HoldsParametersToTheServicesSettings)
{
  ServeCatalog cat = catalog();
  // With the channel's limit at 5000, a rate of 2000 passes the check against the channel, so the
  // refusal has to come from the settings table and carry its wording.
  cat.channels[0].framerate_max = 5000;
  ServeRequest r;
  ServeVerdict v = serve_request_parse(cat, "/channel/0/h264", "framerate=2000", &r);
  EXPECT_EQ(v.status, ServeStatus::BadRequest);
  EXPECT_NE(v.reason.find("framerate: 'framerate' accepts a double from 0 to 1000"),
            std::string::npos)
      << v.reason;
  // The table's upper bound is inclusive: 1000 itself is accepted.
  EXPECT_TRUE(serve_request_parse(cat, "/channel/0/h264", "framerate=1000", &r));
}

TEST(ServeRequest, SnapshotsTakeTheImageTypeAndAResolution)
{
  ServeCatalog cat = catalog();
  ServeSnapshotRequest r;
  ASSERT_TRUE(serve_request_parse_snapshot(cat, "/snapshot/0.jpg", nullptr, &r));
  EXPECT_EQ(r.channel, &cat.channels[0]);
  EXPECT_FALSE(r.avif);
  EXPECT_EQ(r.resolution, (ServeResolution{ 1280, 720 }));
  ASSERT_TRUE(serve_request_parse_snapshot(cat, "/snapshot/0.avif", "resolution=640x360", &r));
  EXPECT_TRUE(r.avif);
  EXPECT_EQ(r.resolution, (ServeResolution{ 640, 360 }));

  const Refusal cases[] = {
    { "/snapshot/7.jpg", nullptr, ServeStatus::NotFound, "no channel '7'; channels: 0, view0" },
    { "/snapshot/0.png", nullptr, ServeStatus::NotFound, "no image type 'png'; types: jpg, avif" },
    { "/snapshot/0", nullptr, ServeStatus::NotFound, "snapshots are at /snapshot/<id>.jpg" },
    { "/snapshot/0.jpg/x", nullptr, ServeStatus::NotFound, "snapshots are at" },
    { "/snapshot/view0.avif", nullptr, ServeStatus::NotFound,
      "channel view0 does not offer avif images" },
    { "/snapshot/0.avif", "resolution=1280x720", ServeStatus::BadRequest,
      "resolution '1280x720' is not offered by channel 0 for avif (offered: 640x360)" },
    { "/snapshot/0.jpg", "framerate=5", ServeStatus::BadRequest,
      "unknown parameter 'framerate' (known: resolution)" },
    { "/snapshot/0.jpg", "resolution=640x360&resolution=640x360", ServeStatus::BadRequest,
      "given twice" },
  };
  for (const Refusal &c : cases) {
    SCOPED_TRACE(std::string(c.path) + "?" + (c.query ? c.query : ""));
    ServeSnapshotRequest untouched;
    ServeVerdict v = serve_request_parse_snapshot(cat, c.path, c.query, &untouched);
    EXPECT_EQ(v.status, c.status);
    EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
    EXPECT_EQ(untouched.channel, nullptr) << "a refused request leaves the output alone";
  }
}

TEST(ServeHost, TakesAHostAndPortElseTheBoundAddress)
{
  struct Case
  {
    const char *header;
    const char *host;
    const char *authority;
  };
  const Case cases[] = {
    { "camera.local:8080", "camera.local", "camera.local:8080" },
    { "camera.local", "camera.local", "camera.local" },
    { "192.0.2.7:80", "192.0.2.7", "192.0.2.7:80" },
    { "[fe80::1]:8080", "[fe80::1]", "[fe80::1]:8080" },
    { "[2001:db8::2]", "[2001:db8::2]", "[2001:db8::2]" },
    /* Anything else is the bound address and port. */
    { nullptr, "0.0.0.0", "0.0.0.0:8080" },
    { "", "0.0.0.0", "0.0.0.0:8080" },
    { "camera.local:", "0.0.0.0", "0.0.0.0:8080" },
    { "camera.local:0", "0.0.0.0", "0.0.0.0:8080" },
    { "camera.local:65536", "0.0.0.0", "0.0.0.0:8080" },
    { "camera.local:80:81", "0.0.0.0", "0.0.0.0:8080" },
    { "evil.example/path", "0.0.0.0", "0.0.0.0:8080" },
    { "user@camera.local", "0.0.0.0", "0.0.0.0:8080" },
    { "a\"><script>", "0.0.0.0", "0.0.0.0:8080" },
    { "camera local", "0.0.0.0", "0.0.0.0:8080" },
    { "-camera.local", "0.0.0.0", "0.0.0.0:8080" },
    { "camera..local", "0.0.0.0", "0.0.0.0:8080" },
    { "fe80::1", "0.0.0.0", "0.0.0.0:8080" },
    { "[fe80::1", "0.0.0.0", "0.0.0.0:8080" },
    { "[camera.local]:80", "0.0.0.0", "0.0.0.0:8080" },
    { "[fe80::1]x", "0.0.0.0", "0.0.0.0:8080" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    ServeHost h = serve_host_of(c.header, "0.0.0.0", 8080);
    EXPECT_EQ(h.host, c.host);
    EXPECT_EQ(h.authority, c.authority);
  }
  EXPECT_EQ(serve_host_of(nullptr, "::", 80).authority, "[::]:80");
  EXPECT_EQ(serve_host_of(std::string(300, 'a').c_str(), "127.0.0.1", 80).host, "127.0.0.1")
      << "a name longer than DNS allows";
}

} // namespace
