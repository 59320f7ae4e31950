/* bench-sim.cpp: free-running delivery of small raw frames from kelo-sim
 * through the library, eight buffers in flight, beside the bare floor: the
 * same 160-byte exchange over a sequenced-packet socket pair with another
 * process echoing, pipelined eight deep.
 *
 * The encoded formats at 1280x720 come from the same service, two buffers
 * in flight as a recorder would hold them.
 *
 * The benchmark starts its own private dbus-daemon and "kelo-sim serve
 * --private" (found beside this program in the build tree, or named by
 * KELO_SIM), which serves from namespaces of its own and so leaves no TREL
 * directory or socket on the machine. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>

#include "kelostream.h"

namespace {

constexpr int IN_FLIGHT = 8;
constexpr std::size_t FRAME_MESSAGE = 160;

std::string
sim_path()
{
  if (const char *p = g_getenv("KELO_SIM"))
    return p;
  g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree char *dir = g_path_get_dirname(self ? self : ".");
  return std::string(dir) + "/../service/kelo-sim";
}

/* Reads until @fd has something or @ms pass; the text read goes to @out. */
bool
read_some(int fd, int ms, std::string *out)
{
  pollfd p{ fd, POLLIN, 0 };
  if (poll(&p, 1, ms) != 1)
    return false;
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0)
    return false;
  out->append(buf, std::size_t(n));
  return true;
}

/* A private bus and kelo-sim on it, for the whole benchmark run. */
class Sim
{
public:
  Sim()
  {
    dir_ = g_dir_make_tmp("kelo-bench-sim-XXXXXX", nullptr);
    if (!dir_)
      return;
    std::string conf = std::string(dir_) + "/bus.conf";
    std::string text = "<busconfig><type>system</type><listen>unix:path=" + std::string(dir_)
                       + "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"*\"/>"
                         "<allow receive_type=\"*\"/></policy></busconfig>";
    if (!g_file_set_contents(conf.c_str(), text.c_str(), -1, nullptr))
      return;
    int p[2];
    if (pipe(p) < 0)
      return;
    bus_ = fork();
    if (bus_ == 0) {
      close(p[0]);
      std::string print = "--print-address=" + std::to_string(p[1]);
      std::string cfg = "--config-file=" + conf;
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      execlp("dbus-daemon", "dbus-daemon", cfg.c_str(), "--nofork", "--nopidfile", print.c_str(),
             (char *)nullptr);
      _exit(127);
    }
    close(p[1]);
    std::string address;
    while (address.find('\n') == std::string::npos && read_some(p[0], 10000, &address))
      ;
    close(p[0]);
    if (address.find('\n') == std::string::npos)
      return;
    address.resize(address.find('\n'));

    if (pipe(p) < 0)
      return;
    std::string sim = sim_path();
    sim_ = fork();
    if (sim_ == 0) {
      close(p[0]);
      setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
      setenv("KELO_SIM_READY_FD", std::to_string(p[1]).c_str(), 1);
      execl(sim.c_str(), "kelo-sim", "serve", "--private", (char *)nullptr);
      _exit(127);
    }
    close(p[1]);
    std::string ready;
    ready_ = read_some(p[0], 20000, &ready);
    close(p[0]);
    if (ready_)
      g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
  }
  ~Sim()
  {
    for (pid_t pid : { sim_, bus_ })
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
      }
    if (dir_) {
      g_unlink((std::string(dir_) + "/bus.conf").c_str());
      g_unlink((std::string(dir_) + "/bus").c_str());
      g_rmdir(dir_);
      g_free(dir_);
    }
  }
  bool ready() const { return ready_; }

  static Sim &shared()
  {
    static Sim sim;
    return sim;
  }

private:
  char *dir_ = nullptr;
  pid_t bus_ = -1;
  pid_t sim_ = -1;
  bool ready_ = false;
};

/* A stream of @settings (taken), started; NULL with the benchmark skipped
 * when it cannot be. */
KeloStream *
started_stream(benchmark::State &state, KeloMap *settings)
{
  GError *error = nullptr;
  KeloStream *stream = kelo_stream_new(settings, nullptr, &error);
  g_object_unref(settings);
  if (!stream || !kelo_stream_start(stream, &error)) {
    state.SkipWithError(error ? error->message : "no stream");
    g_clear_error(&error);
    if (stream)
      g_object_unref(stream);
    return nullptr;
  }
  return stream;
}

