/* test-e2e-faults.cpp: the library when kelo-sim stops answering or dies,
 * under load, and what it hands to the application and to children.
 * Descriptors, mappings and resident memory are counted from /proc/self;
 * the baseline is taken after a first stream, so that the bus connection
 * the thread keeps is part of it. The service is killed in the last case
 * only: it does not come back for the rest of the run. */
#include "e2e.h"

#include <errno.h>
#include <string.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <glib.h>

using namespace e2e;

namespace {

constexpr std::uint32_t W = 64, H = 32;

/* The process's open descriptors, without the one the listing itself has
 * open (it takes the lowest free number, which a descriptor closed before
 * the listing may have freed). */
std::set<int>
open_fds()
{
  std::set<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  EXPECT_NE(dir, nullptr);
  if (!dir)
    return fds;
  const int own = dirfd(dir);
  while (const struct dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    if (int fd = std::atoi(entry->d_name); fd != own)
      fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

std::vector<std::string>
maps()
{
  std::ifstream in("/proc/self/maps");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::size_t
map_lines()
{
  return maps().size();
}

/* The mappings of @now that @then did not have, for a failure message. */
std::string
new_maps(const std::vector<std::string> &then, const std::vector<std::string> &now)
{
  std::set<std::string> old(then.begin(), then.end());
  std::string out;
  for (const auto &l : now)
    if (!old.count(l))
      out += l + "\n";
  return out;
}

long
rss_kib()
{
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  ADD_FAILURE() << "no VmRSS";
  return 0;
}

pid_t
service_pid()
{
  const char *p = g_getenv("KELO_SIM_PID");
  EXPECT_NE(p, nullptr) << "not run under kelo-sim run";
  return p ? (pid_t)std::atoi(p) : 0;
}

/* Waits until @pid is in @state ('T' stopped, 'Z' dead) as /proc shows it;
 * a signal is sent before it takes effect. */
void
await_state(pid_t pid, char state)
{
  g_autofree char *path = g_strdup_printf("/proc/%d/stat", (int)pid);
  const std::string mark = std::string(") ") + state;
  for (int i = 0; i < 500; i++) {
    g_autofree char *stat = nullptr;
    if (!g_file_get_contents(path, &stat, nullptr, nullptr) || strstr(stat, mark.c_str()))
      return;
    g_usleep(2000);
  }
  ADD_FAILURE() << "process " << pid << " never reached state " << state;
}

/* Lets a stopped service go on however the test ends. */
struct Resume
{
  pid_t pid;
  ~Resume() { kill(pid, SIGCONT); }
};

/* Under valgrind or a sanitizer the mappings and resident memory are
 * the tool's (freed blocks wait in its quarantine); descriptors still
 * count. */
bool
memory_is_the_tools()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  const char *preload = g_getenv("LD_PRELOAD");
  return preload && strstr(preload, "vgpreload");
#endif
}

double
ms_since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

KeloStream *
open_stream(double fps, std::uint32_t buffers, gint32 timeout_ms = 0, guint32 intent = 0)
{
  Ref<KeloMap> s(raw_settings(raw_formats[0], W, H, fps, KELO_BUFFER_STRATEGY_INFINITE, buffers));
  if (intent)
    kelo_map_set_uint32(s.get(), "intent", intent);
  if (timeout_ms)
    kelo_map_set_int32(s.get(), "socket.timeout_ms", timeout_ms);
  Error err;
  KeloStream *st = kelo_stream_new(s.get(), nullptr, err.out());
  EXPECT_NE(st, nullptr) << err.text();
  return st;
}

/* Creates, starts, reads a frame from, stops and drops one stream. */
void
cycle(int frames = 1)
{
  Ref<KeloStream> st(open_stream(0, 2));
  ASSERT_TRUE(st);
  Error err;
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  for (int i = 0; i < frames; i++) {
    KeloBuffer *b = kelo_stream_get_buffer(st.get(), err.out());
    ASSERT_NE(b, nullptr) << err.text();
    ASSERT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
  }
  kelo_stream_stop(st.get());
}

/* What stays for the life of the process once used: the bus connection
 * of this thread, and the conversion cache that the first conversion from
 * the locale's character set maps, which is not the library's to give back. */
void
warm_up()
{
  cycle();
  g_free(g_locale_to_utf8("x", -1, nullptr, nullptr, nullptr));
  (void)g_strerror(EPIPE);
}

class Faults : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { warm_up(); }
};

/* The service stopped: a request waits "socket.timeout_ms", fails with the
 * time-out of the socket read (or KELO_ERROR_NO_DATA when the read ends
 * with nothing) and shuts the control socket down, so the next one fails at
 * once. */
TEST_F(Faults, StoppedServiceTimesOutAndShutsTheControlSocket)
{
  const std::set<int> before = open_fds();
  {
    Ref<KeloStream> st(open_stream(0, 2, 300));
    ASSERT_TRUE(st);
    Error err;
    ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
    pid_t pid = service_pid();
    ASSERT_GT(pid, 0);
    Resume resume{ pid };
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    await_state(pid, 'T');
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(kelo_stream_force_key_frame(st.get(), err.out()));
    double waited = ms_since(t0);
    ASSERT_NE(err.e, nullptr);
    EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_NO_DATA))
        << g_quark_to_string(err.e->domain) << " " << err.e->code << ": " << err.text();
    EXPECT_EQ(err.text(), "Failed to force keyframe: No Message");
    EXPECT_GE(waited, 250) << err.text();
    EXPECT_LT(waited, 2000) << err.text();

    t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(kelo_stream_set_framerate(st.get(), 10, err.out()));
    EXPECT_NE(err.e, nullptr);
    /* The shut socket fails without waiting for the time-out again. */
    EXPECT_LT(ms_since(t0), 300) << err.text();
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    /* Still shut: the service answering again does not bring it back. */
    EXPECT_FALSE(kelo_stream_force_key_frame(st.get(), err.out()));
    EXPECT_NE(err.e, nullptr);
  }
  /* The service serves new streams as before. */
  cycle(3);
  EXPECT_EQ(open_fds(), before);
}

