/* bench-gst.cpp: small raw frames through GStreamer, free-running.
 *
 *   BM_GstKelosrcFreeRunningFrames  kelosrc ! fakesink: the 64x32 Y800 frames
 *                                   of BM_SimFreeRunningFrames, eight buffers
 *                                   in flight, from kelo-sim
 *   BM_GstShmFreeRunningFrames      the peer baseline: the same frames made
 *                                   by another process and passed through
 *                                   shmsink ! shmsrc, whose shared area
 *                                   holds eight of them
 *
 * Compare the first with BM_SimFreeRunningFrames (the library alone) and
 * with the second, from the same run.
 *
 * Both pipelines run in gst-launch-1.0, since this program holds a copy of
 * the library of its own that the plugin's shared one cannot sit beside
 * (both would register the same GObject types); an iteration is one run of
 * FRAMES frames, timed as gst-launch-1.0 reports its time in PLAYING. The
 * kelosrc case asks the channel for its sizes, and the default device offers
 * none as small as 64x32: it has a kelo-sim of its own whose input does
 * ("kelo-sim serve --private --config", found beside this program in the
 * build tree or named by KELO_SIM) on a private dbus-daemon. The plugin
 * comes from the build tree, with a registry of its own. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include "bench-repeat.h"

namespace {

constexpr int IN_FLIGHT = 8;
constexpr int FRAMES = 50000;
constexpr int WIDTH = 64, HEIGHT = 32;

std::string
beside_me(const char *relative)
{
  g_autofree char *self = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree char *dir = g_path_get_dirname(self ? self : ".");
  return std::string(dir) + "/" + relative;
}

/* A private bus and a kelo-sim on it whose channel 0 offers 64x32. */
class Service
{
public:
  Service()
  {
    dir_ = g_dir_make_tmp("kelo-bench-gst-XXXXXX", nullptr);
    if (!dir_)
      return;
    std::string bus_conf = std::string(dir_) + "/bus.conf";
    std::string text = "<busconfig><type>system</type><listen>unix:path=" + std::string(dir_)
                       + "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"*\"/>"
                         "<allow receive_type=\"*\"/></policy></busconfig>";
    std::string device = std::string(dir_) + "/device.conf";
    const char *device_text = "[input 1]\nresolutions=320x180;64x32\nframerate=30\n"
                              "[channel 0]\nsource=1\n";
    if (!g_file_set_contents(bus_conf.c_str(), text.c_str(), -1, nullptr)
        || !g_file_set_contents(device.c_str(), device_text, -1, nullptr))
      return;
    std::string cfg = "--config-file=" + bus_conf;
    bus_ = g_subprocess_new(
        (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
        nullptr, "dbus-daemon", cfg.c_str(), "--nofork", "--nopidfile", "--print-address=1",
        nullptr);
    if (!bus_)
      return;
    g_autoptr(GDataInputStream) out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus_));
    g_autofree char *address = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr);
    if (!address)
      return;
    address_ = address;

    int ready[2];
    if (!g_unix_open_pipe(ready, FD_CLOEXEC, nullptr))
      return;
    const char *sim_env = g_getenv("KELO_SIM");
    std::string sim = sim_env ? sim_env : beside_me("../service/kelo-sim");
    g_autoptr(GSubprocessLauncher) l = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    g_subprocess_launcher_setenv(l, "DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
    g_subprocess_launcher_setenv(l, "KELO_SIM_READY_FD", "3", TRUE);
    g_subprocess_launcher_take_fd(l, ready[1], 3);
    sim_ = g_subprocess_launcher_spawn(l, nullptr, sim.c_str(), "serve", "--private", "--config",
                                       device.c_str(), nullptr);
    pollfd p{ ready[0], POLLIN, 0 };
    char one;
    ready_ = sim_ && poll(&p, 1, 20000) == 1 && read(ready[0], &one, 1) == 1;
    close(ready[0]);
  }
  ~Service()
  {
    for (GSubprocess *p : { sim_, bus_ })
      if (p) {
        g_subprocess_send_signal(p, SIGTERM);
        g_subprocess_wait(p, nullptr, nullptr);
        g_object_unref(p);
      }
    if (dir_) {
      for (const char *f : { "/bus.conf", "/device.conf", "/bus", "/registry.bin" })
        g_unlink((std::string(dir_) + f).c_str());
      g_rmdir(dir_);
      g_free(dir_);
    }
  }
  bool ready() const { return ready_; }
  const std::string &address() const { return address_; }
  std::string dir() const { return dir_; }
  std::string registry() const { return std::string(dir_) + "/registry.bin"; }
  std::string plugin_dir() const { return beside_me("../gst"); }

  static Service &shared()
  {
    static Service service;
    return service;
  }

private:
  char *dir_ = nullptr;
  GSubprocess *bus_ = nullptr;
  GSubprocess *sim_ = nullptr;
  std::string address_;
  bool ready_ = false;
};

/* Runs gst-launch-1.0 with @args and @env and returns the time it spent
 * playing, as it reports it ("Execution ended after H:MM:SS.NNNNNNNNN"), in
 * seconds; a negative value with @why on failure. Process start, plugin
 * loading and the state changes before PLAYING are thus left out. */