/* Frames of 64x32 Y800 as fast as the client gives buffers back. */
void
BM_SimFreeRunningFrames(benchmark::State &state)
{
  if (!Sim::shared().ready()) {
    state.SkipWithError("kelo-sim did not start");
    return;
  }
  KeloMap *s = kelo_map_new();
  kelo_map_set_uint32(s, "format", KELO_FORMAT_YUV);
  kelo_map_set_string(s, "subformat", "Y800");
  kelo_map_set_pair32u(s, "resolution", KeloPair32u{ { 64, 32 } });
  kelo_map_set_double(s, "framerate", 0);
  kelo_map_set_uint32(s, "buffer.count", IN_FLIGHT);
  KeloStream *stream = started_stream(state, s);
  if (!stream)
    return;
  GError *error = nullptr;
  for (auto _ : state) {
    KeloBuffer *b = kelo_stream_get_buffer(stream, &error);
    if (!b) {
      state.SkipWithError(error->message);
      break;
    }
    benchmark::DoNotOptimize(kelo_buffer_get_data(b));
    kelo_stream_buffer_unref(stream, &b, nullptr);
  }
  g_clear_error(&error);
  state.SetItemsProcessed(state.iterations());
  kelo_stream_stop(stream);
  g_object_unref(stream);
}
BENCHMARK(BM_SimFreeRunningFrames)->UseRealTime();

/* Encoded frames of 1280x720 as fast as the encoder makes them: with two
 * buffers the service codes one frame while the client reads the other, so
 * the figure is the encoder's own rate through the whole path. */
void
BM_SimEncodedFrames(benchmark::State &state)
{
  if (!Sim::shared().ready()) {
    state.SkipWithError("kelo-sim did not start");
    return;
  }
  KeloMap *s = kelo_map_new();
  kelo_map_set_uint32(s, "format", (guint32)state.range(0));
  kelo_map_set_pair32u(s, "resolution", KeloPair32u{ { 1280, 720 } });
  kelo_map_set_double(s, "framerate", 0);
  kelo_map_set_uint32(s, "buffer.count", 2);
  KeloStream *stream = started_stream(state, s);
  if (!stream)
    return;
  GError *error = nullptr;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    KeloBuffer *b = kelo_stream_get_buffer(stream, &error);
    if (!b) {
      state.SkipWithError(error->message);
      break;
    }
    bytes += kelo_frame_get_size(kelo_buffer_get_frame(b));
    benchmark::DoNotOptimize(kelo_buffer_get_data(b));
    kelo_stream_buffer_unref(stream, &b, nullptr);
  }
  g_clear_error(&error);
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_frame"]
      = state.iterations() ? (double)bytes / (double)state.iterations() : 0;
  kelo_stream_stop(stream);
  g_object_unref(stream);
}
BENCHMARK(BM_SimEncodedFrames)
    ->ArgName("format")
    ->Arg(KELO_FORMAT_H264)
    ->Arg(KELO_FORMAT_H265)
    ->Arg(KELO_FORMAT_JPEG)
    ->Arg(KELO_FORMAT_AV1)
    ->Arg(KELO_FORMAT_AVIF)
    ->UseRealTime();

/* The floor: another process answers every 160-byte message with one of
 * its own, eight in flight, as a service hands out a frame for every
 * buffer that comes back. */
void
BM_SimSocketFloor(benchmark::State &state)
{
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
    state.SkipWithError("socketpair");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    char msg[FRAME_MESSAGE] = {};
    for (int i = 0; i < IN_FLIGHT; i++)
      if (send(sv[1], msg, sizeof msg, MSG_NOSIGNAL) != (ssize_t)sizeof msg)
        _exit(1);
    while (recv(sv[1], msg, sizeof msg, 0) == (ssize_t)sizeof msg)
      if (send(sv[1], msg, sizeof msg, MSG_NOSIGNAL) != (ssize_t)sizeof msg)
        break;
    _exit(0);
  }
  close(sv[1]);
  char msg[FRAME_MESSAGE];
  for (auto _ : state) {
    if (recv(sv[0], msg, sizeof msg, 0) != (ssize_t)sizeof msg
        || send(sv[0], msg, sizeof msg, MSG_NOSIGNAL) != (ssize_t)sizeof msg) {
      state.SkipWithError("the echoing process went away");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  close(sv[0]);
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_SimSocketFloor)->UseRealTime();

} // namespace