/* Many streams at once, then many short lives: descriptors and mappings
 * come back to where they were and memory does not creep. */
TEST_F(Faults, SixtyFourStreamsAndAThousandCyclesLeakNothing)
{
  const std::set<int> fds0 = open_fds();
  const std::size_t maps0 = map_lines();
  {
    std::vector<KeloStream *> many;
    for (int i = 0; i < 64; i++) {
      KeloStream *st = open_stream(0, 2);
      ASSERT_NE(st, nullptr) << "stream " << i;
      many.push_back(st);
    }
    Error err;
    for (KeloStream *st : many) {
      ASSERT_TRUE(kelo_stream_start(st, err.out())) << err.text();
      KeloBuffer *b = kelo_stream_get_buffer(st, err.out());
      ASSERT_NE(b, nullptr) << err.text();
      EXPECT_TRUE(kelo_stream_buffer_unref(st, &b, err.out())) << err.text();
    }
    for (KeloStream *st : many) {
      kelo_stream_stop(st);
      g_object_unref(st);
    }
  }
  EXPECT_EQ(open_fds(), fds0);
  if (!memory_is_the_tools()) {
    EXPECT_EQ(map_lines(), maps0);
  }

  for (int i = 0; i < 50; i++)
    ASSERT_NO_FATAL_FAILURE(cycle());
  const long rss0 = rss_kib();
  const std::size_t maps1 = map_lines();
  for (int i = 0; i < 1000; i++)
    ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;
  const long rss1 = rss_kib();
  RecordProperty("rss_growth_kib", std::to_string(rss1 - rss0));
  printf("RSS %ld KiB -> %ld KiB after 1000 cycles; maps %zu -> %zu; fds %zu -> %zu\n", rss0, rss1,
         maps1, map_lines(), fds0.size(), open_fds().size());
  EXPECT_EQ(open_fds(), fds0);
  if (!memory_is_the_tools()) {
    EXPECT_LT(rss1 - rss0, 1024);
    EXPECT_EQ(map_lines(), maps1);
  }
}

