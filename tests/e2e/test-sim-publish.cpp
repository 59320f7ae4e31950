/* test-sim-publish.cpp: "kelo-sim run --publish": a port of the run
 * reached from outside it, both ways and to the end of each side; a port
 * nothing listens on inside; a port taken outside; and nothing left once
 * the run ends.
 *
 * The program runs under a "kelo-sim run" of its own, so that the machine
 * it publishes on is a private network namespace and fixed port numbers
 * are free. The server inside the nested run is this program again, with
 * "--echo PORT...": it echoes each connection, then sends "end PORT\n"
 * and closes, and ends when its standard input does. */
#include <gtest/gtest.h>

#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelo-fd.h"

namespace {

/* Every wait for the other side is bounded by this. */
constexpr int patience_ms = 20000;

sockaddr_in
loopback(int port)
{
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((std::uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

KeloFd
listen_on(int port)
{
  KeloFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in at = loopback(port);
  if (bind(fd.get(), (sockaddr *)&at, sizeof at) < 0 || listen(fd.get(), 8) < 0)
    fd.reset();
  return fd;
}

/* Connects to 127.0.0.1:@port; empty with errno set when refused. */
KeloFd
connect_to(int port)
{
  KeloFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to = loopback(port);
  if (connect(fd.get(), (sockaddr *)&to, sizeof to) < 0)
    fd.reset();
  return fd;
}

/* Waits for @fd to become readable; FALSE when the patience runs out. */
bool
wait_readable(int fd)
{
  pollfd p = { fd, POLLIN, 0 };
  return poll(&p, 1, patience_ms) == 1;
}

/* Echoes the connection @c until its side ends, then says which @port it
 * came to and closes; FALSE when the standard input ended meanwhile. */
bool
echo(KeloFd c, const char *port)
{
  char buf[16384];
  for (;;) {
    pollfd p[2] = { { c.get(), POLLIN, 0 }, { STDIN_FILENO, POLLIN, 0 } };
    if (poll(p, 2, -1) < 0 || p[1].revents)
      return false;
    ssize_t n = recv(c.get(), buf, sizeof buf, 0);
    if (n == 0) {
      std::string end = std::string("end ") + port + "\n";
      send(c.get(), end.data(), end.size(), 0);
    }
    if (n <= 0 || send(c.get(), buf, (std::size_t)n, 0) != n)
      return true;
  }
}

/* The server inside the run (see the top of the file). */
int
echo_server(int argc, char **argv)
{
  alarm(patience_ms / 1000 * 3);
  signal(SIGPIPE, SIG_IGN);
  std::vector<KeloFd> listeners;
  std::vector<pollfd> fds = { { STDIN_FILENO, POLLIN, 0 } };
  for (int i = 0; i < argc; i++) {
    listeners.push_back(listen_on(atoi(argv[i])));
    if (!listeners.back().valid()) {
      perror("echo server: listen");
      return 1;
    }
    fds.push_back({ listeners.back().get(), POLLIN, 0 });
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0 || fds[0].revents)
      return 0;
    for (std::size_t i = 1; i < fds.size(); i++)
      if (fds[i].revents
          && !echo(KeloFd(accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC)), argv[i - 1]))
        return 0;
  }
}

/* Sends @data on a connection to @port while reading what comes back,
 * ends its side, and reads to the end of the other; what came back. */
std::string
round_trip(int port, const std::string &data)
{
  KeloFd fd = connect_to(port);
  if (!fd.valid()) {
    ADD_FAILURE() << "cannot connect to port " << port << ": " << g_strerror(errno);
    return {};
  }
  std::string got;
  std::size_t sent = 0;
  bool shut = false;
  for (;;) {
    pollfd p = { fd.get(), (short)(POLLIN | (shut ? 0 : POLLOUT)), 0 };
    if (poll(&p, 1, patience_ms) != 1) {
      ADD_FAILURE() << "port " << port << ": stalled after " << sent << " bytes sent, "
                    << got.size() << " received";
      return got;
    }
    if (!shut && (p.revents & POLLOUT)) {
      ssize_t n = send(fd.get(), data.data() + sent, data.size() - sent, MSG_DONTWAIT);
      if (n > 0)
        sent += (std::size_t)n;
      if (sent == data.size()) {
        shutdown(fd.get(), SHUT_WR);
        shut = true;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0)
        return got;
      if (n < 0 && errno != EAGAIN) {
        ADD_FAILURE() << "port " << port << ": " << g_strerror(errno);
        return got;
      }
      if (n > 0)
        got.append(buf, (std::size_t)n);
    }
  }
}

/* A nested "kelo-sim run" with its command's standard input and output on
 * pipes. */
struct NestedRun
{
  GPid pid = 0;
  KeloFd in, out;
  int status = -1;

  bool start(const std::vector<std::string> &args)
  {
    const char *exe = g_getenv("KELO_SIM");
    if (!exe) {
      ADD_FAILURE() << "KELO_SIM names no kelo-sim";
      return false;
    }
    std::vector<const char *> argv = { exe };
    for (const auto &a : args)
      argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int in_fd = -1, out_fd = -1;
    g_autoptr(GError) e = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, (char **)argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                  nullptr, nullptr, &pid, &in_fd, &out_fd, nullptr, &e)) {
      ADD_FAILURE() << e->message;
      return false;
    }
    in.reset(in_fd);
    out.reset(out_fd);
    return true;
  }

