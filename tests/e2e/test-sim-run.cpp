/* test-sim-run.cpp: "kelo-sim run" as a command: what the command sees, its
 * exit status, runs side by side, the tidy tear-down and refusals. The
 * program under test is named by the environment variable KELO_SIM. */
#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Result
{
  int status = -1;
  std::string out, err;
};

Result
sim(std::vector<std::string> args)
{
  const char *exe = g_getenv("KELO_SIM");
  EXPECT_NE(exe, nullptr);
  std::vector<char *> argv{ (char *)(exe ? exe : "kelo-sim") };
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  Result r;
  g_autofree char *out = nullptr, *err = nullptr;
  int wait = 0;
  GError *e = nullptr;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                    &wait, &e)) {
    ADD_FAILURE() << e->message;
    g_error_free(e);
    return r;
  }
  r.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  r.out = out ? out : "";
  r.err = err ? err : "";
  return r;
}

TEST(SimRun, TheCommandSeesTheBusAndTheTrelSocketAndSetsTheStatus)
{
  Result r = sim({ "run", "--", "sh", "-c",
                   "test -S /run/trel/com.norda.kelo-channel || exit 10;"
                   "echo \"$DBUS_SYSTEM_BUS_ADDRESS\"; exit 7" });
  EXPECT_EQ(r.status, 7) << r.err;
  /* The bus lived in the run's private directory, which is gone. */
  const std::string prefix = "unix:path=";
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  std::string socket = r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
  g_autofree char *dir = g_path_get_dirname(socket.c_str());
  EXPECT_TRUE(g_str_has_prefix(dir, g_get_tmp_dir())) << dir;
  EXPECT_FALSE(g_file_test(dir, G_FILE_TEST_EXISTS)) << dir;
}

TEST(SimRun, RunsSideBySide)
{
  const char *exe = g_getenv("KELO_SIM");
  ASSERT_NE(exe, nullptr);
  /* Both hold the fixed TREL address at the same time. */
  std::string cmd = std::string("'") + exe
                    + "' run -- sh -c 'sleep 0.5; test -S "
                      "/run/trel/com.norda.kelo-channel'";
  std::string both = "(" + cmd + ") & (" + cmd + "); a=$?; wait $!; b=$?; exit $((a + b))";
  Result r = sim({ "run", "--", "sh", "-c", both });
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(SimRun, RefusesWhatItCannotRun)
{
  const struct
  {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
    { { "bogus" }, "unknown command" },
    { { "run" }, "run needs a COMMAND" },
    { { "run", "--config", "/nonexistent.conf", "--", "true" }, "/nonexistent.conf" },
    { { "run", "--", "/nonexistent-command" }, "cannot run /nonexistent-command" },
    { { "run", "--fault=bogus", "--", "true" }, "unknown fault mode 'bogus'" },
    { { "run", "--publish", "http", "--", "true" },
      "--publish 'http': give PORT or HOSTPORT:PORT" },
    { { "run", "--publish=0", "--", "true" }, "--publish '0': give PORT" },
    { { "run", "--publish", "8080:65536", "--", "true" }, "--publish '8080:65536': give PORT" },
    { { "run", "--publish", "8080:", "--", "true" }, "--publish '8080:': give PORT" },
    { { "run", "--publish", "8080", "--publish", "8080:9090", "--", "true" },
      "--publish '8080:9090': host port 8080 is published already" },
    { { "run", "--publish" }, "--publish '': give PORT" },
    { { "serve", "--publish", "8080" }, "--publish is for run" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.says);
    Result r = sim(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

/* Help and version answer on standard output with status 0, before any
 * bus is started, whichever command they follow. */
TEST(SimRun, HelpAndVersionAnswerForEveryCommand)
{
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{ { "--help" },
                                              { "run", "--help" },
                                              { "serve", "-h" },
                                              { "run", "--config", "x", "--help" } }) {
    SCOPED_TRACE(args.back());
    Result r = sim(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
    /* The help points at installed things, not at the sources. */
    EXPECT_EQ(r.out.find(".h)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("/kelo-sim/example.conf"), std::string::npos) << r.out;
  }
  Result v = sim({ "--version" });
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(g_str_has_prefix(v.out.c_str(), "kelo-sim 1.")) << v.out;
}

/* A device description with a fault is reported once, in one line that
 * says where, and nothing is started for it. */
TEST(SimRun, AFaultyDescriptionIsOneLine)
{
  g_autofree char *path = nullptr;
  int fd = g_file_open_tmp("sim-run-XXXXXX.conf", &path, nullptr);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(g_file_set_contents(path, "[device]\nmax-streams=lots\n[input 1]\n", -1, nullptr));
  Result r = sim({ "run", "--config", path, "--", "true" });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("kelo-sim: ") + path
                       + ":2: [device] max-streams: 'lots' is not a whole number up to 1024\n");
  g_unlink(path);
}

} // namespace