/* A client that holds every buffer only starves its own stream. */
TEST_F(Faults, AHoardingClientDoesNotStallAnother)
{
  Ref<KeloStream> hoarder(open_stream(30, 2)), reader(open_stream(30, 2));
  ASSERT_TRUE(hoarder && reader);
  Error err;
  ASSERT_TRUE(kelo_stream_start(hoarder.get(), err.out())) << err.text();
  ASSERT_TRUE(kelo_stream_start(reader.get(), err.out())) << err.text();
  KeloBuffer *held[2];
  for (auto &b : held)
    ASSERT_NE(b = kelo_stream_get_buffer(hoarder.get(), err.out()), nullptr) << err.text();

  auto t0 = std::chrono::steady_clock::now();
  int frames = 0;
  while (ms_since(t0) < 1000) {
    KeloBuffer *b = kelo_stream_get_buffer(reader.get(), err.out());
    ASSERT_NE(b, nullptr) << err.text();
    frames++;
    ASSERT_TRUE(kelo_stream_buffer_unref(reader.get(), &b, err.out())) << err.text();
  }
  /* 30 frames per second; allow a loaded machine its slack. */
  printf("%d frames in 1 s while the other stream held every buffer\n", frames);
  EXPECT_GE(frames, 20);
  for (auto *b : held)
    EXPECT_TRUE(kelo_stream_buffer_unref(hoarder.get(), &b, err.out())) << err.text();
  kelo_stream_stop(hoarder.get());
  kelo_stream_stop(reader.get());
}

/* Service texts with format directives arrive as they were sent. */
TEST_F(Faults, ServiceTextsAreNeverFormatted)
{
  Error err;
  Ref<KeloChannel> ch(kelo_channel_get(0, err.out()));
  ASSERT_TRUE(ch) << err.text();
  const char *name = "p%s%n%x%%";
  Ref<KeloMap> p(kelo_channel_get_stream_profile(ch.get(), name, (KeloFormat)3, err.out()));
  EXPECT_FALSE(p);
  ASSERT_NE(err.e, nullptr);
  EXPECT_NE(err.text().find("'p%s%n%x%%'"), std::string::npos) << err.text();

  Ref<KeloMap> filter(kelo_map_new());
  kelo_map_set_string(filter.get(), "aspect.ratio", "%s%n");
  KeloResolutionSet *set = kelo_channel_get_resolutions(ch.get(), filter.get(), err.out());
  EXPECT_EQ(set, nullptr);
  g_free(set);
  ASSERT_NE(err.e, nullptr);
  EXPECT_NE(err.text().find("'%s%n'"), std::string::npos) << err.text();
}

/* Every descriptor a stream adds is above 2 and close-on-exec; an exec'd
 * child sees none of them. */
