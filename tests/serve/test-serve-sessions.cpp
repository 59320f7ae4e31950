/* test-serve-sessions.cpp: how kelo-serve's sessions end, counted in the
 * streams of the service: a viewer killed mid-stream, sessions that never
 * play, and SIGTERM with viewers. Runs under "kelo-sim run --config
 * serve.conf"; KELO_SERVE and FFMPEG name the programs. */
#include "serve-client.h"

#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace serve_test;

namespace {

const char *const SESSION_TIMEOUT = "2";
/* The service's stream ends well within this after the session timeout:
 * the pool's clean-up, the media's end and the service's own reaping. */
constexpr int SETTLE_S = 15;

class Sessions : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { loopback_up(); }
  void SetUp() override
  {
    const char *exe = std::getenv("KELO_SERVE");
    ASSERT_NE(exe, nullptr) << "KELO_SERVE must name kelo-serve";
    ASSERT_TRUE(server.start(exe, { "--session-timeout", SESSION_TIMEOUT }));
    ASSERT_EQ(service_stream_count(), 0) << "another test left a stream running";
  }
  void TearDown() override
  {
    if (server.pid >= 0) {
      EXPECT_EQ(server.stop(), 0) << "kelo-serve did not end cleanly on SIGTERM (signal "
                                  << server.killed_by << "); it logged:\n"
                                  << server.log();
    }
    EXPECT_TRUE(streams_become(0)) << "the service still runs streams after kelo-serve ended";
  }

  /* Waits until the service runs @want streams; false after SETTLE_S. */
  static bool streams_become(int want)
  {
    gint64 deadline = g_get_monotonic_time() + SETTLE_S * G_USEC_PER_SEC;
    while (service_stream_count() != want) {
      if (g_get_monotonic_time() > deadline)
        return false;
      g_usleep(100 * 1000);
    }
    return true;
  }

  Server server;
};

class KilledViewer : public Sessions, public ::testing::WithParamInterface<const char *>
{
};

/* Reads ffmpeg's progress reports until one counts decoded frames; false
 * when it ends or 15 s pass first. */
bool
decodes(int progress)
{
  std::string out;
  gint64 deadline = g_get_monotonic_time() + 15 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < deadline) {
    pollfd p = { progress, POLLIN, 0 };
    if (poll(&p, 1, 1000) != 1)
      continue;
    char buf[4096];
    ssize_t n = read(progress, buf, sizeof buf);
    if (n <= 0)
      return false;
    out.append(buf, n);
    for (std::size_t at = out.find("frame="); at != std::string::npos;
         at = out.find("frame=", at + 1))
      if (std::atoi(out.c_str() + at + 6) > 0)
        return true;
  }
  return false;
}

/* ffmpeg reads until it is killed: no TEARDOWN, no more RTCP, and over TCP
 * a connection that the kernel closes. */
TEST_P(KilledViewer, EndsTheServicesStream)
{
  const char *ffmpeg = std::getenv("FFMPEG");
  ASSERT_NE(ffmpeg, nullptr) << "FFMPEG must name ffmpeg";
  std::string url = server.url("/channel/0/h264?resolution=320x180");
  const char *argv[] = { ffmpeg,
                         "-nostdin",
                         "-v",
                         "quiet",
                         "-progress",
                         "pipe:1",
                         "-stats_period",
                         "0.2",
                         "-rtsp_transport",
                         GetParam(),
                         "-i",
                         url.c_str(),
                         "-f",
                         "null",
                         "-",
                         nullptr };
  GPid pid;
  int progress = -1;
  GError *e = nullptr;
  ASSERT_TRUE(g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                       G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr,
                                       &progress, nullptr, &e))
      << e->message;
  bool playing = decodes(progress);
  /* Counted before the kill: a closed TCP connection ends its session at
   * once, so afterwards the stream may already be gone. */
  int streams_while_playing = service_stream_count();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(progress);
  ASSERT_TRUE(playing) << "ffmpeg decoded nothing";
  EXPECT_EQ(streams_while_playing, 1);
  EXPECT_TRUE(streams_become(0)) << "the stream of a killed viewer still runs " << SETTLE_S
                                 << " s after it was killed";
}

INSTANTIATE_TEST_SUITE_P(Transports, KilledViewer, ::testing::Values("udp", "tcp"));