  /* Reads the command's first line. */
  std::string line()
  {
    std::string text;
    char c;
    while (wait_readable(out.get()) && read(out.get(), &c, 1) == 1 && c != '\n')
      text += c;
    return text;
  }

  /* Ends the command's input, and waits for the run to end and for the
   * last holder of the command's output to close it; FALSE when either
   * does not happen in time. */
  bool end()
  {
    in.reset();
    gint64 until = g_get_monotonic_time() + patience_ms * G_GINT64_CONSTANT(1000);
    char buf[256];
    while (out.valid() && g_get_monotonic_time() < until && wait_readable(out.get()))
      if (read(out.get(), buf, sizeof buf) <= 0)
        out.reset();
    while (pid && g_get_monotonic_time() < until) {
      if (waitpid(pid, &status, WNOHANG) == pid)
        pid = 0;
      else
        g_usleep(10000);
    }
    return !pid && !out.valid();
  }

  /* A run that is killed leaves its service and bus behind, holding the
   * test's standard error: the run is ended as a user ends it. */
  ~NestedRun()
  {
    if (pid && !end()) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

class Published : public ::testing::Test
{
protected:
  NestedRun run;

  void SetUp() override
  {
    g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
    ASSERT_NE(self, nullptr);
    /* 18080 and 8081 reach the server's ports; 8082 a port nothing
     * listens on inside. */
    ASSERT_TRUE(run.start({ "run", "--publish", "18080:8080", "--publish=8081", "--publish", "8082",
                            "--", self, "--echo", "8080", "8081" }));
    ASSERT_EQ(run.line(), "ready");
  }
};

TEST_F(Published, CopiesBothWaysAndPassesEachEndOn)
{
  /* Far more than the socket buffers and the forwarder's hold, so that
   * both directions fill and wait on each other. */
  std::string data(8 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); i++)
    data[i] = (char)(i * 7 + i / 4093);
  const struct
  {
    int host_port;
    const char *inside;
  } cases[] = { { 18080, "8080" }, { 8081, "8081" } };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host_port);
    /* The trailer comes only after the server saw this side end, and the
     * reply's end only after the server closed. */
    std::string got = round_trip(c.host_port, data);
    std::string end = std::string("end ") + c.inside + "\n";
    ASSERT_EQ(got.size(), data.size() + end.size());
    EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
    EXPECT_EQ(got.substr(data.size()), end);
  }
}

TEST_F(Published, ARefusedConnectionInsideClosesTheOneOutside)
{
  KeloFd fd = connect_to(8082);
  ASSERT_TRUE(fd.valid()) << g_strerror(errno);
  ASSERT_TRUE(wait_readable(fd.get()));
  char byte;
  ssize_t n = recv(fd.get(), &byte, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << g_strerror(errno);
  /* The forwarder serves on after it. */
  EXPECT_EQ(round_trip(8081, "x"), "xend 8081\n");
}

TEST_F(Published, TheRunTakesItsPortsAndConnectionsDown)
{
  KeloFd open = connect_to(18080);
  ASSERT_TRUE(open.valid()) << g_strerror(errno);
  ASSERT_EQ(send(open.get(), "x", 1, 0), 1);
  /* The forwarder holds the command's output too: the output ends only
   * when it is gone. */
  ASSERT_TRUE(run.end());
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  for (int port : { 18080, 8081, 8082 }) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(connect_to(port).valid());
    EXPECT_EQ(errno, ECONNREFUSED);
  }
  /* The connection that was open ends too, after its echo or without it. */
  char buf[16];
  ssize_t n;
  do {
    ASSERT_TRUE(wait_readable(open.get())) << "a connection outlived the run";
    n = recv(open.get(), buf, sizeof buf, 0);
  } while (n > 0);
}

TEST(Publish, RefusesAPortTakenOnTheMachineBeforeTheCommandStarts)
{
  KeloFd taken = listen_on(8090);
  ASSERT_TRUE(taken.valid()) << g_strerror(errno);
  const struct
  {
    const char *publish;
    const char *says;
  } cases[] = {
    { "8090", "cannot publish port 8090 of the run at 127.0.0.1:8090: that address is in use" },
    { "8090:8080",
      "cannot publish port 8080 of the run at 127.0.0.1:8090: that address is in use" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.publish);
    const char *exe = g_getenv("KELO_SIM");
    ASSERT_NE(exe, nullptr);
    const char *argv[]
        = { exe, "run", "--publish", "8091", "--publish", c.publish, "--", "echo", "ran", nullptr };
    g_autofree char *out = nullptr, *err = nullptr;
    int wait = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, (char **)argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                             &out, &err, &wait, nullptr));
    EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 1) << wait;
    EXPECT_STREQ(out, "");
    EXPECT_NE(std::string(err).find(c.says), std::string::npos) << err;
    /* The port published before the one refused is not left taken. */
    KeloFd free_again = listen_on(8091);
    EXPECT_TRUE(free_again.valid()) << g_strerror(errno);
  }
}

} // namespace

int
main(int argc, char **argv)
{
  if (argc > 1 && !strcmp(argv[1], "--echo"))
    return echo_server(argc - 2, argv + 2);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
