/* bench-repeat.h: how a case that runs through sockets and the scheduler
 * is measured. */
#pragma once

#include <benchmark/benchmark.h>

/* The rate of two threads or processes that take turns on a socket depends
 * on where the scheduler puts them, which is settled anew each time they
 * start, and on a shared machine it moves by a tenth or more from one run
 * to the next. Such a case and its baseline each run nine times, a quarter
 * of a second each, and the median is the figure to compare; "_cv" is the
 * spread between the runs. More short runs sample more placements than a
 * few long ones, in the same time. */
inline void
kelo_bench_repeated(benchmark::internal::Benchmark *b)
{
  b->Repetitions(9)->MinTime(0.25)->ReportAggregatesOnly(true);
}
