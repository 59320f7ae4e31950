/* bench-gst.cpp: small raw frames through GStreamer, free-running.
 *
 *   BM_GstKelosrcFreeRunningFrames  kelosrc ! fakesink: the 64x32 Y800 frames
 *                                   of BM_SimFreeRunningFrames, eight buffers
 *                                   in flight, from kelo-sim
 *   BM_GstShmFreeRunningFrames      the peer baseline: the same frames made
 *                                   by another process and passed through
 *                                   shmsink ! shmsrc, whose shared area
 *                                   holds eight of them
 *   BM_GstFakesrcFrames             GStreamer's own cost: a live fakesrc
 *                                   handing out buffers of the frames' size
 *                                   through the same caps to the same sink
 *
 * Compare the first with BM_SimFreeRunningFrames (the library alone) and
 * with the second, from the same run. What kelosrc costs per frame over
 * the library alone is what the third costs per buffer, less what kelosrc
 * itself adds.
 *
 * The first and the third also report "allocs_per_frame": the heap
 * allocations of the gst-launch-1.0 process per buffer, counted by the
 * preloaded kelo-bench-alloc.so over a run of FRAMES frames less those over
 * a run of a tenth of them, so that start and teardown cancel out. The
 * first's less the third's is what the element and the library allocate.
 *
 * Both pipelines run in gst-launch-1.0, since this program holds a copy of
 * the library of its own that the plugin's shared one cannot sit beside
 * (both would register the same GObject types); an iteration is one run of
 * FRAMES frames, timed as gst-launch-1.0 reports its time in PLAYING. The
 * kelosrc case asks the channel for its sizes, and the default device offers
 * none as small as 64x32: it has a kelo-sim of its own whose input does
 * (bench-service.h). The plugin comes from the build tree; each case keeps
 * a registry of its own. */
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include "bench-repeat.h"
#include "bench-service.h"

namespace {

constexpr int IN_FLIGHT = 8;
constexpr int FRAMES = 50000;
constexpr int WIDTH = 64, HEIGHT = 32;

/* A service whose channel 0 offers 64x32, for the whole benchmark run. */
BenchService &
service()
{
  static BenchService shared("gst", "[input 1]\nresolutions=320x180;64x32\nframerate=30\n"
                                    "[channel 0]\nsource=1\n");
  return shared;
}

/* A registry for the cases of @user alone: one whose plugin path differs
 * from the last run's is scanned again, and the scanner's start would be
 * counted among a run's allocations. */
std::string
registry(const char *user)
{
  return service().dir() + "/registry-" + user + ".bin";
}

/* The heap allocations of the processes it is handed to, which the
 * preloaded kelo-bench-alloc.so adds to a shared word; unavailable without
 * that module. */
class AllocationCounter
{
public:
  AllocationCounter()
  {
    module_ = bench_beside_self("kelo-bench-alloc.so");
    if (!g_file_test(module_.c_str(), G_FILE_TEST_EXISTS))
      return;
    fd_ = memfd_create("kelo-bench-gst-allocations", MFD_CLOEXEC);
    if (fd_ < 0 || ftruncate(fd_, sizeof(std::uint64_t)) != 0)
      return;
    void *m = mmap(nullptr, sizeof(std::uint64_t), PROT_READ, MAP_SHARED, fd_, 0);
    if (m != MAP_FAILED)
      value_ = static_cast<const std::uint64_t *>(m);
  }
  ~AllocationCounter()
  {
    if (value_)
      munmap(const_cast<std::uint64_t *>(value_), sizeof(std::uint64_t));
    if (fd_ >= 0)
      close(fd_);
  }
  AllocationCounter(const AllocationCounter &) = delete;
  AllocationCounter &operator=(const AllocationCounter &) = delete;

  bool ready() const { return value_ != nullptr; }
  std::uint64_t value() const { return __atomic_load_n(value_, __ATOMIC_RELAXED); }

