/* test-serve-http.cpp: what an HTTP or RTSP client can make kelo-serve
 * hold: request bodies (refused at the headers), idle and slow-header
 * connections (timed out), connections past the limit (refused), and a
 * listener that ran out of descriptors (accepts again). Runs under
 * "kelo-sim run --config serve.conf"; KELO_SERVE names the program. */
#include "serve-client.h"

#include <glib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

using namespace serve_test;

namespace {

const char *const HEADER_TIMEOUT = "1";
const char *const MAX_CONNECTIONS = "4";

class Guard : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { loopback_up(); }
  void SetUp() override { start(HEADER_TIMEOUT); }
  void start(const char *header_timeout)
  {
    const char *exe = std::getenv("KELO_SERVE");
    ASSERT_NE(exe, nullptr) << "KELO_SERVE must name kelo-serve";
    server.stop();
    ASSERT_TRUE(server.start(
        exe, { "--header-timeout", header_timeout, "--max-http-connections", MAX_CONNECTIONS }));
  }

  /* The server's resident memory in kB. */
  long rss_kb() const
  {
    std::ifstream status("/proc/" + std::to_string(server.pid) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (!line.compare(0, 6, "VmRSS:"))
        return std::atol(line.c_str() + 6);
    return -1;
  }

  Server server;
};

/* Sends @text (what fits) and reads until the server closes; "" when it
 * stays open for 10 s. */
std::string
talk(int fd, const std::string &text)
{
  send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  std::string in;
  for (int i = 0; i < 1000; i++) {
    pollfd p = { fd, POLLIN, 0 };
    if (poll(&p, 1, 10000) != 1)
      return "";
    char buf[16384];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return in.empty() ? "(closed)" : in;
    in.append(buf, n);
  }
  return in;
}

TEST_F(Guard, BodiesAreRefusedAtTheHeaders)
{
  struct Case
  {
    bool rtsp;
    const char *head;
    const char *answer;
  };
  const Case cases[] = {
    { false, "GET /live/0 HTTP/1.1\r\nHost: x\r\nContent-Length: 536870912\r\n\r\n",
      "HTTP/1.1 413" },
    { false, "POST /api/channels HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      "HTTP/1.1 413" },
    { false, "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", "HTTP/1.1 413" },
    /* The RTSP server answers nothing and closes. */
    { true, "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 2147483647\r\n\r\n", "" },
  };
  const std::string body(4 << 20, 'x');
  long before = rss_kb();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.head);
    int fd = connect_loopback(c.rtsp ? server.rtsp_port : server.http_port);
    ASSERT_GE(fd, 0);
    std::string got = talk(fd, std::string(c.head) + body);
    close(fd);
    EXPECT_NE(got, "") << "the connection stayed open";
    EXPECT_EQ(got.compare(0, std::strlen(c.answer), c.answer), 0) << got;
  }
  EXPECT_LT(rss_kb() - before, 4096) << "the bodies were read into memory";
  EXPECT_EQ(http_get(server.http_port, "/health").status, 200);
}

TEST_F(Guard, IdleAndSlowConnectionsEnd)
{
  const char *const cases[] = {
    "",                           /* nothing at all */
    "GET /health HTTP/1.1\r\nHo", /* a head that never ends */
    /* A request, then an idle keep-alive connection. */
    "GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const char *c : cases) {
    SCOPED_TRACE(c);
    int fd = connect_loopback(server.http_port);
    ASSERT_GE(fd, 0);
    std::string got = talk(fd, c);
    close(fd);
    EXPECT_NE(got, "") << "the connection stayed open";
  }
}

TEST_F(Guard, AConnectionPastTheLimitIsRefused)
{
  /* Time enough for the held connections' heads. */
  start("60");
  int limit = std::atoi(MAX_CONNECTIONS);
  std::vector<int> held;
  for (int i = 0; i < limit; i++) {
    held.push_back(connect_loopback(server.http_port));
    ASSERT_GE(held.back(), 0);
    send(held.back(), "GET /health HTTP/1.1\r\n", 22, MSG_NOSIGNAL);
  }
  Response r = http_get(server.http_port, "/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "Connection limit reached\n");
  for (int fd : held)
    close(fd);
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (http_get(server.http_port, "/health").status != 200 && g_get_monotonic_time() < deadline)
    g_usleep(50 * 1000);
  EXPECT_EQ(http_get(server.http_port, "/health").status, 200) << "the closed ones still count";
  EXPECT_NE(server.log().find("http 127.0.0.1:"), std::string::npos) << server.log();
}

/* The server's descriptor limit is lowered under it until accepts fail,
 * then raised again: the listener must take connections again. */
TEST_F(Guard, TheListenerAcceptsAgainAfterDescriptorsRanOut)
{
  rlimit old;
  ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &old), 0) << g_strerror(errno);
  rlimit tight = old;
  tight.rlim_cur = resources_of(server.pid).fds + 1;
  ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &tight, nullptr), 0) << g_strerror(errno);
  std::vector<int> fds;
  for (int i = 0; i < 3; i++)
    fds.push_back(connect_loopback(server.http_port));
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (server.log().find("cannot accept a connection") == std::string::npos
         && g_get_monotonic_time() < deadline)
    g_usleep(50 * 1000);
  EXPECT_NE(server.log().find("cannot accept a connection"), std::string::npos) << server.log();
  for (int fd : fds)
    close(fd);
  ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_EQ(http_get(server.http_port, "/health").status, 200) << "the listener no longer accepts";
}

} // namespace
