/* test-serve-limits.cpp: a client over each limit of kelo-serve gets 503
 * with the reason, over HTTP and RTSP alike, and the others keep what they
 * have: the stream limit, the service's own limit behind it, and the
 * session limit. Runs under "kelo-sim run --config serve.conf" (16 streams
 * at most); KELO_SERVE names the program. */
#include "serve-client.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

using namespace serve_test;

namespace {

/* GET of a live view, kept open; status() reads the response's head. */
class LiveView
{
public:
  LiveView(unsigned port, const std::string &path)
  {
    fd_ = connect_loopback(port);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ >= 0)
      send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~LiveView()
  {
    if (fd_ >= 0)
      close(fd_);
  }
  /* The status, and in @text what followed the head (the reason of a
   * refusal, the first part of a picture). */
  int status(std::string *text)
  {
    std::string in;
    while (in.find("\r\n\r\n") == std::string::npos || in.size() < in.find("\r\n\r\n") + 8) {
      pollfd p = { fd_, POLLIN, 0 };
      char buf[4096];
      ssize_t n;
      if (poll(&p, 1, 10000) != 1 || (n = read(fd_, buf, sizeof buf)) <= 0)
        break;
      in.append(buf, n);
    }
    if (in.compare(0, 9, "HTTP/1.1 ") || in.size() < 12)
      return 0;
    std::size_t end = in.find("\r\n\r\n");
    *text = end == std::string::npos ? "" : in.substr(end + 4);
    return std::stoi(in.substr(9, 3));
  }

private:
  int fd_ = -1;
};

class Limits : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { loopback_up(); }
  void start(const std::vector<std::string> &args)
  {
    const char *exe = std::getenv("KELO_SERVE");
    ASSERT_NE(exe, nullptr) << "KELO_SERVE must name kelo-serve";
    ASSERT_TRUE(server.start(exe, args));
  }
  Response describe(RtspConnection *c, const std::string &path)
  {
    return c->request("DESCRIBE", server.url(path), { "Accept: application/sdp" });
  }
  Server server;
};

TEST_F(Limits, TheStreamLimitRefusesNewStreamsOnly)
{
  start({ "--max-streams", "2" });
  std::string text;
  LiveView live(server.http_port, "/live/1");
  ASSERT_EQ(live.status(&text), 200);
  RtspConnection rtsp(server.rtsp_port);
  ASSERT_EQ(describe(&rtsp, "/channel/0/h264").status, 200);

  LiveView third(server.http_port, "/live/1?framerate=5");
  EXPECT_EQ(third.status(&text), 503);
  EXPECT_EQ(text, "Stream limit reached\n");
  RtspConnection other(server.rtsp_port);
  Response r = describe(&other, "/channel/0/h264?resolution=320x180");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.reason, "Stream limit reached");
  /* A snapshot is a stream of its own while it is taken. */
  Response snapshot = http_get(server.http_port, "/snapshot/0.jpg");
  EXPECT_EQ(snapshot.status, 503);
  EXPECT_EQ(snapshot.body, "Stream limit reached\n");
  /* Another viewer of a stream that runs costs no stream. */
  EXPECT_EQ(describe(&other, "/channel/0/h264").status, 200);
  EXPECT_NE(server.log().find("503 0.0s Stream limit reached"), std::string::npos) << server.log();
}

/* Above the service's own limit (16 here), the service refuses: the
 * client reads the service's reason. */
TEST_F(Limits, TheServicesLimitIsARefusalWithItsReason)
{
  start({ "--max-streams", "40" });
  std::vector<std::unique_ptr<LiveView>> views;
  /* Channel 1 runs at 15 frames per second at most. */
  for (int i = 1; i <= 16; i++) {
    std::string path = i <= 15 ? "/live/1?framerate=" + std::to_string(i) : "/live/0?framerate=1";
    views.push_back(std::make_unique<LiveView>(server.http_port, path));
    std::string text;
    ASSERT_EQ(views.back()->status(&text), 200) << "live view " << i << ": " << text;
  }
  LiveView live(server.http_port, "/live/0");
  std::string text;
  EXPECT_EQ(live.status(&text), 503);
  EXPECT_NE(text.find("Stream limit reached"), std::string::npos) << text;
  RtspConnection rtsp(server.rtsp_port);
  Response r = describe(&rtsp, "/channel/0/h264");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.reason.find("Stream limit reached"), std::string::npos) << r.reason;
}

TEST_F(Limits, TheSessionLimitRefusesASetup)
{
  start({ "--max-sessions", "2" });
  std::string url = server.url("/channel/0/h264");
  std::string why;
  RtspConnection a(server.rtsp_port), b(server.rtsp_port), c(server.rtsp_port);
  ASSERT_TRUE(a.play(url, &why)) << why;
  ASSERT_TRUE(b.play(url, &why)) << why;
  EXPECT_FALSE(c.play(url, &why));
  EXPECT_EQ(why, "SETUP: 503 Session limit reached");
  EXPECT_FALSE(a.next_rtp().empty()) << "the sessions within the limit suffer";
}

/* A SETUP names its stream without a DESCRIBE before it: its URL is
 * refused as a DESCRIBE's would be, with no complaint of GStreamer's. */
TEST_F(Limits, ASetupOfABadURLIsRefusedWithItsReason)
{
  start({});
  RtspConnection c(server.rtsp_port);
  Response r = c.request("SETUP", server.url("/channel/0/h264/stream=0?qp=99"),
                         { "Transport: RTP/AVP/TCP;unicast;interleaved=0-1" });
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.reason, "qp '99' is not a number from 0 to 51");
  EXPECT_EQ(server.log().find("CRITICAL"), std::string::npos) << server.log();
}

} // namespace
