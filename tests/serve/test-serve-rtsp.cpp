/* test-serve-rtsp.cpp: kelo-serve's RTSP side against kelo-sim, with real
 * clients: refusals on the wire, the key frame for a viewer who joins, many
 * viewers at once with ffmpeg, and connect-disconnect cycles that must
 * leave nothing behind. Runs under "kelo-sim run --config serve.conf";
 * KELO_SERVE and FFMPEG name the programs. */
#include "serve-client.h"

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

using namespace serve_test;

namespace {

Server *server;

/* Channel 0 shows input 1 (640x360 or 320x180, 30 fps). */
const char *const H264 = "/channel/0/h264";

class Rtsp : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    loopback_up();
    server = new Server;
    const char *exe = std::getenv("KELO_SERVE");
    ASSERT_NE(exe, nullptr) << "KELO_SERVE must name kelo-serve";
    ASSERT_TRUE(server->start(exe));
  }
  static void TearDownTestSuite()
  {
    EXPECT_EQ(server->stop(), 0) << "kelo-serve did not end cleanly on SIGTERM";
    delete server;
    server = nullptr;
  }
  void SetUp() override
  {
    ASSERT_NE(server, nullptr);
    ASSERT_NE(server->http_port, 0u) << "kelo-serve is not running";
  }
};

TEST_F(Rtsp, RefusesWithTheReason)
{
  struct Case
  {
    const char *path;
    int status;
    const char *reason;
  };
  const Case cases[] = {
    { "/channel/9/h264", 404, "no channel '9'; channels: 0, 1, view0" },
    { "/channel/0/vp8", 404, "no format 'vp8'" },
    { "/elsewhere", 404, "no such path" },
    { "/channel/0/h264?resolution=1920x1080", 400, "offered: 640x360, 320x180" },
    { "/channel/0/h264?framerate=31", 400, "from 1 to 30" },
    { "/channel/0/h264?bogus=1", 400, "unknown parameter 'bogus'" },
    /* Pipeline text is a value like any other. */
    { "/channel/0/h264?resolution=640x360%20!%20fakesink", 400, "is not WIDTHxHEIGHT" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    RtspConnection conn(server->rtsp_port);
    ASSERT_TRUE(conn.ok());
    Response r = conn.request("DESCRIBE", server->url(c.path), { "Accept: application/sdp" });
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
  }
  /* And the server still serves. */
  RtspConnection conn(server->rtsp_port);
  Response r = conn.request("DESCRIBE", server->url(std::string(H264) + "?resolution=320x180"),
                            { "Accept: application/sdp" });
  EXPECT_EQ(r.status, 200) << r.reason;
  EXPECT_NE(r.body.find("H264/90000"), std::string::npos) << r.body;
}

/* With a key frame only every 300 frames (10 s), a viewer who joins a
 * running stream sees one at once only because kelo-serve asks for it. */
TEST_F(Rtsp, AJoiningViewerStartsAtAKeyFrame)
{
  std::string url = server->url(std::string(H264) + "?gop-length=300");
  std::string why;
  RtspConnection first(server->rtsp_port);
  ASSERT_TRUE(first.play(url, &why)) << why;
  ASSERT_FALSE(first.next_rtp().empty());
  g_usleep(1500 * 1000);

  RtspConnection joiner(server->rtsp_port);
  ASSERT_TRUE(joiner.play(url, &why)) << why;
  gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  int type = -1;
  while (type != 7 && type != 5 && g_get_monotonic_time() < deadline) {
    std::string p = joiner.next_rtp();
    ASSERT_FALSE(p.empty()) << "no video for the second viewer";
    type = h264_nal_type(p);
  }
  EXPECT_TRUE(type == 7 || type == 5) << "no key frame within 2 s of PLAY";
}

struct Decoder
{
  GPid pid = 0;
  int err = -1;
};

/* ffmpeg decoding 60 frames; anything it prints at level "error" counts
 * but its search for free UDP ports (see without_port_retries). Its ports
 * are kept below the server's and the kernel's ephemeral ones.
 * The frames keep their own time stamps, which follow the service's
 * capture times and so vary by a few milliseconds: ffmpeg's default
 * output clock of one tick per frame would round two of them onto one
 * tick and complain about its own muxer. */
/* ffmpeg starts its search for a pair of UDP ports at a random one and
 * reports each port that is taken (by another of the viewers) as an error
 * before it tries the next: those lines are no fault of the server. */
std::string
without_port_retries(const std::string &errors)
{
  std::string kept;
  std::size_t at = 0;
  while (at < errors.size()) {
    std::size_t end = errors.find('\n', at);
    end = end == std::string::npos ? errors.size() : end + 1;
    std::string line = errors.substr(at, end - at);
    if (line.find("bind failed: Address already in use") == std::string::npos)
      kept += line;
    at = end;
  }
  return kept;
}

Decoder
start_ffmpeg(const char *ffmpeg, const char *transport, const std::string &url)
{
  const char *argv[]
      = { ffmpeg,        "-nostdin",       "-v",        "error",     "-rtsp_transport",
          transport,     "-min_port",      "20000",     "-max_port", "29999",
          "-i",          url.c_str(),      "-frames:v", "60",        "-fps_mode",
          "passthrough", "-enc_time_base", "1:90000",   "-f",        "null",
          "-",           nullptr };
  Decoder d;
  GError *e = nullptr;
  if (!g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &d.pid, nullptr,
                                nullptr, &d.err, &e)) {
    ADD_FAILURE() << "cannot start ffmpeg: " << e->message;
    g_error_free(e);
  }
  return d;
}

