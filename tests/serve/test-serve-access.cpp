/* test-serve-access.cpp: who may watch, as clients on the network see it:
 * kelo-serve with a users file against curl (HTTP Digest), ffmpeg (RTSP
 * Digest) and a plain RTSP connection; a user limited to some channels;
 * the wait after repeated failures; the users read again on SIGHUP; TLS on
 * both ports; the configuration file; the refusal to serve beyond the
 * loopback without users. Runs under "kelo-sim run --config serve.conf";
 * KELO_SERVE, FFMPEG, CURL, OPENSSL and GST_LAUNCH name the programs. */
#include "kelo-ctl-run.h"
#include "serve-client.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace serve_test;

namespace {

// Falls back to "false", a program that just fails, so the callers can go on building their
// command lines without a null pointer while the test is already marked as failed.
const char *
program(const char *variable)
{
  const char *p = std::getenv(variable);
  if (!p)
    ADD_FAILURE() << variable << " must name the program";
  return p ? p : "false";
}

/* Runs @argv to its end, at most 30 s, with @input on its standard input
 * and @env changed as run_program() does. */
Outcome
run(std::vector<std::string> argv, const std::string &input = {},
    const std::vector<std::pair<const char *, const char *>> &env = {})
{
  // timeout sends SIGTERM after 30 s and SIGKILL 5 s later to a program that is still there, so a
  // client that hangs cannot hold up the whole test.
  argv.insert(argv.begin(), { "timeout", "-k", "5", "30" });
  return run_program(argv, input, env);
}

struct Http
{
  int code = 0; /* 0: no HTTP answer */
  std::string body;
};

/* One request with curl; @user "name:password" answers Digest. */
Http
http(const std::string &url, const std::string &user = {}, std::vector<std::string> extra = {})
{
  // The body goes to standard output and the status code to standard error, so neither has to be
  // cut out of the other. -k accepts the self-signed certificate of the TLS test.
  std::vector<std::string> argv
      = { program("CURL"), "-s", "-k", "-m", "10", "-o", "-", "-w", "%{stderr}%{http_code}" };
  if (!user.empty())
    argv.insert(argv.end(), { "--digest", "-u", user });
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  Outcome r = run(argv);
  Http h;
  h.body = r.out;
  // The code is the last thing written, after any message of curl. Without an answer curl writes
  // "000", which atoi() turns into 0.
  if (r.err.size() >= 3)
    h.code = std::atoi(r.err.substr(r.err.size() - 3).c_str());
  return h;
}

/* That a client failed with @status in its messages. */
void
expect_refused(const Outcome &r, const char *status)
{
  // Both are needed: the exit status alone would also accept a client that failed for some other
  // reason, such as a connection that was not made.
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(status), std::string::npos) << r.err;
}

/* ffmpeg decoding ten frames of @url; its exit status and messages. */
Outcome
ffmpeg(const std::string &url)
{
  // -timeout counts in microseconds, so this is 10 s. At the level "error" the refusal of the
  // server still reaches the messages that expect_refused() searches.
  std::vector<std::string> argv
      = { program("FFMPEG"), "-nostdin", "-v", "error", "-timeout", "10000000" };
  // The colon matters: "rtsps:" does not match, so a TLS address goes without the option.
  if (g_str_has_prefix(url.c_str(), "rtsp:"))
    argv.insert(argv.end(), { "-rtsp_transport", "tcp" });
  argv.insert(argv.end(), { "-i", url, "-frames:v", "10", "-f", "null", "-" });
  return run(argv);
}

// A file that cannot be opened gives an empty string, so a search in it finds nothing.
std::string
read_text(const std::string &path)
{
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void
write_text(const std::string &path, const std::string &text)
{
  // g_file_set_contents() writes a temporary file and renames it over @path, so a server that
  // reads the file at that moment gets the old text or the new one, not a part.
  ASSERT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr)) << path;
}