TEST_F(Faults, StreamDescriptorsStayOutOfChildren)
{
  const std::set<int> before = open_fds();
  Ref<KeloStream> st(
      open_stream(0, 2, 0, KELO_INTENT_CONTROL | KELO_INTENT_CONSUME | KELO_INTENT_MONITOR));
  ASSERT_TRUE(st);
  Error err;
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  ASSERT_GE(kelo_stream_get_fd(st.get(), err.out()), 0) << err.text();
  KeloBuffer *b = kelo_stream_get_buffer(st.get(), err.out());
  ASSERT_NE(b, nullptr) << err.text();

  std::set<int> gained;
  for (int fd : open_fds())
    if (!before.count(fd))
      gained.insert(fd);
  EXPECT_GE(gained.size(), 4u); /* control, two data sockets, events */
  for (int fd : gained) {
    EXPECT_GT(fd, 2);
    int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "fd " << fd;
  }

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    execl("/bin/ls", "ls", "/proc/self/fd", (char *)nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string listing;
  char chunk[256];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
    listing.append(chunk, n);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
  std::set<int> inherited;
  g_auto(GStrv) lines = g_strsplit(listing.c_str(), "\n", -1);
  for (char **i = lines; *i; i++)
    if (**i)
      inherited.insert(std::atoi(*i));
  for (int fd : gained)
    EXPECT_EQ(inherited.count(fd), 0u) << "child inherited fd " << fd << ": " << listing;

  EXPECT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
  kelo_stream_stop(st.get());
}

/* Garbage from the service: these run under "kelo-sim run --fault=MODE"
 * (see sim-fault.h), one program run per mode, and skip otherwise. */
class Garbage : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { warm_up(); }
  static bool under(const char *mode)
  {
    const char *f = g_getenv("KELO_SIM_FAULT");
    return f && !std::strcmp(f, mode);
  }
};

/* Every odd frame comes after a message to refuse: get_buffer fails on
 * that one, closes what came with it and hands out the frame after it. */
TEST_F(Garbage, BadFrameMessagesAreRefusedAndTheStreamGoesOn)
{
  if (!under("malformed-frames") && !under("wrong-fds"))
    GTEST_SKIP() << "runs under --fault=malformed-frames or --fault=wrong-fds";
  const SimLayout l = layout_of(raw_formats[0], W, H);
  const std::set<int> fds0 = open_fds();
  {
    Ref<KeloStream> st(open_stream(0, 2));
    ASSERT_TRUE(st);
    Error err;
    ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
    int good = 0, bad = 0;
    std::set<std::string> errors;
    for (int i = 0; i < 60 && good < 12; i++) {
      KeloBuffer *b = kelo_stream_get_buffer(st.get(), err.out());
      if (!b) {
        ASSERT_NE(err.e, nullptr);
        errors.insert(std::string(g_quark_to_string(err.e->domain)) + " "
                      + std::to_string(err.e->code) + " \"" + err.text() + "\"");
        bad++;
        continue;
      }
      EXPECT_TRUE(frame_matches(b, l));
      good++;
      ASSERT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
    }
    EXPECT_EQ(good, 12);
    EXPECT_GE(bad, 5);
    for (const auto &e : errors)
      printf("refused: %s\n", e.c_str());
    kelo_stream_stop(st.get());
  }
  EXPECT_EQ(open_fds(), fds0);
}

/* A map reply that does not decode fails that request; the stream's other
 * requests and its frames go on. */
TEST_F(Garbage, MapsThatDoNotDecodeFailOnlyTheirRequest)
{
  if (!under("bad-maps"))
    GTEST_SKIP() << "runs under --fault=bad-maps";
  const SimLayout l = layout_of(raw_formats[0], W, H);
  const std::set<int> fds0 = open_fds();
  {
    Ref<KeloStream> st(open_stream(0, 2));
    ASSERT_TRUE(st);
    Error err;
    ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
    int good = 0, bad = 0;
    for (int round = 0; round < 4; round++) {
      /* One of each two map replies is garbage. */
      Error info_err, settings_err;
      Ref<KeloMap> info(kelo_stream_get_info(st.get(), info_err.out()));
      Ref<KeloMap> settings(kelo_stream_get_settings(st.get(), settings_err.out()));
      EXPECT_NE(!info, !settings) << "one of the two replies is garbage";
      for (auto *r : { &info_err, &settings_err }) {
        if (!r->e) {
          good++;
          continue;
        }
        bad++;
        printf("map request: %s %d \"%s\"\n", g_quark_to_string(r->e->domain), r->e->code,
               r->text().c_str());
      }
      if (info) {
        EXPECT_TRUE(kelo_map_get_boolean(info.get(), "running", FALSE));
      }
      EXPECT_TRUE(kelo_stream_force_key_frame(st.get(), err.out())) << err.text();
      KeloBuffer *b = kelo_stream_get_buffer(st.get(), err.out());
      ASSERT_NE(b, nullptr) << err.text();
      EXPECT_TRUE(frame_matches(b, l));
      ASSERT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
    }
    EXPECT_EQ(good, 4);
    EXPECT_EQ(bad, 4);
    kelo_stream_stop(st.get());
  }
  EXPECT_EQ(open_fds(), fds0);
}

