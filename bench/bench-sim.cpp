/* bench-sim.cpp: frames from kelo-sim through the library, beside the bare
 * floor of the same exchange between two processes.
 *
 * - Free-running raw frames, eight buffers in flight, at 64x32 Y800 and at
 *   1920x1080 NV12, beside a sequenced-packet socket pair with another
 *   process echoing 160-byte messages eight deep.
 * - Many streams at once, each driven by a thread of its own, from one
 *   service.
 * - The time from the service's send to the return of
 *   kelo_stream_get_buffer at a fixed frame rate, beside the same time over
 *   a bare socket pair.
 * - Encoded formats at 1280x720, two buffers in flight as a recorder would
 *   hold them.
 * - The test pattern drawn into a 1920x1080 NV12 image beside memset of the
 *   same size.
 *
 * The benchmark starts its own private bus and kelo-sim (bench-service.h),
 * with the allocation counter preloaded into the service, so that the heap
 * allocations it makes per frame show as a counter.
 *
 * The cases that take turns with another process run several times each
 * (bench-repeat.h); compare their medians.
 *
 * Every client of the service runs on a thread started for it. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <glib/gstdio.h>

#include "bench-repeat.h"
#include "bench-service.h"
#include "bench-use.h"
#include "kelo-stream-private.h"
#include "kelostream.h"
#include "sim-pattern.h"
#include "vesk.h"

namespace {

constexpr int IN_FLIGHT = 8;
constexpr std::size_t FRAME_MESSAGE = 160;

/* The embedded device, with an input fast enough for the latency at 1,000
 * frames per second and room for the many-stream runs; one service for the
 * whole benchmark run. */
BenchService &
sim()
{
  static BenchService service("sim", "[device]\nmax-streams=32\n"
                                     "[input 1]\nresolutions=1920x1080;1280x720;640x360\n"
                                     "framerate=1000\n"
                                     "[channel 0]\nsource=1\n");
  return service;
}

bool
sim_ready(benchmark::State &state)
{
  if (sim().ready())
    return true;
  state.SkipWithError("kelo-sim did not start");
  return false;
}

/* A stream of @settings (taken), started; NULL with @why set when it
 * cannot be. */
KeloStream *
started_stream(KeloMap *settings, std::string *why)
{
  GError *error = nullptr;
  KeloStream *stream = kelo_stream_new(settings, nullptr, &error);
  g_object_unref(settings);
  if (!stream || !kelo_stream_start(stream, &error)) {
    *why = error ? error->message : "no stream";
    g_clear_error(&error);
    if (stream)
      g_object_unref(stream);
    return nullptr;
  }
  return stream;
}

KeloMap *
raw_settings(const char *subformat, guint32 width, guint32 height, double fps)
{
  KeloMap *s = kelo_map_new();
  kelo_map_set_uint32(s, "format", KELO_FORMAT_YUV);
  kelo_map_set_string(s, "subformat", subformat);
  kelo_map_set_pair32u(s, "resolution", KeloPair32u{ { width, height } });
  kelo_map_set_double(s, "framerate", fps);
  kelo_map_set_uint32(s, "buffer.count", IN_FLIGHT);
  return s;
}

/* The next frame; NULL with @why set on failure. */
KeloBuffer *
next_frame(KeloStream *stream, std::string *why)
{
  GError *error = nullptr;
  KeloBuffer *b = kelo_stream_get_buffer(stream, &error);
  if (!b) {
    *why = error->message;
    g_error_free(error);
  }
  return b;
}

/* Takes one frame and gives it back; FALSE with @why set on failure. */
bool
one_frame(KeloStream *stream, std::string *why)
{
  KeloBuffer *b = next_frame(stream, why);
  if (!b)
    return false;
  benchmark::DoNotOptimize(kelo_buffer_get_data(b));
  kelo_stream_buffer_unref(stream, &b, nullptr);
  return true;
}

/* Frames of a raw image as fast as the client gives buffers back. The CPU
 * time is the client thread's, so it is the library's cost per frame;
 * "service_allocs_per_frame" counts the service's heap allocations over
 * the timed frames. "client_busy" and "service_busy" (all the service's
 * threads together) are the shares of the timed stretch each side ran, and
 * their "_sleeps_per_frame" how often it waited for the other. */
