/* test-serve-service.cpp: kelo-serve when the video service goes away:
 * killed and started again, or hung. Viewers are told, the URLs are served
 * again once it is back, /health says which, and a hung service holds up
 * no client. Runs under "kelo-sim run --config serve.conf"; KELO_SERVE
 * names the program, KELO_SIM and SERVE_CONF how to start the service
 * again. */
#include "serve-client.h"

#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

using namespace serve_test;

namespace {

constexpr int WAIT_S = 20;

/* The service that runs now: kelo-sim run's, or the one a test started
 * after killing it, which the suite ends. */
pid_t running_service;
bool started_here;

pid_t
service_pid()
{
  if (!running_service) {
    const char *p = std::getenv("KELO_SIM_PID");
    running_service = p ? static_cast<pid_t>(std::atoi(p)) : 0;
  }
  return running_service;
}

class Service : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { loopback_up(); }
  static void TearDownTestSuite()
  {
    if (started_here) {
      kill(running_service, SIGTERM);
      waitpid(running_service, nullptr, 0);
    }
  }
  void SetUp() override
  {
    const char *exe = std::getenv("KELO_SERVE");
    ASSERT_NE(exe, nullptr) << "KELO_SERVE must name kelo-serve";
    ASSERT_GT(service_pid(), 0) << "not run under kelo-sim run";
    ASSERT_TRUE(server.start(exe));
  }

  /* Waits until /health answers @status; false after WAIT_S. */
  bool health_becomes(int status)
  {
    gint64 deadline = g_get_monotonic_time() + WAIT_S * G_USEC_PER_SEC;
    while (http_get(server.http_port, "/health").status != status) {
      if (g_get_monotonic_time() > deadline)
        return false;
      g_usleep(100 * 1000);
    }
    return true;
  }

  Server server;
};

/* Reads what is left on a connection; false when it stays open. */
bool
connection_ends(RtspConnection *c)
{
  for (int packets = 0; packets < 100000; packets++)
    if (c->next_rtp().empty())
      return true;
  return false;
}

TEST_F(Service, ALostServiceEndsItsViewersAndComesBack)
{
  const std::string url = server.url("/channel/0/h264");
  ASSERT_EQ(http_get(server.http_port, "/health").status, 200);
  RtspConnection viewer(server.rtsp_port);
  std::string why;
  ASSERT_TRUE(viewer.play(url, &why)) << why;
  ASSERT_FALSE(viewer.next_rtp().empty());

  ASSERT_EQ(kill(service_pid(), SIGKILL), 0);
  EXPECT_TRUE(health_becomes(503)) << "/health still answers 200 without a service";
  EXPECT_TRUE(connection_ends(&viewer)) << "the viewer of a lost service was not told";
  Response channels = http_get(server.http_port, "/api/channels");
  EXPECT_EQ(channels.status, 503) << "the channel list of a lost service";
  EXPECT_EQ(http_get(server.http_port, "/health").body, "unavailable\n") << "no details";
  RtspConnection refused(server.rtsp_port);
  Response r = refused.request("DESCRIBE", url, { "Accept: application/sdp" });
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.reason, "Video service unavailable");

  const char *sim = std::getenv("KELO_SIM");
  const char *conf = std::getenv("SERVE_CONF");
  ASSERT_TRUE(sim && conf) << "KELO_SIM and SERVE_CONF must name kelo-sim and its description";
  const char *argv[] = { sim, "serve", "--config", conf, nullptr };
  GPid again;
  GError *e = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                            nullptr, nullptr, &again, &e))
      << e->message;
  running_service = again;
  started_here = true;
  EXPECT_TRUE(health_becomes(200)) << "/health does not see the service back";
  RtspConnection back(server.rtsp_port);
  EXPECT_TRUE(back.play(url, &why)) << "the URL after the service came back: " << why;
  EXPECT_FALSE(back.next_rtp().empty()) << "no video after the service came back";
  EXPECT_EQ(http_get(server.http_port, "/api/channels").status, 200);
  back.close();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_NE(server.log().find("the video service is lost"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("the video service is back"), std::string::npos) << server.log();
}

/* With the service stopped, a DESCRIBE, a live view of a new stream and a
 * snapshot wait for it; the other clients are answered meanwhile. */
TEST_F(Service, AHungServiceHoldsUpNoOtherClient)
{
  pid_t pid = service_pid();
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  Response waited;
  std::thread describe([&] {
    RtspConnection c(server.rtsp_port);
    waited = c.request("DESCRIBE", server.url("/channel/1/jpeg"), { "Accept: application/sdp" });
  });
  int live = connect_loopback(server.http_port);
  ASSERT_GE(live, 0);
  const char get[] = "GET /live/1?framerate=3 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(live, get, sizeof get - 1, MSG_NOSIGNAL), (ssize_t)(sizeof get - 1));
  int snapshot = connect_loopback(server.http_port);
  ASSERT_GE(snapshot, 0);
  const char shot[] = "GET /snapshot/0.jpg HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(snapshot, shot, sizeof shot - 1, MSG_NOSIGNAL), (ssize_t)(sizeof shot - 1));
  g_usleep(200 * 1000);
  RtspConnection other(server.rtsp_port);
  Response options = other.request("OPTIONS", server.url("/channel/0/h264"));
  EXPECT_EQ(options.status, 200) << "OPTIONS was not answered within 10 s";
  EXPECT_EQ(http_get(server.http_port, "/").status, 200);
  EXPECT_TRUE(health_becomes(503)) << "a hung service is not seen as lost";
  kill(pid, SIGCONT);
  describe.join();
  close(live);
  close(snapshot);
  EXPECT_TRUE(health_becomes(200));
}

} // namespace