/* An error of a domain the library does not know reaches the application
 * with its text unformatted; the stream goes on. */
TEST_F(Garbage, ForeignErrorsArriveVerbatim)
{
  if (!under("foreign-errors"))
    GTEST_SKIP() << "runs under --fault=foreign-errors";
  const SimLayout l = layout_of(raw_formats[0], W, H);
  Ref<KeloStream> st(open_stream(0, 2));
  ASSERT_TRUE(st);
  Error err;
  ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
  for (int round = 0; round < 3; round++) {
    EXPECT_FALSE(kelo_stream_force_key_frame(st.get(), err.out()));
    ASSERT_NE(err.e, nullptr);
    EXPECT_NE(err.text().find("Foreign failure %s%n%x"), std::string::npos) << err.text();
    printf("force_key_frame: %s %d \"%s\"\n", g_quark_to_string(err.e->domain), err.e->code,
           err.text().c_str());
    Ref<KeloMap> info(kelo_stream_get_info(st.get(), err.out()));
    EXPECT_TRUE(info) << err.text();
    KeloBuffer *b = kelo_stream_get_buffer(st.get(), err.out());
    ASSERT_NE(b, nullptr) << err.text();
    EXPECT_TRUE(frame_matches(b, l));
    ASSERT_TRUE(kelo_stream_buffer_unref(st.get(), &b, err.out())) << err.text();
  }
  kelo_stream_stop(st.get());
}

/* Slow, and run alone: a stopped service leaves a D-Bus request waiting
 * out the library's 30-second limit, which fails it with KELO_ERROR_DBUS and
 * the bus's own time-out text; the service answers again once it goes on. */
class SlowFaults : public Faults
{
};

TEST_F(SlowFaults, StoppedServiceDbusRequestsTimeOut)
{
  const std::set<int> before = open_fds();
  pid_t pid = service_pid();
  ASSERT_GT(pid, 0);
  {
    Resume resume{ pid };
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    await_state(pid, 'T');
    Ref<KeloMap> s(raw_settings(raw_formats[0], W, H, 0, KELO_BUFFER_STRATEGY_INFINITE, 2));
    Error err;
    auto t0 = std::chrono::steady_clock::now();
    Ref<KeloStream> st(kelo_stream_new(s.get(), nullptr, err.out()));
    double waited = ms_since(t0);
    EXPECT_FALSE(st);
    ASSERT_NE(err.e, nullptr);
    EXPECT_TRUE(g_error_matches(err.e, KELO_ERROR, KELO_ERROR_DBUS))
        << g_quark_to_string(err.e->domain) << " " << err.e->code << ": " << err.text();
    EXPECT_GE(waited, 29000) << err.text();
    EXPECT_LT(waited, 45000) << err.text();
    printf("kelo_stream_new against a stopped service: \"%s\" after %.0f ms\n", err.text().c_str(),
           waited);
  }
  cycle(3);
  EXPECT_EQ(open_fds(), before);
}

/* Runs last, in a suite of its own: the service does not come back. Every
 * call fails with an error within "socket.timeout_ms" and keeps failing;
 * the stream and a buffer held across the death go without leaving
 * anything open. */
class ServiceKilled : public Faults
{
};

/* Collects what is logged at warning level or above. */
void
collect_loud(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer loud)
{
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    *static_cast<std::string *>(loud) += std::string(domain ? domain : "") + ": " + message + "\n";
}