class RtspLoad : public Rtsp, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(RtspLoad, SixteenViewersShareOneStreamAndDecode)
{
  const char *ffmpeg = std::getenv("FFMPEG");
  ASSERT_NE(ffmpeg, nullptr) << "FFMPEG must name ffmpeg";
  int before = service_stream_count();
  std::vector<Decoder> viewers;
  for (int i = 0; i < 16; i++)
    viewers.push_back(start_ffmpeg(ffmpeg, GetParam(), server->url(H264)));

  int most = before;
  std::vector<std::string> errors(viewers.size());
  std::vector<int> status(viewers.size(), -1);
  std::size_t done = 0;
  gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  while (done < viewers.size() && g_get_monotonic_time() < deadline) {
    most = std::max(most, service_stream_count());
    for (std::size_t i = 0; i < viewers.size(); i++) {
      if (status[i] >= 0 || !viewers[i].pid)
        continue;
      int st;
      if (waitpid(viewers[i].pid, &st, WNOHANG) == viewers[i].pid) {
        status[i] = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        char buf[4096];
        ssize_t n;
        while ((n = read(viewers[i].err, buf, sizeof buf)) > 0)
          errors[i].append(buf, n);
        close(viewers[i].err);
        done++;
      }
    }
    g_usleep(50 * 1000);
  }
  for (std::size_t i = 0; i < viewers.size(); i++) {
    if (status[i] < 0 && viewers[i].pid) {
      kill(viewers[i].pid, SIGKILL);
      waitpid(viewers[i].pid, nullptr, 0);
      close(viewers[i].err);
    }
    EXPECT_EQ(status[i], 0) << "viewer " << i << " over " << GetParam() << ": " << errors[i];
    EXPECT_EQ(without_port_retries(errors[i]), "") << "viewer " << i << " over " << GetParam();
  }
  EXPECT_EQ(most, before + 1) << "16 viewers of one URL should cost the service one stream";
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspLoad, ::testing::Values("tcp", "udp"));

/* Waits until no count is above @want and the service runs @streams
 * streams; false after 15 s. Idle pool threads may end meanwhile, so fewer
 * is fine. */