/* The files of one test suite, removed with their folder at its end. */
struct Folder
{
  std::string path;
  Folder()
  {
    g_autofree char *made = g_dir_make_tmp("kelo-serve-access-XXXXXX", nullptr);
    path = made ? made : "";
    EXPECT_FALSE(path.empty()) << "cannot make a temporary folder";
  }
  // Removes plain files and then the folder, which must not hold folders of its own. A test
  // declares its Folder before the Server and the viewers: destructors run in reverse, so the
  // processes that use the files end first.
  ~Folder()
  {
    GDir *d = g_dir_open(path.c_str(), 0, nullptr);
    while (const char *name = d ? g_dir_read_name(d) : nullptr)
      g_unlink((path + "/" + name).c_str());
    if (d)
      g_dir_close(d);
    g_rmdir(path.c_str());
  }
  std::string operator/(const char *name) const { return path + "/" + name; }
};

/* Adds @name with @password to the users file @path with kelo-serve passwd. */
Outcome
passwd(const std::string &path, const std::string &name, const std::string &password)
{
  // The password goes in as a line on standard input and not as an argument; an empty one is a
  // lone newline.
  return run({ program("KELO_SERVE"), "passwd", path, name }, password + "\n");
}

std::string
http_url(const Server &s, const std::string &path, bool tls = false)
{
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.http_port) + path;
}

std::string
rtsp_url(const Server &s, const std::string &user, const std::string &path, bool tls = false)
{
  // @user is "name:password" and stands before the "@"; when it is empty the address carries no
  // login. The host is fixed, so a server bound elsewhere needs its address written out.
  return std::string(tls ? "rtsps" : "rtsp") + "://" + (user.empty() ? "" : user + "@")
         + "127.0.0.1:" + std::to_string(s.rtsp_port) + path;
}

/* alice watches every channel, bob channel 1 alone. */
class Access : public ::testing::Test
{
protected:
  // One server and one folder serve the whole suite, which saves a start for each test. The log
  // therefore grows from test to test, and failed logins of one test are known to the server in
  // the next.
  static Folder *folder;
  static Server *server;

  static void SetUpTestSuite()
  {
    loopback_up();
    folder = new Folder;
    std::string users = *folder / "users";
    ASSERT_EQ(passwd(users, "alice", "secret").status, 0);
    ASSERT_EQ(passwd(users, "bob", "other").status, 0);
    // The server is given the users file alone and finds the limits beside it, under the same name
    // with ".channels" added. alice has no line there and so no limit.
    write_text(users + ".channels", "[channels]\nbob=1\n");
    server = new Server;
    ASSERT_TRUE(server->start(program("KELO_SERVE"), { "--users", users }));
  }
  static void TearDownTestSuite()
  {
    // The server goes first, while its users file still exists.
    delete server;
    server = nullptr;
    delete folder;
    folder = nullptr;
  }
  // A start that failed leaves the port 0; each test then stops here and does not send requests to
  // port 0.
  void SetUp() override { ASSERT_NE(server->http_port, 0u) << "kelo-serve is not running"; }
  std::string log() const { return read_text(server->log_path); }
};

Folder *Access::folder;
Server *Access::server;

// A path that does not exist answers 401 like the others, so nothing can be learned about the
// paths without a login. The second request asks for the headers alone (-I), where the challenge
// and its realm stand.
TEST_F(Access, HttpAsksEveryPathForDigest)
{
  for (const char *path :
       { "/", "/page/page.js", "/api/channels", "/live/0", "/snapshot/0.jpg", "/nowhere" }) {
    SCOPED_TRACE(path);
    EXPECT_EQ(http(http_url(*server, path)).code, 401);
    Outcome head = run({ program("CURL"), "-s", "-m", "10", "-I", http_url(*server, path) });
    EXPECT_NE(head.out.find("WWW-Authenticate: Digest"), std::string::npos) << head.out;
    EXPECT_NE(head.out.find("realm=\"kelo-serve\""), std::string::npos) << head.out;
  }
  EXPECT_EQ(http(http_url(*server, "/"), "alice:secret").code, 200);
  Http channels = http(http_url(*server, "/api/channels"), "alice:secret");
  EXPECT_EQ(channels.code, 200);
  EXPECT_NE(channels.body.find("\"authentication\":\"digest\""), std::string::npos);
  // -I asks for the headers alone: the live view itself would keep sending until curl's time is
  // up.
  EXPECT_EQ(http(http_url(*server, "/live/0"), "alice:secret", { "-I" }).code, 200);
}