TEST_F(ServiceKilled, CallsFailCleanlyAndNothingLeaks)
{
  const std::set<int> fds0 = open_fds();
  const std::vector<std::string> maps0 = maps();
  std::string loud;
  GLogFunc old_handler = g_log_set_default_handler(collect_loud, &loud);
  {
    /* Monitored, so that its signal source sees the service go. */
    Ref<KeloStream> st(
        open_stream(0, 2, 500, KELO_INTENT_CONTROL | KELO_INTENT_CONSUME | KELO_INTENT_MONITOR));
    ASSERT_TRUE(st);
    Error err;
    ASSERT_TRUE(kelo_stream_start(st.get(), err.out())) << err.text();
    KeloBuffer *held = kelo_stream_get_buffer(st.get(), err.out());
    ASSERT_NE(held, nullptr) << err.text();

    pid_t pid = service_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    /* Its sockets close as it dies; the run reaps it only at the end. */
    await_state(pid, 'Z');
    /* The signal source ends with one warning that says why, and is not
     * dispatched again. */
    for (auto t0 = std::chrono::steady_clock::now(); ms_since(t0) < 200;)
      if (!g_main_context_iteration(nullptr, FALSE))
        g_usleep(5000);
    const std::string expected = ": kelo_stream_prio_dispatch: Stream["
                                 + std::to_string(kelo_stream_get_id(st.get()))
                                 + "]: The peer closed the connection\n";
    EXPECT_EQ(loud, expected);

    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      /* Frames the service sent before it died may still be queued. */
      KeloBuffer *b = nullptr;
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < 8 && (b = kelo_stream_get_buffer(st.get(), err.out())); i++) {
        Error gone;
        kelo_stream_buffer_unref(st.get(), &b, gone.out());
        EXPECT_EQ(b, nullptr);
      }
      EXPECT_EQ(b, nullptr);
      EXPECT_TRUE(err.e && *err.e->message) << err.text();
      EXPECT_LT(ms_since(t0), 1000) << err.text();
      printf("get_buffer after the kill: %s %d \"%s\"\n",
             err.e ? g_quark_to_string(err.e->domain) : "-", err.e ? err.e->code : -1,
             err.text().c_str());

      t0 = std::chrono::steady_clock::now();
      EXPECT_FALSE(kelo_stream_force_key_frame(st.get(), err.out()));
      EXPECT_TRUE(err.e && *err.e->message) << err.text();
      EXPECT_LT(ms_since(t0), 1000) << err.text();
      printf("force_key_frame after the kill: %s %d \"%s\"\n",
             err.e ? g_quark_to_string(err.e->domain) : "-", err.e ? err.e->code : -1,
             err.text().c_str());
      Ref<KeloMap> info(kelo_stream_get_info(st.get(), err.out()));
      EXPECT_FALSE(info);
      EXPECT_NE(err.e, nullptr);
    }
    /* Giving back a buffer to a dead service may fail, but only as an error. */
    Error give_back;
    kelo_stream_buffer_unref(st.get(), &held, give_back.out());
    if (held)
      g_object_unref(held);
    kelo_stream_stop(st.get());

    /* A new stream needs the service: a D-Bus error, not a hang. */
    Ref<KeloMap> s(raw_settings(raw_formats[0], W, H, 0, KELO_BUFFER_STRATEGY_INFINITE, 2));
    Ref<KeloStream> none(kelo_stream_new(s.get(), nullptr, err.out()));
    EXPECT_FALSE(none);
    EXPECT_TRUE(err.e && err.e->domain == KELO_ERROR) << err.text();
  }
  g_log_set_default_handler(old_handler, nullptr);
  EXPECT_EQ(std::count(loud.begin(), loud.end(), '\n'), 1) << loud;
  EXPECT_EQ(open_fds(), fds0);
  const std::vector<std::string> maps1 = maps();
  if (!memory_is_the_tools()) {
    EXPECT_EQ(maps1.size(), maps0.size()) << new_maps(maps0, maps1);
  }
}

} // namespace