  /* The process that @l starts counts into this counter. */
  void hand_to(GSubprocessLauncher *l) const
  {
    constexpr int CHILD_FD = 9;
    g_subprocess_launcher_take_fd(l, dup(fd_), CHILD_FD);
    g_subprocess_launcher_setenv(l, "LD_PRELOAD", module_.c_str(), TRUE);
    g_subprocess_launcher_setenv(l, "KELO_BENCH_ALLOC_FD", std::to_string(CHILD_FD).c_str(), TRUE);
  }

private:
  std::string module_;
  int fd_ = -1;
  const std::uint64_t *value_ = nullptr;
};

/* Runs gst-launch-1.0 with @args and @env and returns the time it spent
 * playing, as it reports it ("Execution ended after H:MM:SS.NNNNNNNNN"), in
 * seconds; a negative value with @why on failure. Process start, plugin
 * loading and the state changes before PLAYING are thus left out. The
 * process counts its allocations into @counter when one is given. */
double
time_playing(const std::vector<std::string> &args, const std::vector<std::string> &env,
             std::string *why, const AllocationCounter *counter = nullptr)
{
  g_autoptr(GSubprocessLauncher) l = g_subprocess_launcher_new(
      (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
  if (counter)
    counter->hand_to(l);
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

/* The arguments of a pipeline of @frames buffers. */
using Pipeline = std::function<std::vector<std::string>(int frames)>;

/* One pipeline run of FRAMES frames per iteration, timed while playing;
 * with @count_allocations, "allocs_per_frame" as the header says. */
void
run_batches(benchmark::State &state, const Pipeline &pipeline, const std::vector<std::string> &env,
            bool count_allocations = false)
{
  AllocationCounter counter;
  const AllocationCounter *c = count_allocations && counter.ready() ? &counter : nullptr;
  std::string why;
  for (auto _ : state) {
    double seconds = time_playing(pipeline(FRAMES), env, &why, c);
    if (seconds <= 0) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed((int64_t)(state.iterations() * FRAMES));
  if (!c || state.iterations() == 0)
    return;
  double full = (double)counter.value() / (double)state.iterations();
  std::uint64_t before = counter.value();
  if (time_playing(pipeline(FRAMES / 10), env, &why, c) <= 0) {
    state.SkipWithError(why.c_str());
    return;
  }
  double tenth = (double)(counter.value() - before);
  state.counters["allocs_per_frame"] = (full - tenth) / (FRAMES - FRAMES / 10);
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
  if (!service().ready()) {
    state.SkipWithError("kelo-sim did not start");
    return;
  }
  run_batches(
      state,
      [](int frames) {
        return std::vector<std::string>{ "kelosrc",
                                         "free-run=true",
                                         "buffer-count=" + std::to_string(IN_FLIGHT),
                                         "num-buffers=" + std::to_string(frames),
                                         "!",
                                         frame_caps(),
                                         "!",
                                         "fakesink",
                                         "sync=false" };
      },
      { "DBUS_SYSTEM_BUS_ADDRESS=" + service().address(),
        "GST_PLUGIN_PATH=" + bench_beside_self("../gst"), "GST_REGISTRY=" + registry("kelosrc") },
      true);
}
BENCHMARK(BM_GstKelosrcFreeRunningFrames)->UseManualTime()->Apply(kelo_bench_repeated);

void
BM_GstShmFreeRunningFrames(benchmark::State &state)
{
  if (!service().ready()) {
    state.SkipWithError("kelo-sim did not start");
    return;
  }
  std::string location = "socket-path=" + service().dir() + "/shm";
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
  std::string registry_env = "GST_REGISTRY=" + registry("shm");
  GError *error = nullptr;
  g_autoptr(GSubprocessLauncher) l = g_subprocess_launcher_new(
      (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
  g_subprocess_launcher_setenv(l, "GST_REGISTRY", registry("shm").c_str(), TRUE);
  g_autoptr(GSubprocess) producer = g_subprocess_launcher_spawn(
      l, &error, "gst-launch-1.0", "videotestsrc", "pattern=black", "!", producer_caps.c_str(), "!",
      "identity", "drop-allocation=true", "!", "shmsink", location.c_str(), size.c_str(),
      "wait-for-connection=true", "sync=false", nullptr);
  if (!producer) {
    state.SkipWithError(error->message);
    g_error_free(error);
    return;
  }
  std::string socket = service().dir() + "/shm";
  for (int i = 0; i < 1000 && !g_file_test(socket.c_str(), G_FILE_TEST_EXISTS); i++)
    g_usleep(10000);
  run_batches(
      state,
      [&](int frames) {
        return std::vector<std::string>{
          "shmsrc", location,   "is-live=true", "num-buffers=" + std::to_string(frames), "!", caps,
          "!",      "fakesink", "sync=false"
        };
      },
      { registry_env });
  g_subprocess_send_signal(producer, SIGTERM);
  g_subprocess_wait(producer, nullptr, nullptr);
  g_unlink(socket.c_str());
}
BENCHMARK(BM_GstShmFreeRunningFrames)->UseManualTime()->Apply(kelo_bench_repeated);

/* No frames to take: what a source, the caps filter and the sink cost per
 * buffer within GStreamer. */
void
BM_GstFakesrcFrames(benchmark::State &state)
{
  run_batches(
      state,
      [](int frames) {
        return std::vector<std::string>{ "fakesrc",
                                         "is-live=true",
                                         "sizetype=fixed",
                                         "sizemax=" + std::to_string(WIDTH * HEIGHT),
                                         "num-buffers=" + std::to_string(frames),
                                         "!",
                                         frame_caps(),
                                         "!",
                                         "fakesink",
                                         "sync=false" };
      },
      { "GST_REGISTRY=" + registry("fakesrc") }, true);
}
BENCHMARK(BM_GstFakesrcFrames)->UseManualTime()->Apply(kelo_bench_repeated);

} // namespace