// A wrong password and an unknown name must give the same code and the same body, as any
// difference would tell which names exist. The log, which the client does not see, names the user
// in both cases.
TEST_F(Access, ARefusalDoesNotTellWhetherTheUserExists)
{
  Http wrong = http(http_url(*server, "/api/channels"), "alice:wrong");
  Http unknown = http(http_url(*server, "/api/channels"), "mallory:secret");
  EXPECT_EQ(wrong.code, 401);
  EXPECT_EQ(unknown.code, 401);
  EXPECT_EQ(wrong.body, unknown.body);
  // The two failures above do not yet make this address wait.
  EXPECT_EQ(http(http_url(*server, "/api/channels"), "alice:secret").code, 200);

  std::string text = log();
  EXPECT_NE(text.find("HTTP 127.0.0.1 user 'alice': /api/channels refused: wrong user name or "
                      "password"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("HTTP 127.0.0.1 user 'mallory'"), std::string::npos) << text;
  // "secret" was sent as a password for both alice and mallory, so it would show here if the
  // server logged what it was given.
  EXPECT_EQ(text.find("secret"), std::string::npos) << "a password in the log: " << text;
}

TEST_F(Access, RtspAsksForDigest)
{
  RtspConnection plain(server->rtsp_port);
  // OPTIONS is answered without a login; the challenge comes with DESCRIBE, the first request that
  // tells something about a stream.
  EXPECT_EQ(plain.request("OPTIONS", rtsp_url(*server, "", "/channel/0/h264")).status, 200);
  Response r = plain.request("DESCRIBE", rtsp_url(*server, "", "/channel/0/h264"),
                             { "Accept: application/sdp" });
  EXPECT_EQ(r.status, 401);
  EXPECT_TRUE(
      g_str_has_prefix(r.headers["www-authenticate"].c_str(), "Digest realm=\"kelo-serve\""))
      << r.headers["www-authenticate"];
  /* Nothing about the channels before the user is known. */
  EXPECT_EQ(plain.request("DESCRIBE", rtsp_url(*server, "", "/channel/9/h264")).status, 401);

  expect_refused(ffmpeg(rtsp_url(*server, "", "/channel/0/h264")), "401 Unauthorized");
  expect_refused(ffmpeg(rtsp_url(*server, "alice:wrong", "/channel/0/h264")), "401 Unauthorized");
  Outcome right = ffmpeg(rtsp_url(*server, "alice:secret", "/channel/0/h264"));
  EXPECT_EQ(right.status, 0) << right.err;
  EXPECT_NE(log().find("RTSP 127.0.0.1 user 'alice': /channel/0/h264 refused: wrong user name"),
            std::string::npos)
      << log();
}

// Goes through each way to a picture as bob, who has channel 1 alone: 403 means that the login was
// right and the channel is not his, where 401 would mean that the login failed.
TEST_F(Access, AUserWatchesItsChannelsAlone)
{
  EXPECT_EQ(http(http_url(*server, "/live/0"), "bob:other", { "-I" }).code, 403);
  EXPECT_EQ(http(http_url(*server, "/live/1"), "bob:other", { "-I" }).code, 200);
  EXPECT_EQ(http(http_url(*server, "/?channel=0"), "bob:other").code, 403);
  EXPECT_EQ(http(http_url(*server, "/?channel=1"), "bob:other").code, 200);
  /* WebRTC as the live view: another channel is refused before its offer
   * is read; on one's own, the offer is what is judged (this one is no
   * SDP). */
  const std::vector<std::string> offer
      = { "-X", "POST", "-H", "Content-Type: application/sdp", "--data-binary", "x" };
  // The same offer gets three answers, which shows the order of the checks: 401 without a login,
  // 403 for a channel that is not the user's, and 400 once both have passed and the body itself is
  // judged.
  EXPECT_EQ(http(http_url(*server, "/whep/0"), "", offer).code, 401);
  EXPECT_EQ(http(http_url(*server, "/whep/0"), "bob:other", offer).code, 403);
  EXPECT_EQ(http(http_url(*server, "/whep/0"), "alice:secret", offer).code, 400);
  EXPECT_EQ(http(http_url(*server, "/snapshot/0.jpg"), "bob:other").code, 403);
  EXPECT_EQ(http(http_url(*server, "/snapshot/1.jpg"), "bob:other").code, 200);
  Http list = http(http_url(*server, "/api/channels"), "bob:other");
  EXPECT_EQ(list.code, 200);
  // The list leaves out the channels that bob may not watch and does not merely mark them.
  EXPECT_NE(list.body.find("\"name\":\"1\""), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("\"name\":\"0\""), std::string::npos) << list.body;

  expect_refused(ffmpeg(rtsp_url(*server, "bob:other", "/channel/0/h264")), "403 Forbidden");
  Outcome allowed = ffmpeg(rtsp_url(*server, "bob:other", "/channel/1/jpeg"));
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(log().find("user 'bob': /channel/0/h264 refused: not one of the user's channels"),
            std::string::npos)
      << log();
}

TEST_F(Access, AnAddressThatFailsRepeatedlyWaits)
{
  /* Any 127.x address reaches the loopback: this one fails alone. */
  const std::vector<std::string> from = { "--interface", "127.0.0.2" };
  for (unsigned i = 0; i < 5; i++)
    EXPECT_EQ(http(http_url(*server, "/api/channels"), "alice:wrong", from).code, 401);
  // Must follow the fifth failure at once. The right password is refused with the same 401 as a
  // wrong one, so the reason is looked for in the log below.
  EXPECT_EQ(http(http_url(*server, "/api/channels"), "alice:secret", from).code, 401)
      << "the right password, but before the wait is over";
  EXPECT_EQ(http(http_url(*server, "/api/channels"), "alice:secret").code, 200)
      << "another address does not wait";
  EXPECT_NE(log().find("HTTP 127.0.0.2 user 'alice': /api/channels refused: too many failed"),
            std::string::npos)
      << log();
  // The wait after five failures is expected to be over within 2.1 s; then the same address and
  // password are accepted.
  g_usleep(2100 * 1000);
  EXPECT_EQ(http(http_url(*server, "/api/channels"), "alice:secret", from).code, 200);
}

// Compares the whole file, which works because an htdigest line has no random part: the same name,
// realm and password give the same text. bob is added twice and must end up with one line, that of
// the second password.
TEST(Passwd, WritesLinesTheRtspServerReads)
{
  Folder folder;
  std::string users = folder / "users";
  Outcome added = passwd(users, "alice", "secret");
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(passwd(users, "bob", "first").status, 0);
  ASSERT_EQ(passwd(users, "bob", "other").status, 0);
  EXPECT_EQ(read_text(users), "alice:kelo-serve:741062b296561d6ec2781d377f571ad0\n"
                              "bob:kelo-serve:52968130382fe87cf40421db0294b286\n");
  struct stat st;
  ASSERT_EQ(g_stat(users.c_str(), &st), 0);
  // The digests are enough to log in with, so the file must be readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(added.out.find("secret"), std::string::npos);
  EXPECT_EQ(added.err.find("secret"), std::string::npos);

  // GStreamer's own parser reads the file too, so the format is checked by more than the program
  // that wrote it.
  g_autoptr(GstRTSPAuth) auth = gst_rtsp_auth_new();
  g_autoptr(GstRTSPToken) token = gst_rtsp_token_new_empty();
  EXPECT_TRUE(gst_rtsp_auth_parse_htdigest(auth, users.c_str(), token));

  /* A file it cannot read stays as it is. */
  write_text(users, "alice:elsewhere:741062b296561d6ec2781d377f571ad0\n");
  // The foreign realm makes the program stop with status 1 before it writes, and carol must not
  // appear in the file.
  Outcome refused = passwd(users, "carol", "x");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the realm is 'elsewhere'"), std::string::npos) << refused.err;
  EXPECT_EQ(read_text(users), "alice:elsewhere:741062b296561d6ec2781d377f571ad0\n");
  // A colon separates the fields of a line, so a name cannot hold one. Such a name is an error of
  // usage, status 2, unlike the unreadable file above.
  for (const char *bad : { "", "a:b" })
    EXPECT_EQ(passwd(users, bad, "x").status, 2) << "name '" << bad << "'";
  EXPECT_NE(passwd(folder / "other", "dave", "").status, 0) << "an empty password";
}

TEST(Start, RefusesAnotherAddressWithoutUsers)
{
  loopback_up();
  // Run as a plain program and not as a Server, because it is expected to end by itself. The
  // message is checked along with the status, as status 2 also stands for other wrong options.
  Outcome r = run({ program("KELO_SERVE"), "--bind", "192.0.2.1" });
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("refusing to serve 192.0.2.1 without users"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kelo-serve passwd"), std::string::npos) << r.err;
  Outcome both = run({ program("KELO_SERVE"), "--users", "/dev/null", "--no-auth" });
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("exclude each other"), std::string::npos) << both.err;
}

TEST(Start, TheCommandLineWinsOverTheConfigurationFile)
{
  loopback_up();
  Folder folder;
  std::string users = folder / "users";
  ASSERT_EQ(passwd(users, "alice", "secret").status, 0);
  std::string config = folder / "kelo-serve.conf";
  // Each value but the users is one that would fail or be wrong if it were used, so a start that
  // succeeds proves that the command line replaced it.
  write_text(config,
             "[kelo-serve]\nbind=192.0.2.1\nusers=" + users + "\nrtsp-port=1\nmax-streams=0\n");
  /* The file's limits count as the command line's would. */
  Outcome limit = run({ program("KELO_SERVE"), "--config", config, "--bind", "127.0.0.1" });
  // The address is replaced here but max-streams=0 is not, and the complaint names the option as
  // it is written on the command line.
  EXPECT_EQ(limit.status, 2);
  EXPECT_NE(limit.err.find("--max-streams must be"), std::string::npos) << limit.err;
  Server s;
  /* The file's users stand, its address, port and limit give way to the
   * command line's. */
  ASSERT_TRUE(s.start(program("KELO_SERVE"),
                      { "--config", config, "--bind", "127.0.0.1", "--max-streams", "4" }));
  // 401 shows that the users came from the file, since no --users was given. rtsp-port=1 gave way
  // to the "--rtsp-port 0" that Server::start() puts on each command line.
  EXPECT_EQ(http(http_url(s, "/api/channels")).code, 401);
  EXPECT_EQ(http(http_url(s, "/api/channels"), "alice:secret").code, 200);
  EXPECT_EQ(s.stop(), 0);

  // "user" in place of "users": a misspelt key must stop the start, as ignoring it would leave the
  // server without its users.
  write_text(config, "[kelo-serve]\nuser=" + users + "\n");
  Outcome typo = run({ program("KELO_SERVE"), "--config", config });
  EXPECT_EQ(typo.status, 2);
  EXPECT_NE(typo.err.find("unknown key 'user'"), std::string::npos) << typo.err;
}

TEST(Start, NoAuthServesAnotherAddressAndSaysSo)
{
  loopback_up();
  // Needed before the start, because the server can bind only an address that the machine has.
  loopback_add_address("192.0.2.1");
  Server s;
  // start() searches the output for this address in front of the ports; with the default host it
  // would find neither and give up after 30 s.
  s.host = "192.0.2.1";
  ASSERT_TRUE(s.start(program("KELO_SERVE"), { "--bind", "192.0.2.1", "--no-auth" }));
  Http list = http("http://192.0.2.1:" + std::to_string(s.http_port) + "/api/channels");
  EXPECT_EQ(list.code, 200);
  EXPECT_NE(list.body.find("\"authentication\":\"none\""), std::string::npos) << list.body;
  EXPECT_EQ(s.stop(), 0);
}

TEST(Start, OnTheLoopbackNobodyIsAsked)
{
  loopback_up();
  Server s;
  ASSERT_TRUE(s.start(program("KELO_SERVE")));
  Http list = http(http_url(s, "/api/channels"));
  EXPECT_EQ(list.code, 200);
  EXPECT_NE(list.body.find("\"authentication\":\"none\""), std::string::npos) << list.body;
  EXPECT_EQ(s.stop(), 0);
}

/* A live view over HTTP with curl, running until it is stopped. */
struct LiveViewer
{
  GSubprocess *curl = nullptr;
  std::string path;

  LiveViewer(const std::string &url, const std::string &user, std::string output) : path(output)
  {
    const char *argv[] = { program("CURL"), "-s", "-m",         "30",        "--digest", "-u",
                           user.c_str(),    "-o", path.c_str(), url.c_str(), nullptr };
    // Null when curl cannot be started. running() may not be asked then, so the test checks the
    // pointer first.
    curl = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, nullptr);
  }
  ~LiveViewer()
  {
    if (curl) {
      // The wait after the kill makes sure that curl has stopped writing before the Folder, which
      // is destroyed later, removes the file.
      g_subprocess_force_exit(curl);
      g_subprocess_wait(curl, nullptr, nullptr);
      g_object_unref(curl);
    }
  }
  // The size of the output file stands for the data that came; 0 as long as curl has not created
  // it.
  gint64 received() const
  {
    struct stat st;
    return g_stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  }
  // GSubprocess has no identifier any more once its process has ended.
  bool running() const { return g_subprocess_get_identifier(curl) != nullptr; }
};