/* Clients that hold a stream without ever receiving it: a DESCRIBE alone,
 * a SETUP never played, a UDP PLAY by a client that sends no RTCP. The
 * connection stays open and says nothing more. */
TEST_F(Sessions, AStreamNobodyPlaysEnds)
{
  enum Step
  {
    DESCRIBE,
    SETUP,
    PLAY,
  };
  struct Case
  {
    const char *what;
    Step last;
    const char *transport;
  };
  const Case cases[] = {
    { "DESCRIBE alone", DESCRIBE, nullptr },
    { "SETUP without PLAY", SETUP, "RTP/AVP/TCP;unicast;interleaved=0-1" },
    { "UDP PLAY without RTCP", PLAY, "RTP/AVP;unicast;client_port=40000-40001" },
  };
  std::string url = server.url("/channel/0/h264?resolution=320x180");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RtspConnection conn(server.rtsp_port);
    std::string why;
    bool ok = c.last == DESCRIBE
                  ? conn.request("DESCRIBE", url, { "Accept: application/sdp" }).status == 200
              : c.last == SETUP ? conn.setup(url, c.transport, &why)
                                : conn.play(url, &why, c.transport);
    ASSERT_TRUE(ok) << why;
    EXPECT_EQ(service_stream_count(), 1);
    EXPECT_TRUE(streams_become(0)) << "the client still holds its stream";
  }
}

/* A probe (DESCRIBE, then gone) ends its media while the next request for
 * the same stream comes in: that request gets the stream, old or new. */
TEST_F(Sessions, ARequestForAStreamThatIsEndingIsServed)
{
  std::string url = server.url("/channel/0/h264?resolution=320x180");
  for (int i = 0; i < 50; i++) {
    RtspConnection probe(server.rtsp_port);
    Response r = probe.request("DESCRIBE", url, { "Accept: application/sdp" });
    ASSERT_EQ(r.status, 200) << "DESCRIBE " << i << ": " << r.reason;
  }
  for (int i = 0; i < 20; i++) {
    RtspConnection viewer(server.rtsp_port);
    std::string why;
    ASSERT_TRUE(viewer.play(url, &why)) << "viewer " << i << ": " << why;
  }
}

/* The local addresses of the UDP sockets in this network namespace, as
 * /proc shows them ("0100007F:9C40"). */
std::vector<std::string>
udp_sockets()
{
  std::vector<std::string> out;
  for (const char *table : { "/proc/net/udp", "/proc/net/udp6" }) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      out.push_back(local);
    }
  }
  return out;
}

/* Bound to the loopback, kelo-serve opens its sessions' RTP and RTCP
 * sockets there, not on every address. */
TEST_F(Sessions, UdpSocketsBindOnlyTheServedAddress)
{
  RtspConnection conn(server.rtsp_port);
  std::string why;
  ASSERT_TRUE(
      conn.play(server.url("/channel/0/h264"), &why, "RTP/AVP;unicast;client_port=40100-40101"))
      << why;
  std::vector<std::string> sockets = udp_sockets();
  EXPECT_FALSE(sockets.empty()) << "no UDP socket for the session";
  for (const std::string &local : sockets)
    EXPECT_EQ(local.substr(0, 9), "0100007F:") << "a UDP socket on " << local;
}

TEST_F(Sessions, SigtermEndsEveryViewerAndExits)
{
  RtspConnection a(server.rtsp_port), b(server.rtsp_port);
  std::string why;
  ASSERT_TRUE(a.play(server.url("/channel/0/h264"), &why)) << why;
  ASSERT_TRUE(b.play(server.url("/channel/0/jpeg"), &why)) << why;
  ASSERT_FALSE(a.next_rtp().empty());
  ASSERT_EQ(service_stream_count(), 2);
  EXPECT_EQ(server.stop(), 0) << "kelo-serve did not exit within 10 s of SIGTERM";
  /* The viewers' connections end: what was in flight, then nothing. */
  for (RtspConnection *c : { &a, &b }) {
    int packets = 0;
    while (packets < 100000 && !c->next_rtp().empty())
      packets++;
    EXPECT_LT(packets, 100000) << "a viewer's connection outlived kelo-serve";
  }
}

} // namespace