double
time_playing(const std::vector<std::string> &args, const std::vector<std::string> &env,
             std::string *why)
{
  g_autoptr(GSubprocessLauncher) l = g_subprocess_launcher_new(
      (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
  for (const std::string &e : env) {
    auto eq = e.find('=');
    g_subprocess_launcher_setenv(l, e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), TRUE);
  }
  std::vector<const char *> argv{ "gst-launch-1.0" };
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  GError *error = nullptr;
  g_autoptr(GSubprocess) p = g_subprocess_launcher_spawnv(l, argv.data(), &error);
  g_autofree char *out = nullptr;
  if (!p || !g_subprocess_communicate_utf8(p, nullptr, nullptr, &out, nullptr, &error)) {
    *why = error->message;
    g_error_free(error);
    return -1;
  }
  unsigned h = 0, m = 0;
  double sec = 0;
  const char *at = out ? std::strstr(out, "Execution ended after ") : nullptr;
  if (!g_subprocess_get_if_exited(p) || g_subprocess_get_exit_status(p) != 0 || !at
      || std::sscanf(at, "Execution ended after %u:%u:%lf", &h, &m, &sec) != 3) {
    *why = "gst-launch-1.0 failed: " + std::string(out ? out : "");
    return -1;
  }
  return h * 3600.0 + m * 60.0 + sec;
}

/* One pipeline run of FRAMES frames per iteration, timed while playing. */
void
run_batches(benchmark::State &state, const std::vector<std::string> &args,
            const std::vector<std::string> &env)
{
  for (auto _ : state) {
    std::string why;
    double seconds = time_playing(args, env, &why);
    if (seconds <= 0) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * FRAMES));
}

std::string
frame_caps()
{
  return "video/x-raw,format=GRAY8,width=" + std::to_string(WIDTH)
         + ",height=" + std::to_string(HEIGHT) + ",framerate=0/1";
}

void
BM_GstKelosrcFreeRunningFrames(benchmark::State &state)
{
  Service &service = Service::shared();
  if (!service.ready()) {
    state.SkipWithError("kelo-sim did not start");
    return;
  }
  run_batches(state,
              { "kelosrc", "buffer-count=" + std::to_string(IN_FLIGHT),
                "num-buffers=" + std::to_string(FRAMES), "!", frame_caps(), "!", "fakesink",
                "sync=false" },
              { "DBUS_SYSTEM_BUS_ADDRESS=" + service.address(),
                "GST_PLUGIN_PATH=" + service.plugin_dir(), "GST_REGISTRY=" + service.registry() });
}
BENCHMARK(BM_GstKelosrcFreeRunningFrames)->UseManualTime()->Apply(kelo_bench_repeated);

void
BM_GstShmFreeRunningFrames(benchmark::State &state)
{
  Service &service = Service::shared();
  if (!service.ready()) {
    state.SkipWithError("kelo-sim did not start");
    return;
  }
  std::string location = "socket-path=" + service.dir() + "/shm";
  /* The shared area holds exactly IN_FLIGHT frames: the producer waits
   * for the consumer to release one before it makes the next. */
  std::string size = "shm-size=" + std::to_string(IN_FLIGHT * WIDTH * HEIGHT);
  std::string caps = frame_caps();
  /* A frame rate the producer never reaches, so it runs free as well;
   * videotestsrc makes a single still at 0/1. Its frames are copied into
   * the area: handed shmsink's own memory, videotestsrc's pool keeps
   * blocks that the area then never gets back. */
  std::string producer_caps = "video/x-raw,format=GRAY8,width=" + std::to_string(WIDTH)
                              + ",height=" + std::to_string(HEIGHT) + ",framerate=1000000/1";
  std::string registry = "GST_REGISTRY=" + service.registry();
  GError *error = nullptr;
  g_autoptr(GSubprocessLauncher) l = g_subprocess_launcher_new(
      (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  g_subprocess_launcher_setenv(l, "GST_REGISTRY", service.registry().c_str(), TRUE);
  g_autoptr(GSubprocess) producer = g_subprocess_launcher_spawn(
      l, &error, "gst-launch-1.0", "videotestsrc", "pattern=black", "!", producer_caps.c_str(), "!",
      "identity", "drop-allocation=true", "!", "shmsink", location.c_str(), size.c_str(),
      "wait-for-connection=true", "sync=false", nullptr);
  if (!producer) {
    state.SkipWithError(error->message);
    g_error_free(error);
    return;
  }
  std::string socket = service.dir() + "/shm";
  for (int i = 0; i < 1000 && !g_file_test(socket.c_str(), G_FILE_TEST_EXISTS); i++)
    g_usleep(10000);
  run_batches(state,
              { "shmsrc", location, "is-live=true", "num-buffers=" + std::to_string(FRAMES), "!",
                caps, "!", "fakesink", "sync=false" },
              { registry });
  g_subprocess_send_signal(producer, SIGTERM);
  g_subprocess_wait(producer, nullptr, nullptr);
  g_unlink(socket.c_str());
}
BENCHMARK(BM_GstShmFreeRunningFrames)->UseManualTime()->Apply(kelo_bench_repeated);

} // namespace