/* Waits up to @seconds for @done. */
template <typename F>
bool
eventually(F done, int seconds)
{
  // @done is asked at least once and then every 50 ms, so a condition that holds already costs no
  // wait.
  gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline)
      return false;
    g_usleep(50 * 1000);
  }
  return true;
}

/* ffmpeg reading @url over RTSP for up to 30 s, until it is stopped. */
struct RtspViewer
{
  GSubprocess *ffmpeg = nullptr;

  explicit RtspViewer(const std::string &url)
  {
    const char *argv[] = { program("FFMPEG"),
                           "-nostdin",
                           "-v",
                           "quiet",
                           "-rtsp_transport",
                           "tcp",
                           "-i",
                           url.c_str(),
                           "-t",
                           "30",
                           "-f",
                           "null",
                           "-",
                           nullptr };
    ffmpeg = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, nullptr);
  }
  ~RtspViewer()
  {
    if (ffmpeg) {
      g_subprocess_force_exit(ffmpeg);
      g_subprocess_wait(ffmpeg, nullptr, nullptr);
      g_object_unref(ffmpeg);
    }
  }
  bool running() const { return g_subprocess_get_identifier(ffmpeg) != nullptr; }
};

// Starts the views, changes the files and sends SIGHUP, then checks who is still connected, and at
// last that a broken file changes nothing. The views must run before the reload, as it is their
// ending that is tested and not a refused login.
TEST(Reload, KeepsTheViewersStillAllowedAndEndsTheOthers)
{
  loopback_up();
  Folder folder;
  std::string users = folder / "users";
  ASSERT_EQ(passwd(users, "alice", "secret").status, 0);
  ASSERT_EQ(passwd(users, "bob", "other").status, 0);
  ASSERT_EQ(passwd(users, "carol", "third").status, 0);
  Server s;
  ASSERT_TRUE(s.start(program("KELO_SERVE"), { "--users", users }));

  LiveViewer alice(http_url(s, "/live/0"), "alice:secret", folder / "alice.mjpeg");
  LiveViewer carol(http_url(s, "/live/0"), "carol:third", folder / "carol.mjpeg");
  LiveViewer bob(http_url(s, "/live/1"), "bob:other", folder / "bob.mjpeg");
  ASSERT_TRUE(alice.curl && carol.curl && bob.curl);
  RtspViewer alice_rtsp(rtsp_url(s, "alice:secret", "/channel/0/jpeg"));
  RtspViewer carol_rtsp(rtsp_url(s, "carol:third", "/channel/0/jpeg"));
  ASSERT_TRUE(alice_rtsp.ffmpeg && carol_rtsp.ffmpeg);
  ASSERT_TRUE(eventually(
      [&] { return alice.received() > 0 && carol.received() > 0 && bob.received() > 0; }, 15))
      << "no pictures for the live viewers";
  // ffmpeg leaves no file whose size could be looked at, so the RTSP views get 2 s to connect and
  // must still be running.
  g_usleep(2 * G_USEC_PER_SEC);
  ASSERT_TRUE(alice_rtsp.running() && carol_rtsp.running()) << "ffmpeg ended before the reload";

  /* alice leaves the file, carol keeps channel 1 alone, bob stays as he
   * was. */
  write_text(users, "bob:kelo-serve:52968130382fe87cf40421db0294b286\n"
                    "carol:kelo-serve:ad172ec49b3f70c851883e3baa827978\n");
  write_text(users + ".channels", "[channels]\ncarol=1\n");
  // The files are complete before the signal, which makes the server read them again.
  ASSERT_EQ(kill(s.pid, SIGHUP), 0);
  // 10 s is less than the 30 s after which curl and ffmpeg stop by themselves. The wait also
  // ensures that the reload has taken effect before the logins are tried below.
  for (const LiveViewer *v : { &alice, &carol })
    EXPECT_TRUE(eventually([&] { return !v->running(); }, 10))
        << v->path << ": the live view went on after its user lost it";
  for (const RtspViewer *v : { &alice_rtsp, &carol_rtsp })
    EXPECT_TRUE(eventually([&] { return !v->running(); }, 10))
        << "an RTSP view went on after its user lost it";
  // A running curl could also sit on a silent connection, so the file must grow within the second
  // as well.
  gint64 before = bob.received();
  g_usleep(G_USEC_PER_SEC);
  EXPECT_TRUE(bob.running());
  EXPECT_GT(bob.received(), before) << "bob's live view stopped at the reload";
  // alice is no longer known and gets 401; carol is known but has lost channel 0 and gets 403.
  EXPECT_EQ(http(http_url(s, "/api/channels"), "alice:secret").code, 401);
  EXPECT_EQ(http(http_url(s, "/live/0"), "carol:third", { "-I" }).code, 403);
  EXPECT_EQ(http(http_url(s, "/api/channels"), "bob:other").code, 200);
  EXPECT_NE(read_text(s.log_path).find("reload: 2 users"), std::string::npos);

  /* A file that does not read leaves the users as they were. */
  write_text(users, "bob:kelo-serve:nothex\n");
  ASSERT_EQ(kill(s.pid, SIGHUP), 0);
  // The signal is handled some time after kill() returns. Waiting for the line in the log keeps
  // the login below from being tried before the broken file was read.
  EXPECT_TRUE(eventually(
      [&] { return read_text(s.log_path).find("the users stay") != std::string::npos; }, 10));
  EXPECT_EQ(http(http_url(s, "/api/channels"), "bob:other").code, 200);
  EXPECT_TRUE(bob.running());
}

