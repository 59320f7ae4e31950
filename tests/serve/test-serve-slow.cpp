/* test-serve-slow.cpp: a viewer that never reads, beside one that does, of
 * the same stream: over HTTP (the live view) and RTSP over TCP. The slow
 * one must not keep the service's stream from its buffers (the service
 * would drop frames) nor hold up the other viewer. Runs under "kelo-sim
 * run --config serve.conf"; KELO_SERVE names the program. */
#include "serve-client.h"

#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace serve_test;

namespace {

/* Frames the reading viewer takes first, until the slow one's socket
 * buffers are full and it is stuck; then the frames counted. At 30 frames
 * per second, about 3 s and 5 s. */
constexpr int WARM_UP_FRAMES = 90;
constexpr int COUNTED_FRAMES = 150;
constexpr int DEADLINE_S = 30;
/* The smallest receive buffer the kernel gives: the slow viewer's
 * connection fills after a frame or two. */
constexpr int TINY_RCVBUF = 1024;

/* One viewer of one stream; next_frame() waits for the next whole frame. */
class Viewer
{
public:
  virtual ~Viewer() = default;
  virtual bool ok() const = 0;
  virtual bool next_frame() = 0;
};

/* GET /live/...: counts the parts of the multipart response. */
class LiveViewer : public Viewer
{
public:
  LiveViewer(unsigned port, const std::string &path, int rcvbuf)
  {
    fd_ = connect_loopback(port, rcvbuf);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ >= 0 && send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LiveViewer() override
  {
    if (fd_ >= 0)
      close(fd_);
  }
  bool ok() const override { return fd_ >= 0; }
  bool next_frame() override
  {
    static const char PART[] = "Content-Type: image/jpeg";
    for (;;) {
      std::size_t at = in_.find(PART);
      if (at != std::string::npos) {
        in_.erase(0, at + std::strlen(PART));
        return true;
      }
      /* Keeps what might be the start of a part header cut in two. */
      if (in_.size() > sizeof PART)
        in_.erase(0, in_.size() - sizeof PART);
      pollfd p = { fd_, POLLIN, 0 };
      if (poll(&p, 1, 10000) != 1)
        return false;
      char buf[65536];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0)
        return false;
      in_.append(buf, n);
    }
  }

private:
  int fd_ = -1;
  std::string in_;
};

/* PLAY over the RTSP connection: a frame ends with the RTP marker bit. */
class RtspViewer : public Viewer
{
public:
  RtspViewer(unsigned port, const std::string &url, int rcvbuf) : conn_(port, rcvbuf)
  {
    std::string why;
    playing_ = conn_.ok() && conn_.play(url, &why);
    if (!playing_)
      ADD_FAILURE() << "cannot play " << url << ": " << why;
  }
  bool ok() const override { return playing_; }
  bool next_frame() override
  {
    for (;;) {
      std::string p = conn_.next_rtp();
      if (p.size() < 12)
        return false;
      if (static_cast<unsigned char>(p[1]) & 0x80)
        return true;
    }
  }

private:
  RtspConnection conn_;
  bool playing_ = false;
};

struct Case
{
  const char *name;
  bool rtsp;
};

class SlowViewer : public ::testing::TestWithParam<Case>
{
protected:
  static void SetUpTestSuite() { loopback_up(); }
  void SetUp() override
  {
    const char *exe = std::getenv("KELO_SERVE");
    ASSERT_NE(exe, nullptr) << "KELO_SERVE must name kelo-serve";
    ASSERT_TRUE(server.start(exe));
  }
  std::unique_ptr<Viewer> viewer(int rcvbuf)
  {
    if (GetParam().rtsp)
      return std::make_unique<RtspViewer>(server.rtsp_port, server.url("/channel/0/jpeg"), rcvbuf);
    return std::make_unique<LiveViewer>(server.http_port, "/live/0", rcvbuf);
  }
  Server server;
};

TEST_P(SlowViewer, NeitherHoldsTheServiceNorTheOtherViewers)
{
  std::unique_ptr<Viewer> slow = viewer(TINY_RCVBUF);
  std::unique_ptr<Viewer> reader = viewer(0);
  ASSERT_TRUE(slow->ok() && reader->ok());
  ASSERT_TRUE(slow->next_frame()) << "the slow viewer never got its first frame";

  gint64 deadline = g_get_monotonic_time() + DEADLINE_S * G_USEC_PER_SEC;
  int frames = 0;
  while (frames < WARM_UP_FRAMES && g_get_monotonic_time() < deadline && reader->next_frame())
    frames++;
  ASSERT_EQ(frames, WARM_UP_FRAMES) << "the reading viewer stalled during the warm-up";
  long long dropped = service_frames_dropped();
  frames = 0;
  while (frames < COUNTED_FRAMES && g_get_monotonic_time() < deadline && reader->next_frame())
    frames++;
  EXPECT_EQ(frames, COUNTED_FRAMES) << "the reading viewer stalled beside the slow one";
  /* A frame now and then may find every buffer out on a loaded machine;
   * a held stream drops every frame. */
  EXPECT_LE(service_frames_dropped() - dropped, COUNTED_FRAMES / 10)
      << "the service dropped frames: a viewer holds its buffers";
}

INSTANTIATE_TEST_SUITE_P(Protocols, SlowViewer,
                         ::testing::Values(Case{ "live", false }, Case{ "rtsp_tcp", true }),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

} // namespace