void
BM_SimFreeRunningFrames(benchmark::State &state)
{
  if (!sim_ready(state))
    return;
  bool large = state.range(0) != 0;
  BenchService &service = sim();
  std::string why;
  double allocs = 0;
  BenchUse use[2][2];
  service.run_client([&] {
    KeloStream *stream = started_stream(
        large ? raw_settings("NV12", 1920, 1080, 0) : raw_settings("Y800", 64, 32, 0), &why);
    if (!stream)
      return;
    /* Every buffer once round, so the timed frames are steady state. */
    for (int i = 0; i < 4 * IN_FLIGHT && why.empty(); i++)
      one_frame(stream, &why);
    double before = service.allocations();
    use[0][0] = bench_use_of_this_thread();
    use[1][0] = bench_use_of_process(service.pid());
    for (auto _ : state)
      if (!one_frame(stream, &why))
        break;
    use[0][1] = bench_use_of_this_thread();
    use[1][1] = bench_use_of_process(service.pid());
    allocs = service.allocations() - before;
    kelo_stream_stop(stream);
    g_object_unref(stream);
  });
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (large ? 1920 * 1080 * 3 / 2 : 64 * 32));
  if (service.allocations() >= 0)
    state.counters["service_allocs_per_frame"]
        = benchmark::Counter(allocs / (double)state.iterations());
  bench_report_use(state, "client", use[0][0], use[0][1], (double)state.iterations());
  bench_report_use(state, "service", use[1][0], use[1][1], (double)state.iterations());
}
BENCHMARK(BM_SimFreeRunningFrames)
    ->ArgName("1080p")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Apply(kelo_bench_repeated);