/* The next message on the notification socket @fd; empty after 10 s. */
std::string
notification(int fd)
{
  // The socket is a datagram one, so each recv() gives one whole message and the messages come in
  // the order in which they were sent.
  pollfd p = { fd, POLLIN, 0 };
  if (poll(&p, 1, 10000) != 1)
    return {};
  char buf[1024];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, n) : std::string();
}

TEST(Notify, ReadyOnceBothPortsListenAndAroundAReload)
{
  loopback_up();
  Folder folder;
  std::string users = folder / "users", path = folder / "notify";
  ASSERT_EQ(passwd(users, "alice", "secret").status, 0);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  // Leaves room for the terminating zero that strcpy() writes; a long temporary folder fails here
  // and does not overrun the array.
  ASSERT_LT(path.size(), sizeof a.sun_path);
  std::strcpy(a.sun_path, path.c_str());
  // Bound before the server starts, because a message sent to a path without a socket would be
  // lost. From here on the socket keeps the messages until they are read.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << g_strerror(errno);

  // The child inherits the variable when it is spawned. It is removed again before the result is
  // checked, so that a failed start does not leave it to the servers of later tests.
  g_setenv("NOTIFY_SOCKET", path.c_str(), TRUE);
  Server s;
  bool started = s.start(program("KELO_SERVE"), { "--users", users });
  g_unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(started);
  std::string ready = notification(fd);
  EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
  // The ports in the message must be those that start() read from the standard output.
  EXPECT_NE(ready.find("RTSP port " + std::to_string(s.rtsp_port)), std::string::npos) << ready;
  EXPECT_NE(ready.find("HTTP port " + std::to_string(s.http_port)), std::string::npos) << ready;
  ASSERT_EQ(kill(s.pid, SIGHUP), 0);
  EXPECT_NE(notification(fd).find("RELOADING=1"), std::string::npos);
  EXPECT_NE(notification(fd).find("READY=1"), std::string::npos);
  EXPECT_EQ(s.stop(), 0);
  // The server has ended by now, but its last message is still waiting in the socket.
  EXPECT_NE(notification(fd).find("STOPPING=1"), std::string::npos);
  ::close(fd);
}

