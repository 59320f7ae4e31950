/* bench-use.cpp: reading a thread's time on a processor and its sleeps
 * from /proc. */
#include "bench-use.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <glib.h>

namespace {

double
now_ns()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

/* Adds what the thread directory @dir says to @use: the first field of
 * "schedstat" is its time on a processor in nanoseconds, and "status"
 * counts the times it gave the processor up to wait. A thread that has
 * just ended adds nothing. */
void
add_thread(const std::string &dir, BenchUse *use)
{
  g_autofree char *sched = nullptr;
  g_autofree char *status = nullptr;
  if (!g_file_get_contents((dir + "/schedstat").c_str(), &sched, nullptr, nullptr)
      || !g_file_get_contents((dir + "/status").c_str(), &status, nullptr, nullptr))
    return;
  /* At the start of its line, so not "nonvoluntary_ctxt_switches:". */
  const char *key = "\nvoluntary_ctxt_switches:";
  const char *at = std::strstr(status, key);
  if (!at)
    return;
  use->cpu_ns += g_ascii_strtod(sched, nullptr);
  use->sleeps += g_ascii_strtod(at + std::strlen(key), nullptr);
}

} // namespace

BenchUse
bench_use_of_this_thread()
{
  BenchUse use;
  use.wall_ns = now_ns();
  add_thread("/proc/thread-self", &use);
  return use;
}

BenchUse
bench_use_of_process(pid_t pid)
{
  BenchUse use;
  use.wall_ns = now_ns();
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  GDir *d = g_dir_open(tasks.c_str(), 0, nullptr);
  if (!d)
    return BenchUse{};
  while (const char *tid = g_dir_read_name(d))
    add_thread(tasks + "/" + tid, &use);
  g_dir_close(d);
  return use;
}

void
bench_report_use(benchmark::State &state, const char *side, const BenchUse &before,
                 const BenchUse &after, double frames)
{
  double wall = after.wall_ns - before.wall_ns;
  if (before.wall_ns == 0 || after.wall_ns == 0 || wall <= 0 || frames <= 0)
    return;
  std::string name = side;
  state.counters[name + "_busy"] = (after.cpu_ns - before.cpu_ns) / wall;
  state.counters[name + "_sleeps_per_frame"] = (after.sleeps - before.sleeps) / frames;
}