/* The time of @clock in nanoseconds. */
std::int64_t
clock_ns(clockid_t clock)
{
  struct timespec ts;
  clock_gettime(clock, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

/* The library's own CPU time per frame, without the waits for the service:
 * each frame is taken only once a data socket holds something, and the CPU
 * time of the thread is summed over taking, mapping and giving back. No
 * byte of a frame is copied and the mappings of reused buffers are kept, so
 * at one frame rate the figure for 1920x1080 should be that of 64x32.
 *
 * The rate matters more than the size: a client that sleeps between frames
 * meets its caches cold on every frame. Running free, small frames follow
 * each other within microseconds and often wait in the socket together,
 * while each large one waits for the service to draw 3 MB. So the sizes
 * are compared twice: both paced at 1,000 frames per second, which
 * compares the size alone, and both running free. */
void
BM_SimFrameCpu(benchmark::State &state)
{
  if (!sim_ready(state))
    return;
  bool large = state.range(0) != 0;
  std::string why;
  std::int64_t cpu = 0;
  sim().run_client([&] {
    double fps = (double)state.range(1);
    KeloStream *stream = started_stream(
        large ? raw_settings("NV12", 1920, 1080, fps) : raw_settings("Y800", 64, 32, fps), &why);
    if (!stream)
      return;
    for (int i = 0; i < 4 * IN_FLIGHT && why.empty(); i++)
      one_frame(stream, &why);
    pollfd p[2] = { { vesk_get_socket_fd(stream->data0), POLLIN, 0 },
                    { stream->data1 ? vesk_get_socket_fd(stream->data1) : -1, POLLIN, 0 } };
    for (auto _ : state) {
      if (vesk_get_num_messages(stream->datapath) == 0 && poll(p, 2, 5000) <= 0) {
        why = "no frame within five seconds";
        break;
      }
      std::int64_t start = clock_ns(CLOCK_THREAD_CPUTIME_ID);
      bool ok = one_frame(stream, &why);
      cpu += clock_ns(CLOCK_THREAD_CPUTIME_ID) - start;
      if (!ok)
        break;
    }
    kelo_stream_stop(stream);
    g_object_unref(stream);
  });
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lib_cpu_ns_per_frame"] = (double)cpu / (double)state.iterations();
}
BENCHMARK(BM_SimFrameCpu)
    ->ArgNames({ "1080p", "fps" })
    ->ArgsProduct({ { 0, 1 }, { 0, 1000 } })
    ->UseRealTime()
    ->Apply(kelo_bench_repeated);

/* Counts the lines of a /proc file of this process (descriptors are
 * counted as directory entries). */
double
count_fds()
{
  GDir *d = g_dir_open("/proc/self/fd", 0, nullptr);
  double n = 0;
  if (d) {
    while (g_dir_read_name(d))
      n++;
    g_dir_close(d);
  }
  return n;
}

double
count_mappings()
{
  g_autofree char *text = nullptr;
  if (!g_file_get_contents("/proc/self/maps", &text, nullptr, nullptr))
    return 0;
  return (double)std::count(text, text + std::strlen(text), '\n');
}

/* N free-running 64x32 streams at once, each on a thread of its own, from
 * the one service. An iteration is a slice of SLICE during which every
 * stream takes frames as fast as it can; the items are the frames of all
 * streams in it. Streams do not wait for each other within a slice, so the
 * figure is the sum of their rates, not N times the slowest one's.
 * "slowest_share" is the slowest stream's frames over the average. */
void
BM_SimManyStreams(benchmark::State &state)
{
  if (!sim_ready(state))
    return;
  constexpr auto SLICE = std::chrono::milliseconds(20);
  const int n = (int)state.range(0);
  BenchService &service = sim();
  std::string failure;
  std::atomic<bool> failed{ false };
  std::atomic<bool> done{ false };
  std::atomic<bool> slice_over{ false };
  std::vector<std::uint64_t> taken(std::size_t(n), 0);
  std::barrier sync(n + 1);
  double fds_before = count_fds(), maps_before = count_mappings();
  double fds_after = 0, maps_after = 0;

  service.run_client([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < n; t++)
      threads.emplace_back([&, t] {
        std::string why;
        KeloStream *stream = started_stream(raw_settings("Y800", 64, 32, 0), &why);
        for (int i = 0; stream && i < 4 * IN_FLIGHT && why.empty(); i++)
          one_frame(stream, &why);
        if (!why.empty() && !failed.exchange(true))
          failure = why;
        sync.arrive_and_wait(); /* set up */
        for (;;) {
          sync.arrive_and_wait(); /* a slice starts, or the end */
          if (done)
            break;
          std::uint64_t frames = 0;
          while (stream && !failed && !slice_over.load(std::memory_order_relaxed)) {
            if (!one_frame(stream, &why)) {
              if (!failed.exchange(true))
                failure = why;
              break;
            }
            frames++;
          }
          taken[std::size_t(t)] += frames;
          sync.arrive_and_wait(); /* the slice ended */
        }
        if (stream) {
          kelo_stream_stop(stream);
          g_object_unref(stream);
        }
      });
    sync.arrive_and_wait();
    fds_after = count_fds();
    maps_after = count_mappings();
    for (auto _ : state) {
      slice_over = false;
      auto start = std::chrono::steady_clock::now();
      sync.arrive_and_wait();
      std::this_thread::sleep_for(SLICE);
      slice_over = true;
      sync.arrive_and_wait();
      state.SetIterationTime(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (failed)
        break;
    }
    done = true;
    sync.arrive_and_wait();
    for (auto &t : threads)
      t.join();
  });
  if (failed) {
    state.SkipWithError(failure.c_str());
    return;
  }
  std::uint64_t total = 0, slowest = UINT64_MAX;
  for (std::uint64_t f : taken) {
    total += f;
    slowest = std::min(slowest, f);
  }
  state.SetItemsProcessed((std::int64_t)total);
  state.counters["slowest_share"] = total ? (double)slowest * n / (double)total : 0;
  state.counters["fds_per_stream"] = (fds_after - fds_before) / n;
  state.counters["maps_per_stream"] = (maps_after - maps_before) / n;
}
BENCHMARK(BM_SimManyStreams)
    ->ArgName("streams")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->UseManualTime()
    ->Apply(kelo_bench_repeated);

/* A latency case runs for a fixed number of frames at its rate, five
 * seconds at 30 frames per second: five runs, and the median of each
 * figure. */
void
latency_runs(benchmark::internal::Benchmark *b)
{
  b->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
}

/* p50 and p99 of @samples (microseconds) as counters, leaving out the first,
 * which may have waited for the start. */
void
report_latency(benchmark::State &state, std::vector<double> &samples)
{
  if (samples.size() > 1)
    samples.erase(samples.begin());
  if (samples.empty())
    return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::size_t(q * double(samples.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

/* At a fixed frame rate, the time from the service's send to the return of
 * kelo_stream_get_buffer: the service stamps each frame as it sends it and
 * the library turns the stamp into the time since ("timestamp.type"
 * 52). */
void
BM_SimFrameLatency(benchmark::State &state)
{
  if (!sim_ready(state))
    return;
  double fps = (double)state.range(0);
  std::string why;
  std::vector<double> samples;
  samples.reserve(state.max_iterations);
  sim().run_client([&] {
    KeloMap *s = raw_settings("Y800", 64, 32, fps);
    kelo_map_set_uint32(s, "timestamp.type", KELO_TIMESTAMP_CLIENT_SERVER_DIFF);
    KeloStream *stream = started_stream(s, &why);
    if (!stream)
      return;
    /* Every buffer once round first: a buffer's first frame makes its
     * frame object, a cost of the stream's start that would otherwise be
     * eight of the 150 frames at 30 per second, and so their p99. */
    for (int i = 0; i < IN_FLIGHT && why.empty(); i++)
      one_frame(stream, &why);
    if (why.empty())
      for (auto _ : state) {
        KeloBuffer *b = next_frame(stream, &why);
        if (!b)
          break;
        samples.push_back(
            (double)(gint64)kelo_frame_get_custom_timestamp(kelo_buffer_get_frame(b)));
        kelo_stream_buffer_unref(stream, &b, nullptr);
      }
    kelo_stream_stop(stream);
    g_object_unref(stream);
  });
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations());
  report_latency(state, samples);
}
BENCHMARK(BM_SimFrameLatency)->ArgName("fps")->Arg(30)->Iterations(150)->Apply(latency_runs);
BENCHMARK(BM_SimFrameLatency)->ArgName("fps")->Arg(1000)->Iterations(3000)->Apply(latency_runs);

/* The same over a bare socket pair: another process sends a 160-byte
 * message carrying its send time at the frame rate; the time is taken when
 * the blocking receive returns. */
void
BM_SocketFrameLatency(benchmark::State &state)
{
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::int64_t period = 1000000000 / state.range(0);
  pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    char msg[FRAME_MESSAGE] = {};
    std::int64_t due = clock_ns(CLOCK_MONOTONIC);
    for (;;) {
      due += period;
      struct timespec at = { time_t(due / 1000000000), long(due % 1000000000) };
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
      std::int64_t now = clock_ns(CLOCK_MONOTONIC);
      std::memcpy(msg, &now, sizeof now);
      if (send(sv[1], msg, sizeof msg, MSG_NOSIGNAL) != (ssize_t)sizeof msg)
        _exit(0);
    }
  }
  close(sv[1]);
  std::vector<double> samples;
  samples.reserve(state.max_iterations);
  char msg[FRAME_MESSAGE];
  /* As many messages untimed as the stream case takes before it starts. */
  for (int i = 0; i < IN_FLIGHT; i++)
    if (recv(sv[0], msg, sizeof msg, 0) != (ssize_t)sizeof msg)
      break;
  for (auto _ : state) {
    if (recv(sv[0], msg, sizeof msg, 0) != (ssize_t)sizeof msg) {
      state.SkipWithError("the sending process went away");
      break;
    }
    std::int64_t sent;
    std::memcpy(&sent, msg, sizeof sent);
    samples.push_back(double(clock_ns(CLOCK_MONOTONIC) - sent) / 1000.0);
  }
  close(sv[0]);
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
  report_latency(state, samples);
}
BENCHMARK(BM_SocketFrameLatency)->ArgName("fps")->Arg(30)->Iterations(150)->Apply(latency_runs);
BENCHMARK(BM_SocketFrameLatency)->ArgName("fps")->Arg(1000)->Iterations(3000)->Apply(latency_runs);

/* Encoded frames of 1280x720 as fast as the encoder makes them: with two
 * buffers the service codes one frame while the client reads the other, so
 * the figure is the encoder's own rate through the whole path. */
void
BM_SimEncodedFrames(benchmark::State &state)
{
  if (!sim_ready(state))
    return;
  std::string why;
  std::uint64_t bytes = 0;
  sim().run_client([&] {
    KeloMap *s = kelo_map_new();
    kelo_map_set_uint32(s, "format", (guint32)state.range(0));
    kelo_map_set_pair32u(s, "resolution", KeloPair32u{ { 1280, 720 } });
    kelo_map_set_double(s, "framerate", 0);
    kelo_map_set_uint32(s, "buffer.count", 2);
    KeloStream *stream = started_stream(s, &why);
    if (!stream)
      return;
    for (auto _ : state) {
      KeloBuffer *b = next_frame(stream, &why);
      if (!b)
        break;
      bytes += kelo_frame_get_size(kelo_buffer_get_frame(b));
      benchmark::DoNotOptimize(kelo_buffer_get_data(b));
      kelo_stream_buffer_unref(stream, &b, nullptr);
    }
    kelo_stream_stop(stream);
    g_object_unref(stream);
  });
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_frame"]
      = state.iterations() ? (double)bytes / (double)state.iterations() : 0;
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
 * buffer that comes back. Its two sides report how much they ran and slept
 * under the names of the end-to-end case's. */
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
  BenchUse client = bench_use_of_this_thread(), echo = bench_use_of_process(child);
  for (auto _ : state) {
    if (recv(sv[0], msg, sizeof msg, 0) != (ssize_t)sizeof msg
        || send(sv[0], msg, sizeof msg, MSG_NOSIGNAL) != (ssize_t)sizeof msg) {
      state.SkipWithError("the echoing process went away");
      break;
    }
  }
  bench_report_use(state, "client", client, bench_use_of_this_thread(), (double)state.iterations());
  bench_report_use(state, "service", echo, bench_use_of_process(child), (double)state.iterations());
  state.SetItemsProcessed(state.iterations());
  close(sv[0]);
  waitpid(child, nullptr, 0);
}
BENCHMARK(BM_SimSocketFloor)->UseRealTime()->Apply(kelo_bench_repeated);

/* Enough 1920x1080 NV12 images that going round them leaves none in the
 * last-level cache: twice what it holds, and at least the stream's
 * buffers. A pool that fits would let memset's stores stay in the cache
 * while the pattern, which streams past it, pays for memory. */
std::size_t
image_pool_size(std::size_t image)
{
  long cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
  std::size_t n = cache > 0 ? 2 * std::size_t(cache) / image + 1 : 0;
  return std::max<std::size_t>(n, IN_FLIGHT);
}

/* The service's pattern drawn into 1920x1080 NV12 images, beside memset
 * of the same bytes: the pattern should cost what writing the memory
 * costs. */
void
BM_SimPatternFill(benchmark::State &state)
{
  SimLayout layout;
  std::string why;
  if (!sim_layout_make(3, "NV12", 1920, 1080, &layout, &why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<std::vector<std::uint8_t>> pool(image_pool_size(layout.size),
                                              std::vector<std::uint8_t>(layout.size));
  std::uint32_t seq = 0;
  for (auto _ : state) {
    sim_pattern_fill(layout, seq, pool[seq % pool.size()].data());
    seq++;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t)layout.size);
}
BENCHMARK(BM_SimPatternFill)->Apply(kelo_bench_repeated);

void
BM_MemsetImage(benchmark::State &state)
{
  const std::size_t size = 1920 * 1080 * 3 / 2;
  std::vector<std::vector<std::uint8_t>> pool(image_pool_size(size),
                                              std::vector<std::uint8_t>(size));
  std::uint32_t seq = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> &image = pool[seq % pool.size()];
    std::memset(image.data(), (int)seq++, image.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * (std::int64_t)size);
}
BENCHMARK(BM_MemsetImage)->Apply(kelo_bench_repeated);

} // namespace