TEST(Tls, BothPortsSpeakTlsAlone)
{
  loopback_up();
  Folder folder;
  std::string users = folder / "users", cert = folder / "cert.pem", key = folder / "key.pem";
  ASSERT_EQ(passwd(users, "alice", "secret").status, 0);
  // A self-signed certificate for one day with an unencrypted key (-nodes), so nobody is asked for
  // a passphrase. The clients here are told to accept it or do not check it.
  Outcome made = run({ program("OPENSSL"), "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                       "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1" });
  ASSERT_EQ(made.status, 0) << made.err;
  Server s;
  // start() finds the ports here too, as it also looks for the addresses with "rtsps" and "https".
  ASSERT_TRUE(
      s.start(program("KELO_SERVE"), { "--users", users, "--tls-cert", cert, "--tls-key", key }));

  EXPECT_EQ(http(http_url(s, "/api/channels", true)).code, 401);
  Http list = http(http_url(s, "/api/channels", true), "alice:secret");
  EXPECT_EQ(list.code, 200);
  EXPECT_NE(list.body.find("rtsps://127.0.0.1:"), std::string::npos) << list.body;
  // 0 means that no HTTP answer came at all, neither a redirect nor an error page.
  EXPECT_EQ(http(http_url(s, "/api/channels"), "alice:secret").code, 0)
      << "plain HTTP answered on the HTTPS port";

  Outcome right = ffmpeg(rtsp_url(s, "alice:secret", "/channel/0/h264", true));
  EXPECT_EQ(right.status, 0) << right.err;
  expect_refused(ffmpeg(rtsp_url(s, "alice:wrong", "/channel/0/h264", true)), "401 Unauthorized");
  RtspConnection plain(s.rtsp_port);
  EXPECT_EQ(plain.request("OPTIONS", rtsp_url(s, "", "/channel/0/h264")).status, 0)
      << "plain RTSP answered on the RTSPS port";

  /* rtspsrc plays over the TLS connection, and is refused UDP beside it.
   * It loads the system's plugins alone: the plugin of the build may be
   * built with sanitizers that gst-launch-1.0 is not. What counts is that
   * packets came: its PAUSE after the end of the stream at times meets a
   * connection already closed, with TLS or without. */
  std::string registry = folder / "registry.bin";
  // With -v and silent=false, identity prints a "last-message = chain" line for each packet, which
  // is what the checks below look for, and eos-after=20 ends the pipeline. tls-validation-flags=0
  // accepts the self-signed certificate.
  auto rtspsrc = [&](const char *protocols) {
    return run({ program("GST_LAUNCH"), "-v", "rtspsrc",
                 "location=" + rtsp_url(s, "", "/channel/0/h264", true), "user-id=alice",
                 "user-pw=secret", "tls-validation-flags=0", std::string("protocols=") + protocols,
                 "!", "identity", "silent=false", "eos-after=20", "!", "fakesink" },
               {},
               { { "GST_PLUGIN_PATH_1_0", nullptr }, { "GST_REGISTRY_1_0", registry.c_str() } });
  };
  Outcome tcp = rtspsrc("tcp");
  EXPECT_NE(tcp.out.find("last-message = chain"), std::string::npos) << tcp.out << tcp.err;
  Outcome udp = rtspsrc("udp");
  // Three signs together: the client fails, it names the transport as the cause, and no packet
  // came through before that.
  EXPECT_NE(udp.status, 0);
  EXPECT_NE(udp.err.find("No supported stream"), std::string::npos) << udp.err;
  EXPECT_EQ(udp.out.find("last-message = chain"), std::string::npos);
  EXPECT_EQ(s.stop(), 0);
}

} // namespace