bool
settles(pid_t pid, const Resources &want, int streams, Resources *now, int *now_streams)
{
  gint64 deadline = g_get_monotonic_time() + 15 * G_USEC_PER_SEC;
  do {
    *now = resources_of(pid);
    *now_streams = service_stream_count();
    if (now->fds <= want.fds && now->mappings <= want.mappings && now->threads <= want.threads
        && *now_streams == streams)
      return true;
    g_usleep(100 * 1000);
  } while (g_get_monotonic_time() < deadline);
  return false;
}

TEST_F(Rtsp, ConnectDisconnectCyclesLeaveNothingBehind)
{
  std::string url = server->url(std::string(H264) + "?resolution=320x180");
  /* Each cycle plays until the first packet and leaves: every other one with
   * TEARDOWN, the rest by dropping the connection. */
  auto cycle = [&](int i) {
    RtspConnection c(server->rtsp_port);
    std::string why;
    if (!c.play(url, &why)) {
      ADD_FAILURE() << "cycle " << i << ": " << why;
      return false;
    }
    if (c.next_rtp().empty()) {
      ADD_FAILURE() << "cycle " << i << ": no video";
      return false;
    }
    if (i % 2)
      c.request("TEARDOWN", url);
    return true;
  };
  /* Nothing else uses the service: with no viewer it runs no stream. */
  const int streams = 0;
  /* Warm-up: thread pools and caches grow to their working size first,
   * and the last viewer's stream ends. */
  for (int i = 0; i < 5; i++)
    ASSERT_TRUE(cycle(i));
  Resources start = resources_of(server->pid), now;
  int now_streams;
  ASSERT_TRUE(settles(server->pid, start, streams, &now, &now_streams))
      << "the warm-up's stream did not end: " << now_streams << " service streams";
  start = resources_of(server->pid);
  for (int i = 0; i < 200; i++)
    ASSERT_TRUE(cycle(i)) << "after " << i << " cycles";
  EXPECT_TRUE(settles(server->pid, start, streams, &now, &now_streams))
      << "before: " << describe(start) << ", " << streams
      << " service streams; after 200 cycles: " << describe(now) << ", " << now_streams
      << " service streams";
}

} // namespace

namespace {

/* The channel's default profile unless the URL names another: the SDP's
 * profile-level-id starts with the profile_idc (0x64 High, 0x4d Main,
 * 0x42 Baseline). */
TEST_F(Rtsp, ServesTheChannelsProfileOrTheOneAskedFor)
{
  struct Case
  {
    const char *query;
    int status;
    const char *expect; /* in the SDP, or in the reason of a refusal */
  };
  const Case cases[] = {
    { "", 200, "profile-level-id=64" },
    { "?profile=main", 200, "profile-level-id=4d" },
    { "?profile=constrained-baseline", 200, "profile-level-id=42" },
    { "?profile=high10", 400,
      "profile 'high10' is not offered by channel 0 for h264 (offered: high, main, "
      "constrained-baseline)" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    RtspConnection conn(server->rtsp_port);
    Response r = conn.request("DESCRIBE", server->url(std::string(H264) + c.query),
                              { "Accept: application/sdp" });
    EXPECT_EQ(r.status, c.status) << r.reason;
    EXPECT_NE((r.status == 200 ? r.body : r.reason).find(c.expect), std::string::npos)
        << r.reason << "\n"
        << r.body;
  }
  /* The default named is the default: one stream for both, once the
   * streams of the cases above have ended. */
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (service_stream_count() != 0 && g_get_monotonic_time() < deadline)
    g_usleep(50 * 1000);
  RtspConnection plain(server->rtsp_port), named(server->rtsp_port);
  int before = service_stream_count();
  ASSERT_EQ(plain.request("DESCRIBE", server->url(H264), { "Accept: application/sdp" }).status,
            200);
  ASSERT_EQ(named
                .request("DESCRIBE", server->url(std::string(H264) + "?profile=high"),
                         { "Accept: application/sdp" })
                .status,
            200);
  EXPECT_EQ(service_stream_count(), before + 1);
}

} // namespace
