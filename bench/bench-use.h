/* bench-use.h: how much a side of an exchange ran, and how often it slept.
 *
 * Two sides that take turns over a socket run at the speed of their own
 * work only while neither goes to sleep; a side that sleeps between turns
 * pays for being woken on each of them, and its rate falls with how often
 * that happens. Beside a rate, these figures tell the two apart. */
#pragma once

#include <sys/types.h>

#include <benchmark/benchmark.h>

/* The time on a processor and the voluntary sleeps of some threads, at one
 * moment. */
struct BenchUse
{
  double wall_ns = 0;
  double cpu_ns = 0;
  double sleeps = 0;
};

/* The calling thread. */
BenchUse bench_use_of_this_thread();

/* Every thread of process @pid together; all zero when it cannot be read. */
BenchUse bench_use_of_process(pid_t pid);

/* Reports "<side>_busy", the share of the wall time between @before and
 * @after that the threads ran, and "<side>_sleeps_per_frame" over @frames
 * frames. */
void bench_report_use(benchmark::State &state, const char *side, const BenchUse &before,
                      const BenchUse &after, double frames);
